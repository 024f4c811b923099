#ifndef EXPORTS_H
#define EXPORTS_H

#include "ExportFile.h"

#include <QByteArray>
#include <XnOpenNI.h>

// Where the scanner's steps point: the driver has no geometry request.
struct ScanGeometry
{
    double AnglePerStep_deg;
    int FrontStep;
};

// Writers of the files that common tools open: PLY and PCD clouds, 16-bit
// depth PNG, scan CSV and scan picture. Each file appears whole or not at all.
// Buffers are members, sized once; keep one object for a whole run.
//
// Results: 1 done; -1 the file cannot be created, -2 a write failed, -3 closing
// or renaming it failed (Error() gives the errno of those three); -4 Qt could
// not encode the PNG picture.
class CaptureExports
{
public:
    static const char Done = 1;
    static const char CreateFailed = -1;
    static const char WriteFailed = -2;
    static const char FinishFailed = -3;
    static const char EncodeFailed = -4;

    CaptureExports();
    CaptureExports(const CaptureExports&) = delete;
    CaptureExports& operator=(const CaptureExports&) = delete;

    char WritePly(const char* Path, const XnPoint3D* Points, const XnRGB24Pixel* Colours, int Count);
    char WritePcd(const char* Path, const XnPoint3D* Points, const XnRGB24Pixel* Colours, int Count);
    char WriteDepthPng(const char* Path, const XnDepthPixel* Depth, XnUInt32 Width, XnUInt32 Height);
    // Distance and Intensity hold one value per step from First on, Count steps.
    char WriteScanCsv(const char* Path, const ScanGeometry& Geometry, int First, const int* Distance,
                      const int* Intensity, int Count);
    char WriteScanPng(const char* Path, const ScanGeometry& Geometry, int First, const int* Distance, int Count);

    int Error() const { return File.Error(); }

    // Short text for a result code, for the caller's message.
    static const char* ResultText(char Result);

    static const int MinValidDistance = 20; // below are the range finder's error codes

private:
    static const size_t BlockSize = 256 * 1024;

    char Begin(const char* Path, const char* Header, size_t HeaderSize);
    char WriteVertices(const XnPoint3D* Points, const XnRGB24Pixel* Colours, int Count, bool PackedColour);
    char WriteEncoded(const char* Path);
    char Finish();

    ExportFile File;
    QByteArray Encoded;
    unsigned char Block[BlockSize];
};

#endif
