// talvorn-capture's exports written in this process and opened by the tools
// their users have: PCL's programs for the clouds, Qt's reader for the pictures.
#include "CaptureHarness.h"
#include "Exports.h"
#include "PclReader.h"
#include "PngWriter.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Default size of both maps, and the size that the tests without a size table loop over.
const unsigned Width = 640, Height = 480;

// A frame as the driver leaves it: holes in a diagonal pattern, the points of the
// readings over the part both maps cover in raster order, in OpenNI's real world
// (millimetres, y up).
struct SyntheticFrame
{
    // The two maps may differ in size. Each is indexed with its own width as the row length, and
    // Image holds three bytes per pixel.
    unsigned DepthWidth, DepthHeight, ImageWidth, ImageHeight;
    std::vector<XnDepthPixel> Depth;
    std::vector<XnUInt8> Image;
    // Points and Colours run in parallel: entry i of both belongs to the same pixel. They have no
    // entry for a pixel without depth, so i is not a pixel index.
    std::vector<XnPoint3D> Points;
    std::vector<XnRGB24Pixel> Colours;

    // The image must be at least 2 x 2, since the colour ramps divide by IW - 1 and IH - 1. The
    // points are built last because they read both finished maps.
    SyntheticFrame(unsigned DW = Width, unsigned DH = Height, unsigned IW = Width, unsigned IH = Height)
        : DepthWidth(DW), DepthHeight(DH), ImageWidth(IW), ImageHeight(IH)
    {
        for (unsigned y = 0; y < IH; y++)
            for (unsigned x = 0; x < IW; x++) {
                // Red follows the column, green the row and blue their sum, so a mirrored,
                // transposed or shifted picture differs from this one.
                const XnUInt8 Rgb[3] = {XnUInt8(x * 255 / (IW - 1)), XnUInt8(y * 255 / (IH - 1)), XnUInt8((x + y) % 256)};
                Image.insert(Image.end(), Rgb, Rgb + 3);
            }
        // Holes are 16 x 16 blocks along diagonals: pixel (0,0) has none of the depth, while
        // (16,0) reads 600 + 48 = 648. At the default size the largest reading is 600 + 1917 + 479
        // = 2996, well within 16 bits.
        for (unsigned y = 0; y < DH; y++)
            for (unsigned x = 0; x < DW; x++)
                Depth.push_back((x / 16 + y / 16) % 4 == 0 ? 0 : XnDepthPixel(600 + x * 3 + y));
        // Walks only the overlap: a 640 x 480 depth map with a 320 x 240 image yields points for
        // the top left 320 x 240 pixels.
        for (unsigned y = 0; y < std::min(DH, IH); y++)
            for (unsigned x = 0; x < std::min(DW, IW); x++) {
                const float Z = Depth[y * DW + x];
                if (Z == 0)
                    continue;
                // The row is subtracted from 239.5, which makes y positive in the upper half.
                // Pixel (16,0) with Z 648 gives about (-342.0, 269.9, 648).
                Points.push_back(XnPoint3D{(float(x) - 319.5f) * Z / 575.0f, (239.5f - float(y)) * Z / 575.0f, Z});
                // Steps by the image's width where Depth stepped by its own; the cases with
                // unequal maps tell the two apart.
                const XnUInt8* Rgb = &Image[3 * (y * IW + x)];
                Colours.push_back(XnRGB24Pixel{Rgb[0], Rgb[1], Rgb[2]});
            }
    }

    // The frame only borrows the vectors' storage, so it is valid as long as this object lives and
    // its vectors are not changed.
    CameraFrame Frame() const
    {
        return CameraFrame{Depth.data(),  DepthWidth,     DepthHeight,       Image.data(), ImageWidth, ImageHeight,
                           Points.data(), Colours.data(), int(Points.size())};
    }
};

// The same value that PCL's text shows as a decimal number in the fourth column: {1, 2, 3} gives
// 65536 + 512 + 3 = 66051.
uint32_t Packed(const XnUInt8* Rgb)
{
    return uint32_t(Rgb[0]) << 16 | uint32_t(Rgb[1]) << 8 | Rgb[2];
}

class ExportTest : public ::testing::Test
{
protected:
    std::string In(const std::string& Name) const { return Work.Path() + "/" + Name; }
    // One object serves all tests of a suite, so a test that changes its settings has to put them
    // back, as LeavesNoTemporaryFile does.
    static std::unique_ptr<CaptureExports> Exports;
    // Called once before a suite's first test, also for FullDiskTest, which inherits it;
    // TearDownTestSuite then releases the object, so each suite gets a new one.
    static void SetUpTestSuite() { Exports.reset(new CaptureExports); }
    static void TearDownTestSuite() { Exports.reset(); }
    ScratchDirectory Work;
};
std::unique_ptr<CaptureExports> ExportTest::Exports;

// Smaller maps: the cloud covers what the driver walked, the part both maps cover.
TEST_F(ExportTest, OrganisedPcdHasAPointPerPixelAndNanWithoutDepth)
{
    struct SizeCase
    {
        unsigned DepthWidth, DepthHeight, ImageWidth, ImageHeight, Width, Height;
    };
    // The last two columns are the smaller width and the smaller height of the two maps. In the
    // last case only the height differs.
    const SizeCase Cases[] = {{640, 480, 640, 480, 640, 480}, {320, 240, 640, 480, 320, 240},
                              {640, 480, 320, 240, 320, 240}, {640, 480, 640, 200, 640, 200}};
    for (const SizeCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.DepthWidth) + "x" + std::to_string(Case.DepthHeight) + " depth, " +
                     std::to_string(Case.ImageWidth) + "x" + std::to_string(Case.ImageHeight) + " image");
        const SyntheticFrame F(Case.DepthWidth, Case.DepthHeight, Case.ImageWidth, Case.ImageHeight);
        // Each case writes to the same name, so from the second one on the export has to replace
        // an existing file.
        ASSERT_EQ(Exports->WritePcd(In("f.pcd").c_str(), F.Frame()), CaptureExports::Done);
        const PclCloud Text = ReadWithPcl(In("f.pcd"), Work.Path());
        ASSERT_TRUE(Text.Read);
        // Joined into one string so that the lines must also follow each other in this order.
        const std::string Size = "WIDTH " + std::to_string(Case.Width) + "\nHEIGHT " + std::to_string(Case.Height) +
                                 "\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + std::to_string(Case.Width * Case.Height) + "\n";
        EXPECT_NE(Text.Header.find(Size), std::string::npos) << Text.Header;
        ASSERT_EQ(Text.Rows.size(), size_t(Case.Width * Case.Height));
        // Index of the next point in F.Points. It moves on only at pixels with depth, which works
        // because the points were stored in the same raster order as the rows read here.
        size_t Next = 0;
        for (size_t i = 0; i < Text.Rows.size(); i++) {
            // Undoes the raster order: with a width of 640, row 641 is pixel (1,1).
            const unsigned x = unsigned(i % Case.Width), y = unsigned(i / Case.Width);
            SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
            const std::vector<std::string>& Row = Text.Rows[i];
            ASSERT_EQ(Row.size(), 4u);
            // Checked ahead of the depth, because a pixel without a reading still keeps its colour
            // in the organised cloud.
            EXPECT_EQ(std::stoul(Row[3]), Packed(&F.Image[3 * (y * Case.ImageWidth + x)]));
            if (F.Depth[y * Case.DepthWidth + x] == 0) {
                // All three coordinates must be nan, not just z.
                ASSERT_EQ(Row[0] + Row[1] + Row[2], "nannannan");
                continue;
            }
            ExpectOpticalPoint(Row, F.Points[Next].X, F.Points[Next].Y, F.Points[Next].Z);
            Next++;
            // Stops at the first pixel with depth that finds a failure; otherwise one wrong factor
            // could print a message for each of up to 307200 pixels.
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

// pcl_pcd2png takes only organised clouds; its picture of the colour field is the camera's image.
TEST_F(ExportTest, Pcd2pngShowsTheColourImage)
{
    const SyntheticFrame F;
    ASSERT_EQ(Exports->WritePcd(In("f.pcd").c_str(), F.Frame()), CaptureExports::Done);
    // Needs PCL's tool installed at exactly this path.
    const CaptureRun Run = RunCommand({"/usr/bin/pcl_pcd2png", In("f.pcd"), In("f.png")}, Work.Path());
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Output << Run.Errors;
    QImage Picture;
    ASSERT_TRUE(Picture.load(QString::fromStdString(In("f.png"))));
    ASSERT_EQ(Picture.width(), int(Width));
    ASSERT_EQ(Picture.height(), int(Height));
    // Mismatches are counted and checked once, so a wrong picture gives one message instead of
    // hundreds of thousands.
    int Wrong = 0;
    for (unsigned y = 0; y < Height; y++)
        for (unsigned x = 0; x < Width; x++) {
            const XnUInt8* Rgb = &F.Image[3 * (y * Width + x)];
            Wrong += Picture.pixel(int(x), int(y)) != qRgb(Rgb[0], Rgb[1], Rgb[2]);
        }
    EXPECT_EQ(Wrong, 0);
}

TEST_F(ExportTest, CloudThatIsNotTheMapsIsRefused)
{
    const SyntheticFrame F;
    // One point too few and one too many. With +1 the count reaches past the end of both vectors,
    // so the export has to refuse before it reads that entry.
    for (int Shift : {-1, 1}) {
        CameraFrame Frame = F.Frame();
        Frame.NbPoints += Shift;
        EXPECT_EQ(Exports->WritePcd(In("f.pcd").c_str(), Frame), CaptureExports::FrameMismatch) << Shift;
    }
    // The refusal must come without leaving a file, not even a partial one.
    EXPECT_EQ(DirectoryEntries(Work.Path()), std::vector<std::string>{});
}

TEST_F(ExportTest, PlyHoldsTheReadingsInMetresForPcl)
{
    const SyntheticFrame F;
    const int Count = int(F.Points.size());
    ASSERT_EQ(Exports->WritePly(In("f.ply").c_str(), F.Points.data(), F.Colours.data(), Count), CaptureExports::Done);
    const std::string Ply = ReadFile(In("f.ply"));
    // Everything before the first element line: the format and the comments that state units and
    // axes.
    EXPECT_EQ(Ply.substr(0, Ply.find("element")),
              "ply\nformat binary_little_endian 1.0\n"
              "comment Talvorn depth camera point cloud, the pixels with a depth reading\n"
              "comment units: metres; frame: camera optical frame, x right, y down, z forward\n");
    const PclCloud Text = ReadPlyWithPcl(In("f.ply"), Work.Path());
    ASSERT_TRUE(Text.Read);
    ASSERT_EQ(Text.Rows.size(), size_t(Count));
    // A sample is enough once the number of rows is known to be right: a quarter of the 1200
    // blocks are holes, which leaves 230400 points, of which 2376 are compared.
    for (int i = 0; i < Count; i += 97) {
        SCOPED_TRACE("point " + std::to_string(i));
        ExpectOpticalPoint(Text.Rows[i], F.Points[i].X, F.Points[i].Y, F.Points[i].Z);
        const XnUInt8 Rgb[3] = {F.Colours[i].nRed, F.Colours[i].nGreen, F.Colours[i].nBlue};
        EXPECT_EQ(std::stoul(Text.Rows[i][3]), Packed(Rgb));
    }
}

// A PNG text chunk without its length and checksum: type, keyword, a zero byte, text. The zero is
// built with a count because the literal "\0" would convert to an empty string. tEXt is stored
// uncompressed, so a plain search of the file finds it.
std::string Chunk(const std::string& Keyword, const std::string& Text)
{
    return "tEXt" + Keyword + std::string(1, '\0') + Text;
}

TEST_F(ExportTest, DepthPngNamesItsUnitAndNoDepthValue)
{
    const SyntheticFrame F;
    ASSERT_EQ(Exports->WriteDepthPng(In("d.png").c_str(), F.Depth.data(), Width, Height), CaptureExports::Done);
    const std::string Png = ReadFile(In("d.png"));
    EXPECT_NE(Png.find(Chunk("Unit", "millimetres")), std::string::npos);
    EXPECT_NE(Png.find(Chunk("No depth value", "0")), std::string::npos);
    QImage Image;
    ASSERT_TRUE(Image.load(QString::fromStdString(In("d.png")), "PNG"));
    ASSERT_EQ(Image.format(), QImage::Format_Grayscale16);
    // The holes are compared too: a missing reading has to stay 0 in the file, as its text chunk
    // says.
    int Wrong = 0;
    for (unsigned y = 0; y < Height; y++)
        for (unsigned x = 0; x < Width; x++)
            Wrong += reinterpret_cast<const uint16_t*>(Image.constScanLine(int(y)))[x] != F.Depth[y * Width + x];
    EXPECT_EQ(Wrong, 0);
}

// Weights of Rec. 709, applied directly to the 8-bit channels. They add up to 1, so the result
// runs from 0 for black to 255 for white.
double Luminance(QRgb Colour)
{
    return 0.2126 * qRed(Colour) + 0.7152 * qGreen(Colour) + 0.0722 * qBlue(Colour);
}

// Viridis grows lighter from near to far; white stands apart from all of it.
TEST_F(ExportTest, DepthViewColoursNearToFarAndMarksMissingDepth)
{
    struct MapCase
    {
        const char* Name;
        XnDepthPixel Near, Far; // of a map that rises from left to right
    };
    // The narrow map spans only 60 mm, so many neighbouring columns share a value: 1020 + 60 * 320
    // / 639 makes column 320 read 1050.
    const MapCase Cases[] = {{"room", 600, 3500}, {"narrow", 1020, 1080}, {"far", 5000, 40000}};
    for (const MapCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::vector<XnDepthPixel> Map(Width * Height);
        // Rows 7, 57, 107 and so on hold no depth at all; the others are complete ramps. Row 7 is
        // used below for missing depth and row 20 for the colours.
        for (unsigned y = 0; y < Height; y++)
            for (unsigned x = 0; x < Width; x++)
                Map[y * Width + x] = y % 50 == 7 ? 0 : XnDepthPixel(Case.Near + (Case.Far - Case.Near) * x / (Width - 1));
        const std::string Path = In(std::string(Case.Name) + ".png");
        ASSERT_EQ(Exports->WriteDepthView(Path.c_str(), Map.data(), Width, Height), CaptureExports::Done);
        QImage View;
        ASSERT_TRUE(View.load(QString::fromStdString(Path)));
        ASSERT_EQ(View.width(), int(Width));
        ASSERT_GT(View.height(), int(Height)); // the scale below the map
        EXPECT_EQ(View.pixel(100, 7), qRgb(255, 255, 255));
        // Below any possible luminance, so the first column cannot count as a fall.
        double Previous = -1;
        int Falls = 0, White = 0;
        for (int x = 0; x < int(Width); x++) {
            const QRgb Colour = View.pixel(x, 20);
            White += Colour == qRgb(255, 255, 255);
            Falls += Luminance(Colour) < Previous - 1.0; // 8-bit rounding moves it a little
            Previous = Luminance(Colour);
        }
        EXPECT_EQ(Falls, 0);
        EXPECT_EQ(White, 0);
        // Rules out a view that is flat and therefore never falls. The 60 mm map has to reach this
        // contrast as well, which a scale stretched over the whole 16-bit range would not give it.
        EXPECT_GT(Luminance(View.pixel(Width - 1, 20)) - Luminance(View.pixel(0, 20)), 40);
    }
}

// What the encoder writes, libpng (through Qt) reads back exactly: odd widths,
// every byte value, each kind of picture.
TEST(PngWriterTest, ReadersGetThePixelsBack)
{
    struct PictureCase
    {
        PngWriter::Kind Kind;
        QImage::Format Format;
        int Width, Height;
    };
    // Widths 3 and 641 in 16 bits and 7 in 8 bits leave padding at the end of QImage's rows, so a
    // row's stride is longer than its pixels there.
    const PictureCase Cases[] = {{PngWriter::Grey16, QImage::Format_Grayscale16, 3, 2},
                                 {PngWriter::Grey16, QImage::Format_Grayscale16, 641, 7},
                                 {PngWriter::Rgb32, QImage::Format_RGB32, 5, 3},
                                 {PngWriter::Rgb32, QImage::Format_RGB32, 640, 640},
                                 {PngWriter::Indexed8, QImage::Format_Indexed8, 7, 5}};
    // A fixed seed makes every run encode the same pictures, so a failure can be repeated.
    std::mt19937 Random(7);
    // One writer encodes all the cases in turn, so nothing of a larger picture may remain when a
    // smaller one follows.
    std::unique_ptr<PngWriter> Png(new PngWriter);
    unsigned char Palette[256][3];
    for (auto& Colour : Palette)
        for (unsigned char& Channel : Colour)
            Channel = static_cast<unsigned char>(Random());
    for (const PictureCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Kind) + " " + std::to_string(Case.Width) + "x" + std::to_string(Case.Height));
        QImage Picture(Case.Width, Case.Height, Case.Format);
        // Goes up to bytesPerLine, not the width: the padding gets random bytes too, and an
        // encoder that took them for pixels would be caught.
        for (int y = 0; y < Case.Height; y++)
            for (int x = 0; x < Picture.bytesPerLine(); x++)
                Picture.scanLine(y)[x] = static_cast<uchar>(Random());
        if (Case.Kind == PngWriter::Rgb32)
            Picture = Picture.convertToFormat(QImage::Format_RGB32); // the unused byte as Qt keeps it
        const PngWriter::Text Note = {"Comment", "round trip"};
        // Only the indexed kind passes a palette; the others give null and a count of 0. The
        // stride is handed over separately from the width because of the padding.
        ASSERT_TRUE(Png->Encode(Picture.constBits(), uint32_t(Case.Width), uint32_t(Case.Height),
                                size_t(Picture.bytesPerLine()), Case.Kind, &Note, 1,
                                Case.Kind == PngWriter::Indexed8 ? &Palette[0][0] : nullptr,
                                Case.Kind == PngWriter::Indexed8 ? 256 : 0));
        QImage Read;
        // Decodes straight from the writer's own buffer, before the next case encodes into the
        // same object.
        ASSERT_TRUE(Read.loadFromData(Png->Data(), int(Png->Size()), "PNG"));
        EXPECT_EQ(Read.text("Comment"), "round trip");
        ASSERT_EQ(Read.size(), Picture.size());
        int Wrong = 0;
        // Grey samples are compared as stored, since pixel() would reduce them to 8 bits. Picture
        // has no colour table of its own, so for the indexed kind its indices are looked up in
        // Palette and compared with the colours read back.
        for (int y = 0; y < Case.Height; y++)
            for (int x = 0; x < Case.Width; x++)
                if (Case.Kind == PngWriter::Grey16)
                    Wrong += reinterpret_cast<const uint16_t*>(Read.constScanLine(y))[x] !=
                             reinterpret_cast<const uint16_t*>(Picture.constScanLine(y))[x];
                else if (Case.Kind == PngWriter::Indexed8)
                    Wrong += Read.pixel(x, y) != qRgb(Palette[Picture.pixelIndex(x, y)][0],
                                                      Palette[Picture.pixelIndex(x, y)][1],
                                                      Palette[Picture.pixelIndex(x, y)][2]);
                else
                    Wrong += Read.pixel(x, y) != Picture.pixel(x, y);
        EXPECT_EQ(Wrong, 0);
    }
}

struct ReadingCase
{
    int Distance;
    int Intensity;
    // Distance, intensity, error code and error text. An error reading leaves the distance empty
    // and shows its value as the code; a measured distance leaves the last two empty.
    const char* Row; // after "step,angle_deg,"
};

TEST_F(ExportTest, ScanCsvMarksErrorReadingsWithTheirMeaning)
{
    // The boundary lies between 19, still an error, and 20, already a distance of 20 mm. 18 stands
    // for a code without a meaning of its own.
    const ReadingCase Cases[] = {
        {0, 7, ",7,0,possibly an object at 22 m"},
        {1, 0, ",0,1,reflected light of low intensity"},
        {6, 4, ",4,6,possibly an object at 5.7 m"},
        {7, 3, ",3,7,errors on the steps before and after"},
        {8, 3, ",3,8,other error"},
        {9, 5, ",5,9,error on this step in the last two scans"},
        {16, 2, ",2,16,possibly an object at 4096 mm"},
        {18, 2, ",2,18,unspecified error"},
        {19, 1, ",1,19,distance not measurable"},
        {20, 900, "20,900,,"},
        {5432, 1200, "5432,1200,,"},
    };
    const int Count = int(sizeof Cases / sizeof Cases[0]);
    int Distance[Count], Intensity[Count];
    for (int i = 0; i < Count; i++) {
        Distance[i] = Cases[i].Distance;
        Intensity[i] = Cases[i].Intensity;
    }
    // A quarter of a degree per step, with step 102 straight ahead. The scan starts at step 100,
    // so its first angle is -0.5 and the third reading has angle 0.
    const ScanGeometry Geometry = {0.25, 102};
    ASSERT_EQ(Exports->WriteScanCsv(In("scan.csv").c_str(), Geometry, 100, Distance, Intensity, Count),
              CaptureExports::Done);
    std::string Expected = "step,angle_deg,distance_mm,intensity,error_code,error\n";
    for (int i = 0; i < Count; i++) {
        char Start[32];
        // Step and angle are worked out here independently of the export: i = 0 gives
        // "100,-0.500000,".
        snprintf(Start, sizeof Start, "%d,%.6f,", 100 + i, (i - 2) * 0.25);
        Expected += Start + std::string(Cases[i].Row) + "\n";
    }
    // Compares the file as a whole, which also covers the header, the order of the rows and the
    // final newline.
    EXPECT_EQ(ReadFile(In("scan.csv")), Expected);
}

} // namespace

namespace {

// A disk that fills up part-way through a file: the process's file size limit,
// with SIGXFSZ ignored so that the write fails with EFBIG instead.
class FullDisk
{
public:
    // The limit holds for every file this process writes, so an object of this class should live
    // only around the export under test.
    explicit FullDisk(rlim_t Bytes)
    {
        getrlimit(RLIMIT_FSIZE, &Saved);
        struct rlimit Small = Saved;
        // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can
        // raise the soft one again in the destructor.
        Small.rlim_cur = Bytes;
        Limited = setrlimit(RLIMIT_FSIZE, &Small) == 0;
        Previous = signal(SIGXFSZ, SIG_IGN);
    }
    // The limit is lifted before the old signal handling returns, so there is no moment in which a
    // write beyond the limit could end the process.
    ~FullDisk()
    {
        setrlimit(RLIMIT_FSIZE, &Saved);
        signal(SIGXFSZ, Previous);
    }
    // Tells the test whether the limit took effect; without it the export would succeed and the
    // test would fail for a misleading reason.
    bool Limited = false;

private:
    struct rlimit Saved;
    // The handler signal() replaced, kept so that the destructor can reinstate it.
    void (*Previous)(int);
};

struct FullDiskCase
{
    const char* Name;
    bool InDirectory; // by the run directory's descriptor, as the capture writes
    bool Picture;     // the depth PNG (one block) instead of the PCD (many)
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FullDiskCase. Without it, failure messages would show the struct's raw bytes.
void PrintTo(const FullDiskCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

// Takes the scratch directory and the shared Exports from ExportTest and adds only the parameter.
class FullDiskTest : public ExportTest, public ::testing::WithParamInterface<FullDiskCase>
{
};

// An export that fails part-way leaves nothing behind, no temporary file either.
TEST_P(FullDiskTest, LeavesNoTemporaryFile)
{
    const FullDiskCase& Case = GetParam();
    const SyntheticFrame Synthetic;
    const int Directory = open(Work.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(Directory, 0);
    // A descriptor makes the export work relative to that directory, -1 by path.
    Exports->Write_In(Case.InDirectory ? Directory : -1);
    // Declared outside the block so that the outcome can be checked after the limit is gone, when
    // GoogleTest may write its messages freely.
    char Result = 0;
    int Error = 0;
    {
        // The raw depth map alone has 640 * 480 * 2 = 614400 bytes, so the limit strikes in the
        // middle of the data.
        FullDisk Disk(4096); // a header fits, a frame does not
        ASSERT_TRUE(Disk.Limited);
        Result = Case.Picture ? Exports->WriteDepthPng(In("f-depth.png").c_str(), Synthetic.Depth.data(), Width, Height)
                              : Exports->WritePcd(In("f.pcd").c_str(), Synthetic.Frame());
        // Fetched directly after the export, before any other call on the shared object.
        Error = Exports->Error();
    }
    // Exports outlives this test, so it must go back to writing by path, and before the descriptor
    // it was given is closed.
    Exports->Write_In(-1);
    close(Directory);
    EXPECT_EQ(Result, CaptureExports::WriteFailed);
    // EFBIG shows that the size limit was the cause and not, say, a directory that could not be
    // opened.
    EXPECT_EQ(Error, EFBIG);
    EXPECT_EQ(DirectoryEntries(Work.Path()), std::vector<std::string>{});
}

// The names become part of the test names, as in LeavesNoTemporaryFile/pcd_by_path, so they must
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Exports, FullDiskTest,
                         ::testing::Values(FullDiskCase{"pcd_by_path", false, false},
                                           FullDiskCase{"pcd_in_directory", true, false},
                                           FullDiskCase{"png_in_directory", true, true}),
                         [](const ::testing::TestParamInfo<FullDiskCase>& Info) { return std::string(Info.param.Name); });

} // namespace
