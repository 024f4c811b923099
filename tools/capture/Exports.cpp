/*
 * Writes camera frames and range finder scans as PLY, PCD, PNG and CSV files. The writers share
 * one pattern: Begin opens the file and sends the header, records gather in Block and go out
 * through Flush, and Finish commits. Pictures are first encoded in memory by Png and then pass
 * through the same Begin and Finish. A result other than Done ends the work before Finish, so the
 * final name is never given to an incomplete file. File, Block, Png and the pictures are members
 * reused by successive calls, so one object can do only one export at a time.
 */
#include "Exports.h"
#include "PictureText.h"

#include <QColor>
#include <QPainter>
#include <QPointF>
#include <QPolygonF>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {
static_assert(sizeof(XnPoint3D) == 12, "a point is three packed floats");
// WriteVertices copies this struct as it stands into the three colour bytes of a PLY vertex, so
// padding would shift the records after it.
static_assert(sizeof(XnRGB24Pixel) == 3, "a colour is three packed bytes");
// WriteDepthPng hands the depth map to the encoder as rows of 16-bit samples without converting
// it.
static_assert(sizeof(XnDepthPixel) == 2, "a depth value is 16 bits");

const size_t PlyVertexSize = 15; // float x y z, uchar red green blue
const size_t PcdPointSize = 16;  // float x y z rgb
// Each header must fit here with its largest numbers, because the length returned by snprintf is
// the number of bytes that Begin sends.
const size_t HeaderCapacity = 1024;
// Room kept free in the block for one CSV row. It must exceed the longest row, including the
// longest error text and snprintf's terminator.
const size_t CsvRowCapacity = 128;

// OpenNI's real world is in millimetres with y up; the files are in metres in the
// camera's optical frame, as ROS and PCL give depth-camera clouds.
const float MetresPerMillimetre = 0.001f;
// Must agree with what ToOptical does, since readers of both cloud formats learn the units and
// axes from this text.
const char FrameComment[] = "units: metres; frame: camera optical frame, x right, y down, z forward";

const PngWriter::Text DepthTexts[] = {
    {"Description", "Talvorn depth camera depth map"},
    {"Unit", "millimetres"},
    {"No depth value", "0"},
};
const PngWriter::Text ScanTexts[] = {{"Description", "Talvorn range finder scan seen from above"}};

const int ScanPictureSize = 640;
const int ScanMargin = 40;
const int DotSize = 3;
const int TextPixels = 14;
const double Millimetres = 1000.0;
const double DegreesToRadians = M_PI / 180.0;
const QColor Background(255, 255, 255);
const QColor FieldColour(232, 240, 252);
const QColor FieldEdgeColour(120, 150, 200);
const QColor RingColour(200, 200, 200);
const QColor LabelColour(90, 90, 90);
const QColor RobotColour(40, 80, 200);
const QColor DotColour(220, 30, 30);
const QColor TextColour(20, 20, 20);

// The range finder's meaning of each distance below 20 mm.
const char* const ErrorMeanings[CaptureExports::MinValidDistance] = {
    "possibly an object at 22 m",
    "reflected light of low intensity",
    "reflected light of low intensity",
    "reflected light of low intensity",
    "reflected light of low intensity",
    "reflected light of low intensity",
    "possibly an object at 5.7 m",
    "errors on the steps before and after",
    "other error",
    "error on this step in the last two scans",
    "other error",
    "other error",
    "other error",
    "other error",
    "other error",
    "other error",
    "possibly an object at 4096 mm",
    "other error",
    "unspecified error",
    "distance not measurable",
};

// Changes millimetres to metres and turns y from up to down. The point (100, 200, 1500) becomes
// (0.1, -0.2, 1.5).
void ToOptical(const XnPoint3D& RealWorld, float* Out)
{
    Out[0] = RealWorld.X * MetresPerMillimetre;
    Out[1] = -RealWorld.Y * MetresPerMillimetre;
    Out[2] = RealWorld.Z * MetresPerMillimetre;
}

// PCL's rgb: a float field whose bits are 0x00RRGGBB, little-endian.
uint32_t PackedRgb(unsigned Red, unsigned Green, unsigned Blue)
{
    // Red 255, green 128 and blue 0 give 0x00FF8000. Callers copy these bits with memcpy;
    // converting the number to a float would change them.
    return Red << 16 | Green << 8 | Blue;
}

// The range of the farthest valid distance, in whole metres, at least one.
int RingCount(const int* Distance, int Count)
{
    // Values below MinValidDistance are error codes and do not count. A farthest reading of 4200
    // mm gives 5 rings, so it lies inside the outer one. With no valid reading the result is 1,
    // which keeps the scale in WriteScanPng from dividing by zero.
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

// Seen from above with the robot facing up; angles grow counter-clockwise.
QPointF ScanPoint(const QPointF& Centre, double Angle_deg, double Radius)
{
    // Picture y grows downwards, so both terms are subtracted: angle 0 lands straight above the
    // centre and angle 90 straight to its left.
    const double Angle = Angle_deg * DegreesToRadians;
    return QPointF(Centre.x() - Radius * std::sin(Angle), Centre.y() - Radius * std::cos(Angle));
}
} // namespace

CameraFrame CameraFrame::Of(const DepthRig& Kinect)
{
    // The depth and image maps are passed as pointers into the rig's buffers, not copied, so the
    // frame is to be used while those buffers still hold it.
    return CameraFrame{Kinect.pDepth,      Kinect.DepthWidth,  Kinect.DepthHeight,
                       Kinect.pImage,      Kinect.ImageWidth,  Kinect.ImageHeight,
                       Kinect.PointsCloud, Kinect.ColorsCloud, Kinect.NbPointCloud};
}

// A negative InDirectory makes Begin open each path's own directory.
CaptureExports::CaptureExports() : InDirectory(-1), ScanPicture(ScanPictureSize, ScanPictureSize, QImage::Format_RGB32)
{
    ViewRange[0] = '\0';
}

const char* CaptureExports::ResultText(char Result)
{
    switch (Result) {
    case Done: return "written";
    case CreateFailed: return "cannot be created";
    case WriteFailed: return "write failed";
    case FinishFailed: return "cannot be closed or renamed into place";
    case EncodeFailed: return "Qt could not encode the picture";
    case FrameMismatch: return "the cloud does not match the depth map's readings";
    case MapTooLarge: return "the depth map is larger than the camera's";
    default: return "unknown result";
    }
}

const char* CaptureExports::ErrorMeaning(int Distance)
{
    // Gives nullptr for a value outside 0 to 19, which WriteScanCsv takes as the sign of a real
    // distance. So 16 yields "possibly an object at 4096 mm" and 20 yields nullptr.
    return Distance >= 0 && Distance < MinValidDistance ? ErrorMeanings[Distance] : nullptr;
}

char CaptureExports::Begin(const char* Path, const char* Header, size_t HeaderSize)
{
    // When a directory is already open, only the last part of the path is used: "run/a.ply"
    // becomes "a.ply" in that directory. Any directory named in the path is then ignored.
    const char* Slash = strrchr(Path, '/');
    if (!(InDirectory >= 0 ? File.Open(InDirectory, Slash != nullptr ? Slash + 1 : Path) : File.Open(Path)))
        return CreateFailed;
    if (!File.Write(Header, HeaderSize))
        return WriteFailed;
    return Done;
}

char CaptureExports::Finish()
{
    return File.Commit() ? Done : FinishFailed;
}

// Sends the block when the next record of Next bytes might not fit.
char CaptureExports::Flush(size_t* Used, size_t Next)
{
    // Called after each record with the size of the next one, so a record can be built in the
    // block without a check of its own. This holds only while a single record is no larger than
    // BlockSize.
    if (BlockSize - *Used >= Next)
        return Done;
    const bool Written = File.Write(Block, *Used);
    *Used = 0;
    return Written ? Done : WriteFailed;
}

// Interleaves points and colours through the block buffer, one large write per block.
char CaptureExports::WriteVertices(const XnPoint3D* Points, const XnRGB24Pixel* Colours, int Count, bool PackedColour)
{
    const size_t RecordSize = PackedColour ? PcdPointSize : PlyVertexSize;
    size_t Used = 0;
    char Result = Done;
    for (int i = 0; i < Count && Result == Done; i++) {
        unsigned char* Out = Block + Used;
        float Xyz[3];
        // The coordinates are built in a local array and then copied, because PLY records of 15
        // bytes do not keep floats aligned in the block.
        ToOptical(Points[i], Xyz);
        memcpy(Out, Xyz, sizeof Xyz);
        if (PackedColour) {
            const uint32_t Rgb = PackedRgb(Colours[i].nRed, Colours[i].nGreen, Colours[i].nBlue);
            memcpy(Out + sizeof Xyz, &Rgb, sizeof Rgb);
        } else {
            memcpy(Out + sizeof Xyz, &Colours[i], sizeof(XnRGB24Pixel));
        }
        Used += RecordSize;
        // A failed write ends the loop through Result. ExportFile has by then removed its
        // temporary file, so no cleanup is needed here.
        Result = Flush(&Used, RecordSize);
    }
    // Sends what the last Flush left in the block. Used is 0 when there were no points or the last
    // record had just triggered a write.
    if (Result == Done && Used > 0 && !File.Write(Block, Used))
        Result = WriteFailed;
    return Result;
}

char CaptureExports::WritePly(const char* Path, const XnPoint3D* Points, const XnRGB24Pixel* Colours, int Count)
{
    char Header[HeaderCapacity];
    // The vertex count is stated before any vertex is sent, so WriteVertices must be given the
    // same Count. An empty cloud still gives a valid file with a header and zero vertices.
    const int HeaderSize = snprintf(Header, sizeof Header,
                                    "ply\n"
                                    "format binary_little_endian 1.0\n"
                                    "comment Talvorn depth camera point cloud, the pixels with a depth reading\n"
                                    "comment %s\n"
                                    "element vertex %d\n"
                                    "property float x\n"
                                    "property float y\n"
                                    "property float z\n"
                                    "property uchar red\n"
                                    "property uchar green\n"
                                    "property uchar blue\n"
                                    "end_header\n",
                                    FrameComment, Count);
    char Result = Begin(Path, Header, static_cast<size_t>(HeaderSize));
    if (Result == Done)
        Result = WriteVertices(Points, Colours, Count, false);
    return Result == Done ? Finish() : Result;
}

char CaptureExports::WritePcdHeader(const char* Path, XnUInt32 Width, XnUInt32 Height)
{
    // PCD marks a cloud without a grid by a height of 1, with the width holding the number of
    // points.
    const char* Layout = Height == 1 ? "unorganised: points without their pixel positions"
                                     : "organised: one point per depth pixel, NaN where there is no depth";
    char Header[HeaderCapacity];
    // The viewpoint is a zero shift and a unit quaternion, since the points are already in the
    // camera's frame.
    const int HeaderSize = snprintf(Header, sizeof Header,
                                    "# .PCD v0.7 - Point Cloud Data file format\n"
                                    "# Talvorn depth camera point cloud, %s\n"
                                    "# %s\n"
                                    "VERSION 0.7\n"
                                    "FIELDS x y z rgb\n"
                                    "SIZE 4 4 4 4\n"
                                    "TYPE F F F F\n"
                                    "COUNT 1 1 1 1\n"
                                    "WIDTH %u\n"
                                    "HEIGHT %u\n"
                                    "VIEWPOINT 0 0 0 1 0 0 0\n"
                                    "POINTS %u\n"
                                    "DATA binary\n",
                                    Layout, FrameComment, Width, Height, Width * Height);
    return Begin(Path, Header, static_cast<size_t>(HeaderSize));
}

char CaptureExports::WritePcd(const char* Path, const XnPoint3D* Points, const XnRGB24Pixel* Colours, int Count)
{
    char Result = WritePcdHeader(Path, static_cast<XnUInt32>(Count), 1);
    if (Result == Done)
        Result = WriteVertices(Points, Colours, Count, true);
    return Result == Done ? Finish() : Result;
}

// The driver walks the part of the grid that both maps cover, and its points are
// the readings there in raster order: the k-th reading is point k. The cloud is
// organised over that walk; pixels without a reading get NaN and, as PCL's
// grabbers do, their colour.
char CaptureExports::WritePcd(const char* Path, const CameraFrame& Frame)
{
    // A 640 x 480 depth map with a 320 x 240 image is walked over 320 x 240 at most. Without an
    // image only the grid and the depth map limit the walk.
    XnUInt32 Width = std::min(GridWidth, Frame.DepthWidth), Height = std::min(GridHeight, Frame.DepthHeight);
    if (Frame.Image != nullptr) {
        Width = std::min(Width, Frame.ImageWidth);
        Height = std::min(Height, Frame.ImageHeight);
    }
    size_t Readings = 0;
    for (XnUInt32 y = 0; y < Height; y++)
        for (XnUInt32 x = 0; x < Width; x++)
            Readings += Frame.Depth[y * Frame.DepthWidth + x] != 0;
    // The loop below takes one point per reading, so a different count would pair points with the
    // wrong pixels or read past the cloud. The test comes before the file is opened, so a mismatch
    // creates nothing.
    if (Frame.NbPoints < 0 || Readings != size_t(Frame.NbPoints))
        return FrameMismatch;

    char Result = WritePcdHeader(Path, Width, Height);
    const float NoPoint[3] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::quiet_NaN()};
    size_t Used = 0;
    // Index of the next cloud point. It advances only on a pixel with a reading, not with x.
    int Next = 0;
    // A row at a time into the block: 640 points of 16 bytes fit many times over.
    for (XnUInt32 y = 0; y < Height && Result == Done; y++) {
        const XnDepthPixel* Depth = Frame.Depth + size_t(y) * Frame.DepthWidth;
        // The image has three bytes per pixel and its own width, so its row start is worked out
        // separately from the depth map's.
        const XnUInt8* Image = Frame.Image == nullptr ? nullptr : Frame.Image + 3 * size_t(y) * Frame.ImageWidth;
        unsigned char* Out = Block + Used;
        for (XnUInt32 x = 0; x < Width; x++, Out += PcdPointSize) {
            uint32_t Rgb = 0;
            if (Depth[x] != 0) {
                float Xyz[3];
                ToOptical(Frame.Points[Next], Xyz);
                memcpy(Out, Xyz, sizeof Xyz);
                // A pixel with a reading takes its colour from the cloud; one without takes it
                // from the image at the same position, or stays black when there is no image.
                const XnRGB24Pixel& Colour = Frame.Colours[Next++];
                Rgb = PackedRgb(Colour.nRed, Colour.nGreen, Colour.nBlue);
            } else {
                memcpy(Out, NoPoint, sizeof NoPoint);
                if (Image != nullptr)
                    Rgb = PackedRgb(Image[3 * x], Image[3 * x + 1], Image[3 * x + 2]);
            }
            memcpy(Out + sizeof NoPoint, &Rgb, sizeof Rgb);
        }
        Used += Width * PcdPointSize;
        // Asks for room for a whole row, because the inner loop does not check the block. A row of
        // 640 points needs 10240 bytes.
        Result = Flush(&Used, Width * PcdPointSize);
    }
    if (Result == Done && Used > 0 && !File.Write(Block, Used))
        Result = WriteFailed;
    return Result == Done ? Finish() : Result;
}

char CaptureExports::WritePng(const char* Path, const void* Pixels, uint32_t Width, uint32_t Height,
                               size_t BytesPerLine, PngWriter::Kind Format, const PngWriter::Text* Texts, int NbTexts)
{
    // Encoding comes first, so a picture that cannot be encoded never opens a file.
    if (!Png.Encode(Pixels, Width, Height, BytesPerLine, Format, Texts, NbTexts))
        return EncodeFailed;
    return WriteEncoded(Path);
}

char CaptureExports::WriteEncoded(const char* Path)
{
    // The whole encoded picture goes out as Begin's header, as there are no records to follow. Png
    // must still hold the result of a successful Encode.
    char Result = Begin(Path, reinterpret_cast<const char*>(Png.Data()), Png.Size());
    return Result == Done ? Finish() : Result;
}

char CaptureExports::WriteDepthPng(const char* Path, const XnDepthPixel* Depth, XnUInt32 Width, XnUInt32 Height)
{
    // The readings are stored unscaled, so a pixel value of 1500 is 1500 mm. Rows are packed: 640
    // pixels take 1280 bytes.
    return WritePng(Path, Depth, Width, Height, Width * sizeof(XnDepthPixel), PngWriter::Grey16, DepthTexts,
                    int(sizeof DepthTexts / sizeof DepthTexts[0]));
}

char CaptureExports::WriteDepthView(const char* Path, const XnDepthPixel* Depth, XnUInt32 Width, XnUInt32 Height)
{
    if (!View.Render(Depth, Width, Height))
        return MapTooLarge;
    // The range belongs to the frame just rendered, so this must follow Render. Limits of 500 and
    // 4500 mm give "0.5 m to 4.5 m".
    snprintf(ViewRange, sizeof ViewRange, "%.1f m to %.1f m", View.Near_mm() / Millimetres, View.Far_mm() / Millimetres);
    const PngWriter::Text Texts[] = {
        {"Description", "Talvorn depth camera depth view: near to far in viridis, white where there is no depth"},
        {"Depth range", ViewRange},
    };
    // The height includes the legend: a map shown 480 rows high makes a picture of 536 rows.
    if (!Png.Encode(View.Indices(), DepthView::Width, uint32_t(View.Rows()), DepthView::Width, PngWriter::Indexed8,
                    Texts, int(sizeof Texts / sizeof Texts[0]), View.Palette(), DepthView::PaletteSize))
        return EncodeFailed;
    return WriteEncoded(Path);
}

char CaptureExports::WriteScanCsv(const char* Path, const ScanGeometry& Geometry, int First, const int* Distance,
                                  const int* Intensity, int Count)
{
    static const char Header[] = "step,angle_deg,distance_mm,intensity,error_code,error\n";
    // The size leaves out the string's terminator, which must not reach the file.
    char Result = Begin(Path, Header, sizeof Header - 1);
    size_t Used = 0;
    for (int i = 0; i < Count && Result == Done; i++) {
        const int Step = First + i;
        char* Row = reinterpret_cast<char*>(Block) + Used;
        const char* Meaning = ErrorMeaning(Distance[i]);
        int Length;
        // A valid distance leaves the two error columns empty; an error leaves the distance empty
        // and puts its code in error_code, so a code can never be read as a range. At angle 0,
        // step 540 with intensity 800 gives "540,0.000000,1234,800,," for 1234 mm and
        // "540,0.000000,,800,16,possibly an object at 4096 mm" for code 16.
        if (Meaning == nullptr)
            Length = snprintf(Row, CsvRowCapacity, "%d,%.6f,%d,%d,,\n", Step, StepAngle_deg(Geometry, Step),
                              Distance[i], Intensity[i]);
        else
            Length = snprintf(Row, CsvRowCapacity, "%d,%.6f,,%d,%d,%s\n", Step, StepAngle_deg(Geometry, Step),
                              Intensity[i], Distance[i], Meaning);
        // Length does not count the terminator, so the next row overwrites it.
        Used += static_cast<size_t>(Length);
        Result = Flush(&Used, CsvRowCapacity);
    }
    if (Result == Done && Used > 0 && !File.Write(Block, Used))
        Result = WriteFailed;
    return Result == Done ? Finish() : Result;
}

// Top-down: the robot at the centre facing up, the scanned field of view shaded,
// a ring every metre, a dot per valid distance. Positive angles are to the left.
char CaptureExports::WriteScanPng(const char* Path, const ScanGeometry& Geometry, const ScanLabel& Label, int First,
                                  const int* Distance, int Count)
{
    QImage& Picture = ScanPicture;
    // QImage is null when its pixels could not be allocated.
    if (Picture.isNull())
        return EncodeFailed;
    // The picture is kept between calls, so the previous scan has to be painted over first.
    Picture.fill(Background);
    const QPointF Centre(ScanPictureSize / 2.0, ScanPictureSize / 2.0);
    const int Rings = RingCount(Distance, Count);
    const double Outer = ScanPictureSize / 2.0 - ScanMargin;
    // The outer ring has a radius of 320 - 40 = 280 pixels. With 5 rings a metre is 56 pixels, so
    // the scale changes with the farthest reading.
    const double PixelsPerMetre = Outer / Rings;
    const double FirstAngle_deg = StepAngle_deg(Geometry, First);
    const double LastAngle_deg = StepAngle_deg(Geometry, First + Count - 1);
    int Errors = 0;
    PictureText::Prepare();
    {
        // The painter lives in this inner block so that it has finished with the picture before
        // WritePng reads the pixels.
        QPainter Painter(&Picture);
        Painter.setRenderHint(QPainter::Antialiasing);
        Painter.setFont(PictureText::Font(TextPixels));
        // Qt's pie angles start at three o'clock, in sixteenths of a degree.
        const QRectF Disc(Centre.x() - Outer, Centre.y() - Outer, 2 * Outer, 2 * Outer);
        Painter.setPen(Qt::NoPen);
        Painter.setBrush(FieldColour);
        // Adding 90 turns the scan's zero, straight up, into Qt's angle; both count
        // counter-clockwise. A field from -135 to 135 degrees starts at -45 * 16 = -720 and spans
        // 270 * 16 = 4320.
        Painter.drawPie(Disc, int(std::lround((90.0 + FirstAngle_deg) * 16)),
                        int(std::lround((LastAngle_deg - FirstAngle_deg) * 16)));
        Painter.setPen(FieldEdgeColour);
        Painter.drawLine(Centre, ScanPoint(Centre, FirstAngle_deg, Outer));
        Painter.drawLine(Centre, ScanPoint(Centre, LastAngle_deg, Outer));
        Painter.setBrush(Qt::NoBrush);
        for (int Ring = 1; Ring <= Rings; Ring++) {
            const double Radius = Ring * PixelsPerMetre;
            Painter.setPen(RingColour);
            Painter.drawEllipse(Centre, Radius, Radius);
            Painter.setPen(LabelColour);
            // Each label stands just inside its ring, straight below the centre.
            Painter.drawText(QPointF(Centre.x() + 4, Centre.y() + Radius - 4), QString::asprintf("%d m", Ring));
        }
        // The robot shrinks with the scale but never grows past 12 pixels: 5 rings give 5.6, and 1
        // ring would give 28 and is capped. It is a symbol, not the robot's true size. Its longer
        // tip points up, to the front.
        const double Half = std::min(PixelsPerMetre / 10.0, 12.0);
        QPolygonF Robot;
        Robot << QPointF(Centre.x(), Centre.y() - 2 * Half) << QPointF(Centre.x() - Half, Centre.y() + Half)
              << QPointF(Centre.x() + Half, Centre.y() + Half);
        Painter.setPen(Qt::NoPen);
        Painter.setBrush(RobotColour);
        Painter.drawPolygon(Robot);
        // Off for the dots, so that the small squares get hard edges instead of blended ones.
        Painter.setRenderHint(QPainter::Antialiasing, false);
        for (int i = 0; i < Count; i++) {
            // Error codes are counted for the caption and not drawn; as distances they would
            // appear as false dots at the robot.
            if (Distance[i] < MinValidDistance) {
                Errors++;
                continue;
            }
            // At 56 pixels per metre, a reading of 2500 mm is drawn 140 pixels from the centre.
            const QPointF Dot = ScanPoint(Centre, StepAngle_deg(Geometry, First + i), Distance[i] / Millimetres * PixelsPerMetre);
            Painter.fillRect(QRectF(Dot.x() - DotSize / 2.0, Dot.y() - DotSize / 2.0, DotSize, DotSize), DotColour);
        }
        struct tm Local;
        char When[32] = "an unknown time"; // the clock could not be read
        // The value -1 is how time() reports failure. In that case, or when the conversion fails,
        // the default text stays; otherwise the local time is shown.
        if (Label.Taken != static_cast<time_t>(-1) && localtime_r(&Label.Taken, &Local) != nullptr)
            strftime(When, sizeof When, "%Y-%m-%d %H:%M:%S", &Local);
        Painter.setPen(TextColour);
        const int Line = TextPixels + 4;
        Painter.drawText(QPointF(8, Line), QString::asprintf("Talvorn robot %d, scan of %s", Label.Robot_ID, When));
        Painter.drawText(QPointF(8, 2 * Line),
                         QString::asprintf("field of view %.1f\u00b0 to %.1f\u00b0 (shaded), positive to the left",
                                           FirstAngle_deg, LastAngle_deg));
        Painter.drawText(QPointF(8, ScanPictureSize - 8),
                         QString::asprintf("%d of %d readings shown; %d error readings left out", Count - Errors, Count,
                                           Errors));
    }
    // The row length comes from QImage, which may pad its rows, and Rgb32 matches the format the
    // picture was created with.
    return WritePng(Path, Picture.constBits(), uint32_t(Picture.width()), uint32_t(Picture.height()),
                    size_t(Picture.bytesPerLine()), PngWriter::Rgb32, ScanTexts, 1);
}
