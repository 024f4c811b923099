#ifndef CAPTUREFILES_H
#define CAPTUREFILES_H

#include "DepthRig.h"

#include <XnOpenNI.h>

#include <cstdint>

// Reads the camera driver's raw depth and point cloud files back, refusing any
// file whose magic, sizes or length do not match its format. Buffers are
// members of the driver's own capacity (several megabytes): keep one object.
//
// Results: Done, read; Cannot_Read, the file cannot be opened or read (Error()
// gives the errno); Not_Its_Format, it is not a regular file of that kind or its
// sizes or length do not match (Problem() says how). Neither waits for a FIFO or
// a device: anything but a regular file is refused at once.
class CaptureFiles
{
public:
    static constexpr char Done = 1;
    static constexpr char Cannot_Read = -1;
    static constexpr char Not_Its_Format = -2;

    static const int Capacity = DepthRig::CloudCapacity;

    CaptureFiles();
    CaptureFiles(const CaptureFiles&) = delete;
    CaptureFiles& operator=(const CaptureFiles&) = delete;

    char ReadCloud(const char* Path);
    char ReadDepth(const char* Path);

    int Error() const { return LastError; }
    const char* Problem() const { return Reason; }

    XnPoint3D Points[Capacity];
    XnRGB24Pixel Colours[Capacity];
    int NbPoints;
    XnDepthPixel Depth[Capacity];
    XnUInt32 DepthWidth;
    XnUInt32 DepthHeight;

private:
    char Unreadable();
    char CheckLength(long long Length, uint64_t HeaderSize, const char* Header);
    char Refuse(const char* Format, ...) __attribute__((format(printf, 2, 3)));

    int LastError;
    char Reason[256];
};

#endif
