// talvorn-capture's command line and its convert mode, run as a process on
// files made here: no device is involved.
#include "CaptureHarness.h"
#include "PclReader.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

// Becomes element 0 of the argument vector that RunCapture builds; TALVORN_CAPTURE has to be
// something a std::string can be made from.
const std::string CaptureProgram = TALVORN_CAPTURE;
// Status 2 is expected for a command line that is refused, 5 when at least one input file is
// unreadable or refused, even if other files of the same run were converted.
const int ExitUsage = 2, ExitInput = 5;

// Takes the length explicitly, so zero bytes inside a number or a pixel stay in the string.
// Numbers keep the host's byte order, which the file builders below pass on unchanged.
std::string Bytes(const void* Data, size_t Size)
{
    return std::string(static_cast<const char*>(Data), Size);
}

// Copies the four bytes of the value itself, not its digits: Int32(-1) is four 0xFF bytes.
std::string Int32(int32_t v) { return Bytes(&v, 4); }
std::string UInt32(uint32_t v) { return Bytes(&v, 4); }

// Layout: 8 bytes of magic, a 4-byte count, then all coordinates, then all colours. The count
// comes from Rgb alone, so Xyz must hold as many floats as Rgb holds bytes. One point takes 8 + 4
// + 12 + 3 = 27 bytes, an empty cloud 12.
std::string CloudFile(const std::vector<float>& Xyz, const std::vector<uint8_t>& Rgb)
{
    return "CLOUD3D_" + Int32(static_cast<int32_t>(Rgb.size() / 3)) + Bytes(Xyz.data(), Xyz.size() * 4) +
           Bytes(Rgb.data(), Rgb.size());
}

// Width and Height are written as given and never compared with Map, which lets the damaged cases
// declare 641 x 480 pixels without any samples. A consistent 2 x 2 map takes 8 + 4 + 4 + 8 = 24
// bytes.
std::string DepthFile(uint32_t Width, uint32_t Height, const std::vector<uint16_t>& Map)
{
    return "DEPTHRAW" + UInt32(Width) + UInt32(Height) + Bytes(Map.data(), Map.size() * 2);
}

CaptureRun RunCapture(const std::vector<std::string>& Arguments, const std::string& Directory)
{
    std::vector<std::string> Argv = {CaptureProgram};
    Argv.insert(Argv.end(), Arguments.begin(), Arguments.end());
    return RunCommand(Argv, Directory);
}

// GoogleTest builds a new fixture object for each test, so Work starts anew and directory listings
// show only what that test made.
class ConvertTest : public ::testing::Test
{
protected:
    std::string In(const std::string& Name) const { return Work.Path() + "/" + Name; }
    ScratchDirectory Work;
};

// Red ends up in the high byte: {255, 0, 1} gives 0xFF0001, that is 16711681.
uint32_t PackedRgb(const uint8_t* Rgb)
{
    return uint32_t(Rgb[0]) << 16 | uint32_t(Rgb[1]) << 8 | Rgb[2];
}

// A lone cloud file keeps no pixel positions: PCL gets an unorganised cloud, in
// metres in the optical frame, from both files.
TEST_F(ConvertTest, CloudBecomesPlyAndUnorganisedPcdInMetres)
{
    // OpenNI's real world, millimetres: negative, fractional, extreme colours.
    const std::vector<float> Xyz = {-1500.0f, 2250.0f, 1000.0f, 0.0f, -0.0f, 4000.0f, 7000.0f, -8125.0f, 9500.5f};
    // The three channels of each point differ, so a swapped pair cannot go unnoticed.
    const std::vector<uint8_t> Rgb = {255, 0, 1, 16, 32, 64, 0, 255, 128};
    ASSERT_TRUE(WriteFile(In("a.cloud"), CloudFile(Xyz, Rgb)));
    const CaptureRun R = RunCapture({"convert", In("a.cloud")}, Work.Path());
    ASSERT_EQ(R.ExitStatus, 0) << R.Errors;
    // The whole output is compared, so the order counts as well: the PLY line first, then the PCD
    // line, which alone carries the remark.
    EXPECT_EQ(R.Output, In("a.cloud") + " -> " + In("a.ply") + "\n" + In("a.cloud") + " -> " + In("a.pcd") +
                            " (unorganised: a .cloud file keeps no pixel positions)\n");
    const std::string Pcd = ReadFile(In("a.pcd"));
    // Cutting at VERSION leaves just the comment lines, the part that tells a reader the units and
    // axes.
    EXPECT_EQ(Pcd.substr(0, Pcd.find("VERSION")),
              "# .PCD v0.7 - Point Cloud Data file format\n"
              "# Talvorn depth camera point cloud, unorganised: points without their pixel positions\n"
              "# units: metres; frame: camera optical frame, x right, y down, z forward\n");
    for (const bool FromPly : {false, true}) {
        SCOPED_TRACE(FromPly ? "a.ply" : "a.pcd");
        // A directory of its own for each pass keeps the reader's files for the PCD apart from
        // those for the PLY.
        ScratchDirectory Scratch;
        const PclCloud Cloud = FromPly ? ReadPlyWithPcl(In("a.ply"), Scratch.Path()) : ReadWithPcl(In("a.pcd"), Scratch.Path());
        ASSERT_TRUE(Cloud.Read);
        EXPECT_NE(Cloud.Header.find("WIDTH 3\nHEIGHT 1\n"), std::string::npos) << Cloud.Header;
        ASSERT_EQ(Cloud.Rows.size(), 3u);
        for (size_t i = 0; i < 3; i++) {
            // The expectation starts from the millimetres put in: -1500, 2250, 1000 with y up
            // should arrive as -1.5, -2.25, 1 in metres with y down.
            ExpectOpticalPoint(Cloud.Rows[i], Xyz[3 * i], Xyz[3 * i + 1], Xyz[3 * i + 2]);
            ASSERT_EQ(Cloud.Rows[i].size(), 4u);
            EXPECT_EQ(std::stoul(Cloud.Rows[i][3]), PackedRgb(&Rgb[3 * i])) << i;
        }
    }
}

TEST_F(ConvertTest, EmptyCloudGivesHeadersOnly)
{
    ASSERT_TRUE(WriteFile(In("empty.cloud"), CloudFile({}, {})));
    const CaptureRun R = RunCapture({"convert", In("empty.cloud")}, Work.Path());
    ASSERT_EQ(R.ExitStatus, 0) << R.Errors;
    const std::string Ply = ReadFile(In("empty.ply"));
    EXPECT_NE(Ply.find("element vertex 0\n"), std::string::npos);
    // 11 is the length of "end_header\n": the file has to stop right there, with no vertex data
    // after it.
    EXPECT_EQ(Ply.substr(Ply.size() - 11), "end_header\n");
    const std::string Pcd = ReadFile(In("empty.pcd"));
    const std::string Tail = "WIDTH 0\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 0\nDATA binary\n";
    // Without this guard a shorter file would make the unsigned subtraction below wrap, and substr
    // would throw instead of reporting a failed check.
    ASSERT_GE(Pcd.size(), Tail.size());
    EXPECT_EQ(Pcd.substr(Pcd.size() - Tail.size()), Tail);
}

// An odd width (rows not 4-byte aligned), zero and the largest value.
TEST_F(ConvertTest, DepthBecomesSixteenBitPng)
{
    // 258 is 0x0102, which would come back as 513 if the two bytes of a sample were exchanged;
    // 65535 alone could not show that.
    const std::vector<uint16_t> Map = {0, 1, 65535, 800, 4095, 258};
    ASSERT_TRUE(WriteFile(In("d.depth"), DepthFile(3, 2, Map)));
    const CaptureRun R = RunCapture({"convert", In("d.depth")}, Work.Path());
    ASSERT_EQ(R.ExitStatus, 0) << R.Errors;
    EXPECT_EQ(R.Output, In("d.depth") + " -> " + In("d-depth.png") + "\n" + In("d.depth") + " -> " +
                            In("d-depth-view.png") +
                            " (no cloud: a .depth file holds no real-world points; convert the frame's .cloud)\n");
    // A QImage that fails to load has width 0, so this asks only that the view is a readable
    // picture.
    EXPECT_TRUE(QImage(QString::fromStdString(In("d-depth-view.png"))).width() > 0);
    QImage Image;
    ASSERT_TRUE(Image.load(QString::fromStdString(In("d-depth.png")), "PNG"));
    // Has to hold before the rows are read as uint16_t below; any other format would give samples
    // of another size.
    ASSERT_EQ(Image.format(), QImage::Format_Grayscale16);
    ASSERT_EQ(Image.width(), 3);
    ASSERT_EQ(Image.height(), 2);
    // Rows are fetched one at a time because QImage pads them to 4 bytes: three samples fill 6
    // bytes of an 8-byte row.
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++)
            EXPECT_EQ(reinterpret_cast<const uint16_t*>(Image.constScanLine(y))[x], Map[3 * y + x]) << x << "," << y;
}

struct DamagedCase
{
    // Also the file's name on disk, so its extension decides which format the program expects.
    const char* Name;
    std::string Content;
    std::string Reason; // regular expression after "refused: "
};

// The reasons also fix the order of the checks: huge.cloud has the wrong length too, yet must be
// refused for its count. 307200 is 640 x 480, and 641 x 480 is 307680. 65536 x 65536 is 2 to the
// power 32, which becomes 0 in 32-bit arithmetic. notes.txt shows that a valid magic does not make
// up for a wrong extension.
std::vector<DamagedCase> DamagedFiles()
{
    const std::string OnePoint = CloudFile({1, 2, 3}, {4, 5, 6});
    const std::string Map = DepthFile(2, 2, {1, 2, 3, 4});
    return {
        {"short.cloud", "CLOUD3D", "7 bytes, shorter than a point cloud header"},
        {"magic.cloud", "CLOUD3D-" + OnePoint.substr(8), "not a point cloud file \\(no CLOUD3D_ magic\\)"},
        {"negative.cloud", "CLOUD3D_" + Int32(-1), "point count -1 outside 0 to 307200"},
        {"huge.cloud", "CLOUD3D_" + Int32(307201) + std::string(15, '\0'), "point count 307201 outside 0 to 307200"},
        {"cut.cloud", OnePoint.substr(0, OnePoint.size() - 1), "26 bytes, but 1 points take 27"},
        {"long.cloud", OnePoint + "x", "28 bytes, but 1 points take 27"},
        {"short.depth", "DEPTHRAW" + UInt32(2), "12 bytes, shorter than a depth file header"},
        {"magic.depth", "DEPTHRAX" + Map.substr(8), "not a raw depth file \\(no DEPTHRAW magic\\)"},
        {"zero.depth", DepthFile(0, 480, {}), "depth map of 0 x 480 pixels, not 1 to 307200 pixels"},
        {"big.depth", DepthFile(641, 480, {}), "depth map of 641 x 480 pixels, not 1 to 307200 pixels"},
        {"overflow.depth", DepthFile(65536, 65536, {}), "depth map of 65536 x 65536 pixels"},
        {"cut.depth", Map.substr(0, Map.size() - 1), "23 bytes, but a 2 x 2 map takes 24"},
        {"long.depth", Map + "xy", "26 bytes, but a 2 x 2 map takes 24"},
        {"notes.txt", "CLOUD3D_", "neither a .cloud nor a .depth file"},
    };
}

TEST_F(ConvertTest, DamagedFilesAreRefusedAndNothingIsWritten)
{
    for (const DamagedCase& Case : DamagedFiles()) {
        SCOPED_TRACE(Case.Name);
        // One directory per case, so that the listing at the end can be compared with the input's
        // name alone.
        ScratchDirectory Own;
        const std::string Path = Own.Path() + "/" + Case.Name;
        ASSERT_TRUE(WriteFile(Path, Case.Content));
        const CaptureRun R = RunCapture({"convert", Path}, Own.Path());
        EXPECT_EQ(R.ExitStatus, ExitInput);
        EXPECT_EQ(R.Output, "");
        // Anchored at both ends, and ".*" does not cross a newline, so exactly one message may
        // appear. The rest of a reason that the table gives only in part, as for overflow.depth,
        // falls under ".*".
        EXPECT_TRUE(std::regex_search(R.Errors, std::regex("^talvorn-capture: " + Path + ": refused: " + Case.Reason +
                                                           ".* \\(nothing written\\)\n$")))
            << R.Errors;
        EXPECT_EQ(DirectoryEntries(Own.Path()), std::vector<std::string>{Case.Name});
    }
}

TEST_F(ConvertTest, UnreadableInputsAreNamed)
{
    // The directory bears an accepted extension, so it gets past the check of the name and has to
    // be refused for what it is.
    ASSERT_EQ(mkdir(In("folder.cloud").c_str(), 0755), 0);
    const CaptureRun R = RunCapture({"convert", In("missing.depth"), In("folder.cloud")}, Work.Path());
    EXPECT_EQ(R.ExitStatus, ExitInput);
    // Both messages are expected, in argument order: a missing file does not end the run.
    EXPECT_EQ(R.Errors, "talvorn-capture: " + In("missing.depth") +
                            ": cannot be read: No such file or directory (nothing written)\n"
                            "talvorn-capture: " + In("folder.cloud") + ": refused: not a regular file (nothing written)\n");
    EXPECT_EQ(DirectoryEntries(Work.Path()), std::vector<std::string>{"folder.cloud"});
}

TEST_F(ConvertTest, GoodFilesAreConvertedBesideARefusedOne)
{
    // The bad file is named first, so the good one is converted only if the program carries on
    // after a refusal.
    ASSERT_TRUE(WriteFile(In("bad.cloud"), "CLOUD3D_"));
    ASSERT_TRUE(WriteFile(In("good.depth"), DepthFile(1, 1, {42})));
    const CaptureRun R = RunCapture({"convert", In("bad.cloud"), In("good.depth")}, Work.Path());
    EXPECT_EQ(R.ExitStatus, ExitInput);
    // rfind with position 0 tests for a prefix; the line about the view that follows is left
    // unchecked.
    EXPECT_EQ(R.Output.rfind(In("good.depth") + " -> " + In("good-depth.png") + "\n", 0), 0u) << R.Output;
    // The expected names stand in byte order, where '-' sorts before '.'.
    EXPECT_EQ(DirectoryEntries(Work.Path()),
              (std::vector<std::string>{"bad.cloud", "good-depth-view.png", "good-depth.png", "good.depth"}));
}

TEST(CaptureCommandLine, WrongArgumentsAreRefusedBeforeAnythingOpens)
{
    // Covers values out of range, trailing characters, missing values, an unknown option, a
    // reversed or one-sided step range, options that exclude each other and convert without a
    // file. "nan" needs its own case because it compares false with both limits of a range.
    const std::vector<std::vector<std::string>> Cases = {
        {"--frames", "0"}, {"--frames", "10000"}, {"--frames", "2x"}, {"--frames"}, {"--bogus"},
        {"--steps", "10:5"}, {"--steps", "5"}, {"--steps", "0:10000"}, {"--steps", ":5"}, {"--tilt", "31.5"},
        {"--tilt", "abc"}, {"--tilt", "nan"}, {"--angle-per-step", "0"}, {"--angle-per-step", "361"},
        {"--front-step", "-1"}, {"--no-scan", "--no-camera"}, {"--no-camera", "--tilt", "3"}, {"convert"},
    };
    ScratchDirectory Work; // no configuration anywhere: nothing may be looked for
    for (const std::vector<std::string>& Arguments : Cases) {
        SCOPED_TRACE(::testing::PrintToString(Arguments));
        const CaptureRun R = RunCapture(Arguments, Work.Path());
        EXPECT_EQ(R.ExitStatus, ExitUsage);
        EXPECT_EQ(R.Output, "");
        // regex_match must cover the whole text, so one line ending in the hint is all that may be
        // printed.
        EXPECT_TRUE(std::regex_match(R.Errors, std::regex("talvorn-capture: [^\n]* \\(see --help\\)\n"))) << R.Errors;
    }
    EXPECT_EQ(DirectoryEntries(Work.Path()), std::vector<std::string>{});
}

TEST(CaptureCommandLine, HelpDocumentsOptionsAndExitCodes)
{
    ScratchDirectory Work;
    const CaptureRun R = RunCapture({"--help"}, Work.Path());
    EXPECT_EQ(R.ExitStatus, 0);
    EXPECT_EQ(R.Output.rfind("Usage: talvorn-capture [OPTION...]\n", 0), 0u);
    // The spaces around 5 aim at its row in the list of exit statuses; a 5 elsewhere in the text
    // would not match.
    for (const char* Word : {"--config", "--out", "--frames", "--no-scan", "--no-camera", "--tilt", "--steps",
                             "--angle-per-step", "--front-step", "convert FILE", "Exit status", "  5  "})
        EXPECT_NE(R.Output.find(Word), std::string::npos) << Word;
}

} // namespace
