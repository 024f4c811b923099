// talvorn-capture run as a process against the simulated range finder (the
// scanner model on a pty, in this process) and the simulated camera (OpenNI
// module and USB motor device): every file checked against the drivers' data.
#include "CaptureHarness.h"
#include "ScannerModel.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string CaptureProgram = TALVORN_CAPTURE;
const std::string OpenNiWrapper = SIM_OPENNI_WRAPPER_PATH;
const std::string MotorHarness = USBMOTOR_HARNESS;
const std::string SimXmlDirectory = SIM_OPENNI_XML_DIR;
const int RobotNumber = 7;
const int ExitDevice = 1, ExitUsage = 2, ExitConfig = 3, ExitOutput = 4, ExitInput = 5;
const char* const CloseLines = "Close Lidar connection\nClose Kinect connection\n";

template <class T>
T Field(const std::string& Bytes, size_t Offset)
{
    T Value;
    memcpy(&Value, Bytes.data() + Offset, sizeof Value);
    return Value;
}

// The driver's point cloud file, taken apart.
struct Cloud
{
    int32_t Count = -1;
    std::string Points;  // 12 bytes a point
    std::string Colours; // 3 bytes a point
};

Cloud ReadCloud(const std::string& Path)
{
    const std::string Bytes = ReadFile(Path);
    Cloud C;
    if (Bytes.size() < 12 || Bytes.compare(0, 8, "CLOUD3D_") != 0)
        return C;
    C.Count = Field<int32_t>(Bytes, 8);
    if (Bytes.size() != 12 + 15 * static_cast<size_t>(C.Count)) {
        C.Count = -1;
        return C;
    }
    C.Points = Bytes.substr(12, 12 * static_cast<size_t>(C.Count));
    C.Colours = Bytes.substr(12 + 12 * static_cast<size_t>(C.Count));
    return C;
}

std::string PlyFrom(const Cloud& C)
{
    std::string Bytes = "ply\nformat binary_little_endian 1.0\ncomment Talvorn camera point cloud\nelement vertex " +
                        std::to_string(C.Count) +
                        "\nproperty float x\nproperty float y\nproperty float z\n"
                        "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
    for (int32_t i = 0; i < C.Count; i++)
        Bytes += C.Points.substr(12 * i, 12) + C.Colours.substr(3 * i, 3);
    return Bytes;
}

std::string PcdFrom(const Cloud& C)
{
    const std::string N = std::to_string(C.Count);
    std::string Bytes = "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z rgb\nSIZE 4 4 4 4\n"
                        "TYPE F F F F\nCOUNT 1 1 1 1\nWIDTH " + N + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + N +
                        "\nDATA binary\n";
    for (int32_t i = 0; i < C.Count; i++) {
        const uint8_t* Rgb = reinterpret_cast<const uint8_t*>(C.Colours.data()) + 3 * i;
        const uint32_t Packed = uint32_t(Rgb[0]) << 16 | uint32_t(Rgb[1]) << 8 | Rgb[2];
        Bytes += C.Points.substr(12 * i, 12) + std::string(reinterpret_cast<const char*>(&Packed), 4);
    }
    return Bytes;
}

// The PNG decoded by Qt against the map of the raw depth file, pixel by pixel.
void ExpectDepthPng(const std::string& Png, const std::string& Depth)
{
    const std::string Raw = ReadFile(Depth);
    ASSERT_GE(Raw.size(), 16u);
    const uint32_t Width = Field<uint32_t>(Raw, 8), Height = Field<uint32_t>(Raw, 12);
    QImage Image;
    ASSERT_TRUE(Image.load(QString::fromStdString(Png), "PNG")) << Png;
    ASSERT_EQ(Image.format(), QImage::Format_Grayscale16) << "not 16-bit greyscale: " << Png;
    ASSERT_EQ(Image.width(), int(Width));
    ASSERT_EQ(Image.height(), int(Height));
    int Differences = 0;
    for (uint32_t y = 0; y < Height; y++) {
        const uint16_t* Row = reinterpret_cast<const uint16_t*>(Image.constScanLine(int(y)));
        for (uint32_t x = 0; x < Width; x++)
            Differences += Row[x] != Field<uint16_t>(Raw, 16 + 2 * (y * Width + x));
    }
    EXPECT_EQ(Differences, 0) << Png;
}

std::string AngleText(int Step, double AnglePerStep, int FrontStep)
{
    char Text[32];
    snprintf(Text, sizeof Text, "%.6f", (Step - FrontStep) * AnglePerStep);
    return Text;
}

// scan.csv against what the scanner model measures at every step.
void ExpectScanCsv(const std::string& Path, int First, int Last, double AnglePerStep = 360.0 / 1024, int FrontStep = 384)
{
    std::istringstream Rows(ReadFile(Path));
    std::string Row;
    ASSERT_TRUE(std::getline(Rows, Row));
    EXPECT_EQ(Row, "step,angle_deg,distance,intensity");
    for (int Step = First; Step <= Last; Step++) {
        ASSERT_TRUE(std::getline(Rows, Row)) << "no row for step " << Step;
        EXPECT_EQ(Row, std::to_string(Step) + "," + AngleText(Step, AnglePerStep, FrontStep) + "," +
                           std::to_string(ScannerModel::Distance_mm(Step)) + "," +
                           std::to_string(ScannerModel::Intensity(Step)));
    }
    EXPECT_FALSE(std::getline(Rows, Row)) << "extra row " << Row;
}

void ExpectPicture(const std::string& Path, const char* Format, int Width, int Height)
{
    QImage Image;
    ASSERT_TRUE(Image.load(QString::fromStdString(Path), Format)) << Path;
    EXPECT_EQ(Image.width(), Width);
    EXPECT_EQ(Image.height(), Height);
}

void ExpectNoPartialFiles(const std::string& Directory)
{
    for (const std::string& Name : DirectoryEntries(Directory))
        EXPECT_EQ(Name.find(".partial-"), std::string::npos) << "left behind: " << Name;
}

std::string FrameName(int Frame, const std::string& Suffix)
{
    char Name[32];
    snprintf(Name, sizeof Name, "frame%04d%s", Frame, Suffix.c_str());
    return Name;
}

void ExpectFrame(const std::string& Directory, int Frame)
{
    SCOPED_TRACE("frame " + std::to_string(Frame));
    const std::string Base = Directory + "/" + FrameName(Frame, "");
    const Cloud C = ReadCloud(Base + ".cloud");
    ASSERT_GT(C.Count, 0) << "no valid cloud file";
    EXPECT_TRUE(ReadFile(Base + ".ply") == PlyFrom(C)) << "PLY differs from the cloud file";
    EXPECT_TRUE(ReadFile(Base + ".pcd") == PcdFrom(C)) << "PCD differs from the cloud file";
    ExpectDepthPng(Base + "-depth.png", Base + ".depth");
    ExpectPicture(Base + ".bmp", "BMP", 640, 480);
}

class CaptureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Config = Work.Path() + "/config";
        Bin = Work.Path() + "/bin";
        Data = Work.Path() + "/data";
        Lidar = Work.Path() + "/lidar";
        for (const std::string& d : {Config, Bin, Data})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        ASSERT_TRUE(Scanner.Start(Lidar));
        WriteConfig("camera.xml");
    }

    void WriteConfig(const std::string& Xml, const std::string& DataRoot = "", const std::string& LidarPath = "")
    {
        ASSERT_TRUE(WriteFile(Config + "/talvorn.conf",
                              "Robot_ID " + std::to_string(RobotNumber) + "\nLidar_device " +
                                  (LidarPath.empty() ? Lidar : LidarPath) + "\nData_directory " +
                                  (DataRoot.empty() ? Data : DataRoot) + "\nKinect_config_file " + SimXmlDirectory +
                                  "/" + Xml + "\n"));
    }

    // With the simulated camera and its motor device.
    CaptureRun Capture(const std::vector<std::string>& Arguments, const std::vector<std::string>& MotorFaults = {},
                       bool OnTerminal = false)
    {
        std::vector<std::string> Argv = {OpenNiWrapper, MotorHarness, "--tilt-log", Work.Path() + "/tilt.log"};
        Argv.insert(Argv.end(), MotorFaults.begin(), MotorFaults.end());
        Argv.push_back("--");
        Argv.push_back(CaptureProgram);
        Argv.insert(Argv.end(), Arguments.begin(), Arguments.end());
        return RunCommand(Argv, Bin, OnTerminal);
    }

    // Without any camera: a program that opened one would fail.
    CaptureRun CaptureAlone(const std::vector<std::string>& Arguments)
    {
        std::vector<std::string> Argv = {CaptureProgram};
        Argv.insert(Argv.end(), Arguments.begin(), Arguments.end());
        return RunCommand(Argv, Bin);
    }

    // The one run directory under the data root.
    std::string RunDirectory()
    {
        const std::vector<std::string> Entries = DirectoryEntries(Data);
        return Entries.size() == 1 ? Data + "/" + Entries[0] : "";
    }

    ScratchDirectory Work;
    ScannerModel Scanner;
    std::string Config, Bin, Data, Lidar;
};

TEST_F(CaptureTest, WritesFramesAndScanIntoANewRunDirectory)
{
    const CaptureRun Run = Capture({"--frames", "2"});
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Errors;
    EXPECT_EQ(Run.Errors, "");
    const std::string Directory = RunDirectory();
    ASSERT_NE(Directory, "");
    EXPECT_EQ(Run.Output, "Files written to " + Directory + "\n" + CloseLines);
    EXPECT_TRUE(std::regex_match(Directory.substr(Data.size() + 1),
                                 std::regex("Talvorn7_[0-9]{1,2}-[0-9]{1,2}-[0-9]{4}_[0-9]{1,2}-[0-9]{1,2}-[0-9]{1,2}_capture")))
        << Directory;
    struct stat Info;
    ASSERT_EQ(stat(Directory.c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 0777, 0700u);

    std::vector<std::string> Expected = {"scan.csv", "scan.png"};
    for (int Frame = 1; Frame <= 2; Frame++)
        for (const char* Suffix : {"-depth.png", ".bmp", ".cloud", ".depth", ".pcd", ".ply"})
            Expected.push_back(FrameName(Frame, Suffix));
    std::sort(Expected.begin(), Expected.end());
    EXPECT_EQ(DirectoryEntries(Directory), Expected);
    ExpectFrame(Directory, 1);
    ExpectFrame(Directory, 2);
    EXPECT_NE(ReadFile(Directory + "/frame0001.depth"), ReadFile(Directory + "/frame0002.depth")) << "same frame twice";
    ExpectScanCsv(Directory + "/scan.csv", 44, 725);
    ExpectPicture(Directory + "/scan.png", "PNG", 800, 800);

    const std::vector<std::string> Lines = Scanner.Received();
    EXPECT_NE(std::find(Lines.begin(), Lines.end(), "GD00440725FF\n"), Lines.end());
}

TEST_F(CaptureTest, ScanSettingsShapeTheCsv)
{
    const CaptureRun Run = CaptureAlone({"--no-camera", "--out", Work.Path() + "/scan-only", "--steps", "100:110",
                                         "--angle-per-step", "0.25", "--front-step", "105"});
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Errors;
    const std::string Directory = Work.Path() + "/scan-only";
    EXPECT_EQ(Run.Output, "Files written to " + Directory + "\nClose Lidar connection\n");
    EXPECT_EQ(DirectoryEntries(Directory), (std::vector<std::string>{"scan.csv", "scan.png"}));
    ExpectScanCsv(Directory + "/scan.csv", 100, 110, 0.25, 105);
    EXPECT_EQ(DirectoryEntries(Data), std::vector<std::string>{});
}

TEST_F(CaptureTest, WithoutTheScanTheRangeFinderIsNotOpened)
{
    WriteConfig("camera.xml", "", Work.Path() + "/no-such-lidar");
    const std::string Directory = Work.Path() + "/out";
    ASSERT_EQ(mkdir(Directory.c_str(), 0755), 0); // an existing directory is used as it is
    const CaptureRun Run = Capture({"--no-scan", "--out", Directory, "--tilt", "5"});
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Errors;
    EXPECT_EQ(Run.Output, "Files written to " + Directory + "\nClose Kinect connection\n");
    ExpectFrame(Directory, 1);
    EXPECT_FALSE(Exists(Directory + "/scan.csv"));
    EXPECT_EQ(ReadFile(Work.Path() + "/tilt.log"), "0x000A\n"); // 5 degrees in half degrees
}

TEST_F(CaptureTest, ProgressOnATerminal)
{
    const CaptureRun Run = Capture({"--frames", "3", "--no-scan"}, {}, true);
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Output;
    const std::string Directory = RunDirectory();
    // The terminal turns each LF into CR LF.
    EXPECT_EQ(Run.Output, "\rCapturing frame 1 of 3\rCapturing frame 2 of 3\rCapturing frame 3 of 3\r\n"
                          "Files written to " + Directory + "\r\nClose Kinect connection\r\n");
}

struct FailureCase
{
    const char* Name;
    std::vector<std::string> Arguments;
    std::vector<std::string> MotorFaults;
    const char* Xml;
    int ExitStatus;
    std::string Message; // regular expression for standard error
    bool ScanRefused;
};

void PrintTo(const FailureCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

class CaptureFailureTest : public CaptureTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(CaptureFailureTest, NamesTheDeviceAndTheDriversCode)
{
    const FailureCase& Case = GetParam();
    WriteConfig(Case.Xml);
    if (Case.ScanRefused) {
        ScannerFaults Refusing;
        Refusing.ScanStatus = "10Q"; // laser off
        Scanner.SetFaults(Refusing);
    }
    std::vector<std::string> Arguments = Case.Arguments;
    for (std::string& a : Arguments)
        if (a == "WORK")
            a = Work.Path();
    const CaptureRun Run = Capture(Arguments, Case.MotorFaults);
    EXPECT_EQ(Run.ExitStatus, Case.ExitStatus) << Run.Errors;
    EXPECT_TRUE(std::regex_search(Run.Errors, std::regex(Case.Message))) << Run.Errors;
    EXPECT_EQ(Run.Output.find("Files written to"), std::string::npos) << Run.Output;
    const std::string Directory = RunDirectory();
    if (!Directory.empty())
        ExpectNoPartialFiles(Directory);
}

const std::string LidarName = "[^ ]*/lidar";

INSTANTIATE_TEST_SUITE_P(
    Devices, CaptureFailureTest,
    ::testing::Values(
        FailureCase{"camera_without_depth", {}, {}, "camera-no-depth.xml", ExitDevice,
                    "^talvorn-capture: camera [^ ]*/camera-no-depth.xml: Init error -3\n$", false},
        FailureCase{"no_motor_device", {}, {"--no-device"}, "camera.xml", ExitDevice,
                    "^talvorn-capture: camera [^ ]*/camera.xml: Init error -6\n$", false},
        FailureCase{"tilt_fails", {"--tilt", "-10"}, {"--move-fails"}, "camera.xml", ExitDevice,
                    "^talvorn-capture: camera tilt motor: SetTiltAngle error -4\n$", false},
        FailureCase{"scan_refused", {}, {}, "camera.xml", ExitDevice,
                    "^talvorn-capture: range finder " + LidarName + ": GetDistanceIntensity error -3\n"
                    "talvorn-capture: capture stopped; the files written so far are in .*_capture\n$", true},
        FailureCase{"camera_stops", {"--frames", "2", "--no-scan"}, {}, "camera-one-frame.xml", ExitDevice,
                    "^talvorn-capture: camera: Acquire error -1\n"
                    "talvorn-capture: capture stopped; the files written so far are in .*_capture\n$", false},
        FailureCase{"missing_config", {"--config", "WORK/none.conf"}, {}, "camera.xml", ExitConfig,
                    "^talvorn-capture: configuration file [^ ]*/none.conf: No such file or directory\n$", false},
        FailureCase{"missing_out_parent", {"--out", "WORK/a/b"}, {}, "camera.xml", ExitOutput,
                    "^talvorn-capture: output directory [^ ]*/a/b: No such file or directory\n$", false}),
    [](const ::testing::TestParamInfo<FailureCase>& Info) { return std::string(Info.param.Name); });

TEST_F(CaptureTest, OneFrameStoppedCameraKeepsTheFirstFrameWhole)
{
    WriteConfig("camera-one-frame.xml");
    const CaptureRun Run = Capture({"--frames", "2", "--no-scan"});
    EXPECT_EQ(Run.ExitStatus, ExitDevice);
    const std::string Directory = RunDirectory();
    ASSERT_NE(Directory, "");
    ExpectFrame(Directory, 1);
    EXPECT_FALSE(Exists(Directory + "/frame0002.cloud"));
}

TEST_F(CaptureTest, RangeFinderAbsentIsAnOpenError)
{
    Scanner.Stop();
    const CaptureRun Run = CaptureAlone({"--no-camera"});
    EXPECT_EQ(Run.ExitStatus, ExitDevice);
    EXPECT_TRUE(std::regex_match(Run.Errors, std::regex("talvorn-capture: range finder " + LidarName +
                                                         ": Open error -[0-9]+\n")))
        << Run.Errors;
    EXPECT_EQ(DirectoryEntries(Data), std::vector<std::string>{}) << "a directory for nothing";
}

TEST_F(CaptureTest, MissingDataRootIsReported)
{
    WriteConfig("camera.xml", Work.Path() + "/no-root");
    const CaptureRun Run = CaptureAlone({"--no-camera"});
    EXPECT_EQ(Run.ExitStatus, ExitOutput);
    EXPECT_TRUE(std::regex_match(Run.Errors, std::regex("talvorn-capture: run directory [^ ]*/no-root/Talvorn7_[-_0-9]*"
                                                         "_capture: No such file or directory\n")))
        << Run.Errors;
}

// An export that cannot be put in place: a directory already holds its name.
TEST_F(CaptureTest, FailedExportLeavesNothingBehind)
{
    const std::string Directory = Work.Path() + "/out";
    ASSERT_EQ(mkdir(Directory.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((Directory + "/frame0001.pcd").c_str(), 0755), 0);
    const CaptureRun Run = Capture({"--no-scan", "--out", Directory});
    EXPECT_EQ(Run.ExitStatus, ExitOutput);
    EXPECT_EQ(Run.Errors, "talvorn-capture: " + Directory +
                              "/frame0001.pcd: cannot be closed or renamed into place: Is a directory (nothing written)\n"
                              "talvorn-capture: capture stopped; the files written so far are in " + Directory + "\n");
    EXPECT_EQ(DirectoryEntries(Directory),
              (std::vector<std::string>{"frame0001.bmp", "frame0001.cloud", "frame0001.depth", "frame0001.pcd",
                                        "frame0001.ply"}));
    EXPECT_EQ(DirectoryEntries(Directory + "/frame0001.pcd"), std::vector<std::string>{});
}

TEST_F(CaptureTest, DriverFileThatCannotBeOpenedIsNamedWithItsCode)
{
    const std::string Directory = Work.Path() + "/out";
    ASSERT_EQ(mkdir(Directory.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((Directory + "/frame0001.depth").c_str(), 0755), 0);
    const CaptureRun Run = Capture({"--no-scan", "--out", Directory});
    EXPECT_EQ(Run.ExitStatus, ExitOutput);
    EXPECT_EQ(Run.Errors.substr(0, Run.Errors.find('\n') + 1),
              "talvorn-capture: " + Directory + "/frame0001.depth: SaveDepth error -3 (nothing written)\n");
}

// A file system too small for the frame: the driver's partial file goes, and so
// does an export that ran out of room. Needs root for the mount.
TEST_F(CaptureTest, FullDiskLeavesNoPartialFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    struct SizeCase
    {
        const char* Size;
        const char* Failing;
        std::vector<std::string> Left;
    };
    // bmp 921654 + depth 614416 bytes fit in 2 MiB, the 3.7 MB cloud does not;
    // in 7 MiB the three driver files fit and the PLY export does not.
    const SizeCase Cases[] = {
        {"2m", "frame0001.cloud: SaveCloud error -4 (partial file removed)", {"frame0001.bmp", "frame0001.depth"}},
        {"7m", "frame0001.ply: write failed: No space left on device (nothing written)",
         {"frame0001.bmp", "frame0001.cloud", "frame0001.depth"}},
    };
    for (const SizeCase& Case : Cases) {
        SCOPED_TRACE(Case.Size);
        const std::string Directory = Work.Path() + "/small-" + Case.Size;
        ASSERT_EQ(mkdir(Directory.c_str(), 0755), 0);
        const std::string Listing = Work.Path() + "/listing-" + Case.Size;
        const std::string Mount = "mount -t tmpfs -o size=" + std::string(Case.Size) + " tmpfs '" + Directory +
                                  "' || exit 99; \"$@\"; Status=$?; ls -A '" + Directory + "' > '" + Listing +
                                  "'; exit $Status";
        std::vector<std::string> Argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", Mount,
                                         "sh", OpenNiWrapper, MotorHarness, "--", CaptureProgram, "--no-scan", "--out",
                                         Directory};
        const CaptureRun Run = RunCommand(Argv, Bin);
        EXPECT_EQ(Run.ExitStatus, ExitOutput) << Run.Errors;
        EXPECT_NE(Run.Errors.find("talvorn-capture: " + Directory + "/" + Case.Failing + "\n"), std::string::npos)
            << Run.Errors;
        // The mount went with its namespace: the shell listed it before.
        std::string Expected;
        for (const std::string& Name : Case.Left)
            Expected += Name + "\n";
        EXPECT_EQ(ReadFile(Listing), Expected);
    }
}

} // namespace
