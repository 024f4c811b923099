#ifndef EXPORTS_H
#define EXPORTS_H

#include "DepthRig.h"
#include "DepthView.h"
#include "ExportFile.h"
#include "PngWriter.h"

#include <QImage>
#include <XnOpenNI.h>

#include <ctime>

// Where the scanner's steps point: the driver has no geometry request.
struct ScanGeometry
{
    double AnglePerStep_deg;
    int FrontStep;
};

// What the scan picture names besides the readings.
struct ScanLabel
{
    int Robot_ID;
    time_t Taken;
};

// One frame as the camera driver leaves it after ConvertToCloud: the depth map,
// the colour map aligned to it, and the real-world points of the pixels with a
// reading in raster order.
struct CameraFrame
{
    const XnDepthPixel* Depth;
    XnUInt32 DepthWidth;
    XnUInt32 DepthHeight;
    const XnUInt8* Image; // red, green, blue per pixel; may be null
    XnUInt32 ImageWidth;
    XnUInt32 ImageHeight;
    const XnPoint3D* Points;
    const XnRGB24Pixel* Colours;
    int NbPoints;

    static CameraFrame Of(const DepthRig& Kinect);
};

// Writers of the files that common tools open: PLY and PCD clouds in metres in
// the camera's optical frame (x right, y down, z forward), the 16-bit depth PNG
// and its colour view, scan CSV and scan picture. Each file appears whole or not
// at all. Buffers are members, sized once; keep one object for a whole run.
//
// Results: 1 done; -1 the file cannot be created, -2 a write failed, -3 closing
// or renaming it failed (Error() gives the errno of those three); -4 Qt could
// not encode the PNG picture; -5 the cloud does not belong to the depth map
// (its point count differs from the map's readings); -6 the depth map is larger
// than the view's 640 x 480.
class CaptureExports
{
public:
    static constexpr char Done = 1;
    static constexpr char CreateFailed = -1;
    static constexpr char WriteFailed = -2;
    static constexpr char FinishFailed = -3;
    static constexpr char EncodeFailed = -4;
    static constexpr char FrameMismatch = -5;
    static constexpr char MapTooLarge = -6;

    CaptureExports();
    CaptureExports(const CaptureExports&) = delete;
    CaptureExports& operator=(const CaptureExports&) = delete;

    // From now on each file is made in the directory open at Directory, under
    // the last name of its Path (the whole Path names it in messages), so that
    // a link put in place of that directory is not followed; -1: by Path again.
    void Write_In(int Directory) { InDirectory = Directory; }

    char WritePly(const char* Path, const XnPoint3D* Points, const XnRGB24Pixel* Colours, int Count);
    // Organised as PCL's depth-camera clouds are: one point per depth pixel, NaN where there is no reading.
    char WritePcd(const char* Path, const CameraFrame& Frame);
    // Unorganised (HEIGHT 1): points without their pixel positions, as a lone driver cloud file holds them.
    char WritePcd(const char* Path, const XnPoint3D* Points, const XnRGB24Pixel* Colours, int Count);
    char WriteDepthPng(const char* Path, const XnDepthPixel* Depth, XnUInt32 Width, XnUInt32 Height);
    char WriteDepthView(const char* Path, const XnDepthPixel* Depth, XnUInt32 Width, XnUInt32 Height);
    // Distance and Intensity hold one value per step from First on, Count steps.
    char WriteScanCsv(const char* Path, const ScanGeometry& Geometry, int First, const int* Distance,
                      const int* Intensity, int Count);
    char WriteScanPng(const char* Path, const ScanGeometry& Geometry, const ScanLabel& Label, int First,
                      const int* Distance, int Count);

    int Error() const { return File.Error(); }

    // Short text for a result code, for the caller's message.
    static const char* ResultText(char Result);
    // Whether Error() tells more about the result.
    static bool HasErrno(char Result) { return Result == CreateFailed || Result == WriteFailed || Result == FinishFailed; }

    static const int MinValidDistance = 20; // below are the range finder's error codes
    // What the range finder means by an error code, or null for a distance.
    static const char* ErrorMeaning(int Distance);

    static const int MaxDepthPixels = DepthRig::CloudCapacity;
    // The grid that ConvertToCloud walks, at most.
    static constexpr XnUInt32 GridWidth = 640;
    static constexpr XnUInt32 GridHeight = 480;

private:
    static const size_t BlockSize = 256 * 1024;

    char Begin(const char* Path, const char* Header, size_t HeaderSize);
    char WriteVertices(const XnPoint3D* Points, const XnRGB24Pixel* Colours, int Count, bool PackedColour);
    char WritePcdHeader(const char* Path, XnUInt32 Width, XnUInt32 Height);
    char Flush(size_t* Used, size_t Next);
    char WritePng(const char* Path, const void* Pixels, uint32_t Width, uint32_t Height, size_t BytesPerLine,
                  PngWriter::Kind Format, const PngWriter::Text* Texts, int NbTexts);
    char WriteEncoded(const char* Path);
    char Finish();

    ExportFile File;
    int InDirectory;
    PngWriter Png;
    DepthView View;
    QImage ScanPicture;
    char ViewRange[64];
    unsigned char Block[BlockSize];
};

#endif
