#include "Exports.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPointF>
#include <QPolygonF>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
static_assert(sizeof(XnPoint3D) == 12, "a point is three packed floats");
static_assert(sizeof(XnRGB24Pixel) == 3, "a colour is three packed bytes");
static_assert(sizeof(XnDepthPixel) == 2, "a depth value is 16 bits");

const size_t PlyVertexSize = 15; // float x y z, uchar red green blue
const size_t PcdPointSize = 16;  // float x y z rgb
const size_t HeaderCapacity = 512;
const size_t CsvRowCapacity = 64;

// Qt's PNG quality picks the zlib level, 100 - quality mapped to 0..9: level 1,
// nearly as small as the default and several times faster.
const int PngQuality = 80;
const char* const PngFormat = "PNG";
const int EncodedReserve = 1 << 20;

const int ScanPictureSize = 800;
const int ScanMargin = 20;
const int DotSize = 3;
const double Millimetres = 1000.0;
const double DegreesToRadians = M_PI / 180.0;
const QColor Background(255, 255, 255);
const QColor RingColour(200, 200, 200);
const QColor RobotColour(40, 80, 200);
const QColor DotColour(220, 30, 30);

// The range of the farthest valid distance, in whole metres, at least one.
int RingCount(const int* Distance, int Count)
{
    int Farthest = 0;
    for (int i = 0; i < Count; i++)
        if (Distance[i] >= CaptureExports::MinValidDistance && Distance[i] > Farthest)
            Farthest = Distance[i];
    const int Rings = static_cast<int>(std::ceil(Farthest / Millimetres));
    return Rings < 1 ? 1 : Rings;
}

double StepAngle_deg(const ScanGeometry& Geometry, int Step)
{
    return (Step - Geometry.FrontStep) * Geometry.AnglePerStep_deg;
}
}

CaptureExports::CaptureExports()
{
    Encoded.reserve(EncodedReserve);
}

const char* CaptureExports::ResultText(char Result)
{
    switch (Result) {
    case Done: return "written";
    case CreateFailed: return "cannot be created";
    case WriteFailed: return "write failed";
    case FinishFailed: return "cannot be closed or renamed into place";
    case EncodeFailed: return "Qt could not encode the picture";
    default: return "unknown result";
    }
}

char CaptureExports::Begin(const char* Path, const char* Header, size_t HeaderSize)
{
    if (!File.Open(Path))
        return CreateFailed;
    if (!File.Write(Header, HeaderSize))
        return WriteFailed;
    return Done;
}

char CaptureExports::Finish()
{
    return File.Commit() ? Done : FinishFailed;
}

// Interleaves points and colours through the block buffer, one large write per block.
char CaptureExports::WriteVertices(const XnPoint3D* Points, const XnRGB24Pixel* Colours, int Count, bool PackedColour)
{
    const size_t RecordSize = PackedColour ? PcdPointSize : PlyVertexSize;
    const int PerBlock = static_cast<int>(BlockSize / RecordSize);
    for (int First = 0; First < Count; First += PerBlock) {
        const int InBlock = Count - First < PerBlock ? Count - First : PerBlock;
        unsigned char* Out = Block;
        for (int i = First; i < First + InBlock; i++) {
            memcpy(Out, &Points[i], sizeof(XnPoint3D));
            Out += sizeof(XnPoint3D);
            if (PackedColour) {
                // PCL's rgb: a float field whose bits are 0x00RRGGBB, little-endian.
                const uint32_t Rgb = static_cast<uint32_t>(Colours[i].nRed) << 16 |
                                     static_cast<uint32_t>(Colours[i].nGreen) << 8 | Colours[i].nBlue;
                memcpy(Out, &Rgb, sizeof Rgb);
                Out += sizeof Rgb;
            } else {
                memcpy(Out, &Colours[i], sizeof(XnRGB24Pixel));
                Out += sizeof(XnRGB24Pixel);
            }
        }
        if (!File.Write(Block, static_cast<size_t>(Out - Block)))
            return WriteFailed;
    }
    return Done;
}

char CaptureExports::WritePly(const char* Path, const XnPoint3D* Points, const XnRGB24Pixel* Colours, int Count)
{
    char Header[HeaderCapacity];
    const int HeaderSize = snprintf(Header, sizeof Header,
                                    "ply\n"
                                    "format binary_little_endian 1.0\n"
                                    "comment Talvorn camera point cloud\n"
                                    "element vertex %d\n"
                                    "property float x\n"
                                    "property float y\n"
                                    "property float z\n"
                                    "property uchar red\n"
                                    "property uchar green\n"
                                    "property uchar blue\n"
                                    "end_header\n",
                                    Count);
    char Result = Begin(Path, Header, static_cast<size_t>(HeaderSize));
    if (Result == Done)
        Result = WriteVertices(Points, Colours, Count, false);
    return Result == Done ? Finish() : Result;
}

char CaptureExports::WritePcd(const char* Path, const XnPoint3D* Points, const XnRGB24Pixel* Colours, int Count)
{
    char Header[HeaderCapacity];
    const int HeaderSize = snprintf(Header, sizeof Header,
                                    "# .PCD v0.7 - Point Cloud Data file format\n"
                                    "VERSION 0.7\n"
                                    "FIELDS x y z rgb\n"
                                    "SIZE 4 4 4 4\n"
                                    "TYPE F F F F\n"
                                    "COUNT 1 1 1 1\n"
                                    "WIDTH %d\n"
                                    "HEIGHT 1\n"
                                    "VIEWPOINT 0 0 0 1 0 0 0\n"
                                    "POINTS %d\n"
                                    "DATA binary\n",
                                    Count, Count);
    char Result = Begin(Path, Header, static_cast<size_t>(HeaderSize));
    if (Result == Done)
        Result = WriteVertices(Points, Colours, Count, true);
    return Result == Done ? Finish() : Result;
}

// Qt encodes into the member buffer; the file then gets it in one block.
char CaptureExports::WriteEncoded(const char* Path)
{
    char Result = Begin(Path, Encoded.constData(), static_cast<size_t>(Encoded.size()));
    return Result == Done ? Finish() : Result;
}

char CaptureExports::WriteDepthPng(const char* Path, const XnDepthPixel* Depth, XnUInt32 Width, XnUInt32 Height)
{
    const int BytesPerLine = static_cast<int>(Width * sizeof(XnDepthPixel));
    const QImage Image(reinterpret_cast<const uchar*>(Depth), static_cast<int>(Width), static_cast<int>(Height),
                       BytesPerLine, QImage::Format_Grayscale16);
    QBuffer Device(&Encoded);
    if (!Device.open(QIODevice::WriteOnly | QIODevice::Truncate) || !Image.save(&Device, PngFormat, PngQuality))
        return EncodeFailed;
    Device.close();
    return WriteEncoded(Path);
}

char CaptureExports::WriteScanCsv(const char* Path, const ScanGeometry& Geometry, int First, const int* Distance,
                                  const int* Intensity, int Count)
{
    static const char Header[] = "step,angle_deg,distance,intensity\n";
    char Result = Begin(Path, Header, sizeof Header - 1);
    size_t Used = 0;
    for (int i = 0; i < Count && Result == Done; i++) {
        const int Step = First + i;
        Used += static_cast<size_t>(snprintf(reinterpret_cast<char*>(Block) + Used, CsvRowCapacity, "%d,%.6f,%d,%d\n",
                                             Step, StepAngle_deg(Geometry, Step), Distance[i], Intensity[i]));
        if (BlockSize - Used < CsvRowCapacity) {
            Result = File.Write(Block, Used) ? Done : WriteFailed;
            Used = 0;
        }
    }
    if (Result == Done && Used > 0 && !File.Write(Block, Used))
        Result = WriteFailed;
    return Result == Done ? Finish() : Result;
}

// Top-down: the robot at the centre facing up, a ring every metre, a dot per valid
// distance. Angles grow counter-clockwise seen from above, so positive is to the left.
char CaptureExports::WriteScanPng(const char* Path, const ScanGeometry& Geometry, int First, const int* Distance,
                                  int Count)
{
    QImage Picture(ScanPictureSize, ScanPictureSize, QImage::Format_RGB32);
    if (Picture.isNull())
        return EncodeFailed;
    Picture.fill(Background);
    const QPointF Centre(ScanPictureSize / 2.0, ScanPictureSize / 2.0);
    const int Rings = RingCount(Distance, Count);
    const double PixelsPerMetre = (ScanPictureSize / 2.0 - ScanMargin) / Rings;
    {
        QPainter Painter(&Picture);
        Painter.setRenderHint(QPainter::Antialiasing);
        Painter.setPen(RingColour);
        for (int Ring = 1; Ring <= Rings; Ring++)
            Painter.drawEllipse(Centre, Ring * PixelsPerMetre, Ring * PixelsPerMetre);
        const double Half = PixelsPerMetre / 10.0;
        QPolygonF Robot;
        Robot << QPointF(Centre.x(), Centre.y() - 2 * Half) << QPointF(Centre.x() - Half, Centre.y() + Half)
              << QPointF(Centre.x() + Half, Centre.y() + Half);
        Painter.setPen(Qt::NoPen);
        Painter.setBrush(RobotColour);
        Painter.drawPolygon(Robot);
        Painter.setRenderHint(QPainter::Antialiasing, false);
        for (int i = 0; i < Count; i++) {
            if (Distance[i] < MinValidDistance)
                continue;
            const double Angle = StepAngle_deg(Geometry, First + i) * DegreesToRadians;
            const double Radius = Distance[i] / Millimetres * PixelsPerMetre;
            const double x = Centre.x() - Radius * std::sin(Angle);
            const double y = Centre.y() - Radius * std::cos(Angle);
            Painter.fillRect(QRectF(x - DotSize / 2.0, y - DotSize / 2.0, DotSize, DotSize), DotColour);
        }
    }
    QBuffer Device(&Encoded);
    if (!Device.open(QIODevice::WriteOnly | QIODevice::Truncate) || !Picture.save(&Device, PngFormat, PngQuality))
        return EncodeFailed;
    Device.close();
    return WriteEncoded(Path);
}
