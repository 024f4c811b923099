// talvorn-capture run as a process against the simulated range finder (the
// scanner model on a pty, in this process) and the simulated camera (OpenNI
// module and USB motor device): every file checked against the drivers' data.
#include "CaptureHarness.h"
#include "ScannerModel.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The build passes these paths in as macros holding string literals, so this file does not compile
// without them. Every command line below is put together from them: the camera wrapper starts the
// motor harness, which starts the program under test.
const std::string CaptureProgram = TALVORN_CAPTURE;
const std::string OpenNiWrapper = SIM_OPENNI_WRAPPER_PATH;
const std::string MotorHarness = USBMOTOR_HARNESS;
const std::string SimXmlDirectory = SIM_OPENNI_XML_DIR;
const std::string Recorder = CALL_RECORDER;
std::string SelfProgram; // this test binary, which also reports how a recorded run ended
// Goes into the configuration as Robot_ID and comes back in the name of the run directory, so the
// "Talvorn7" in the expected names has to change with it.
const int RobotNumber = 7;
// The exit codes the tests expect, one for each kind of failure. The mount script of the
// free-space test reports its own failure as 99 to stay clear of them.
const int ExitDevice = 1, ExitUsage = 2, ExitConfig = 3, ExitOutput = 4, ExitInput = 5;
// The closing lines of a run that opened both devices, range finder first. A run with one device
// prints just that device's line, so those tests spell it out.
const char* const CloseLines = "Close Lidar connection\nClose Kinect connection\n";
// The files that make up one whole frame. Two frames and the scan's two files therefore give 2 * 7
// + 2 = 16 directory entries.
const char* const FrameSuffixes[] = {"-depth-view.png", "-depth.png", ".bmp", ".cloud", ".depth", ".pcd", ".ply"};

template <class T>
T Field(const std::string& Bytes, size_t Offset)
{
    // Copied with memcpy because an offset into a string need not be aligned for T. The bytes are
    // taken in this machine's order and the length is not looked at, so the caller checks first
    // that Offset + sizeof(T) lies within Bytes.
    T Value;
    memcpy(&Value, Bytes.data() + Offset, sizeof Value);
    return Value;
}

// The driver's point cloud file, taken apart.
struct Cloud
{
    // Stays -1 for a file that is no valid cloud. 0 is a valid result: a frame in which no point
    // had a depth reading.
    int32_t Count = -1;
    std::string Points;  // 12 bytes a point
    std::string Colours; // 3 bytes a point
};

// Takes an 8-byte tag, a 32-bit count and then two blocks, first the points and then the colours.
// The size must fit the count exactly: 2 points need 12 + 15 * 2 = 42 bytes, and a file cut short
// or with bytes to spare comes back with Count -1.
Cloud ReadCloud(const std::string& Path)
{
    const std::string Bytes = ReadFile(Path);
    Cloud C;
    if (Bytes.size() < 12 || Bytes.compare(0, 8, "CLOUD3D_") != 0)
        return C;
    C.Count = Field<int32_t>(Bytes, 8);
    if (Bytes.size() != 12 + 15 * static_cast<size_t>(C.Count)) {
        // The count just read cannot be trusted, so it is put back to the mark for an invalid file
        // before returning.
        C.Count = -1;
        return C;
    }
    C.Points = Bytes.substr(12, 12 * static_cast<size_t>(C.Count));
    C.Colours = Bytes.substr(12 + 12 * static_cast<size_t>(C.Count));
    return C;
}

// The PNG decoded by Qt against the map of the raw depth file, pixel by pixel.
void ExpectDepthPng(const std::string& Png, const std::string& Depth)
{
    const std::string Raw = ReadFile(Depth);
    // The width and height are read from bytes 8 to 15, so a shorter file has to stop the check
    // here. An ASSERT in a helper leaves only the helper; the calling test goes on with its next
    // line.
    ASSERT_GE(Raw.size(), 16u);
    const uint32_t Width = Field<uint32_t>(Raw, 8), Height = Field<uint32_t>(Raw, 12);
    QImage Image;
    ASSERT_TRUE(Image.load(QString::fromStdString(Png), "PNG")) << Png;
    // The rows are read as 16-bit values below, which is right only for this format. An 8-bit
    // picture has to end the check here, before its rows are read at twice their width.
    ASSERT_EQ(Image.format(), QImage::Format_Grayscale16) << "not 16-bit greyscale: " << Png;
    ASSERT_EQ(Image.width(), int(Width));
    ASSERT_EQ(Image.height(), int(Height));
    // Differences are counted and reported once: an EXPECT for each pixel of a wrong 640 by 480
    // picture could print 307200 failures.
    int Differences = 0;
    for (uint32_t y = 0; y < Height; y++) {
        // Each row is fetched by its own call, because Qt may pad rows to a multiple of four
        // bytes. The raw file has no padding: at width 640, pixel x = 1, y = 1 is at byte 16 + 2 *
        // (640 + 1) = 1298.
        const uint16_t* Row = reinterpret_cast<const uint16_t*>(Image.constScanLine(int(y)));
        for (uint32_t x = 0; x < Width; x++)
            Differences += Row[x] != Field<uint16_t>(Raw, 16 + 2 * (y * Width + x));
    }
    EXPECT_EQ(Differences, 0) << Png;
}

// The angle is counted from the front step, negative below it. Step 44 with front step 384 and
// 360/1024 degrees a step gives -340 * 0.3515625, written "-119.531250".
std::string AngleText(int Step, double AnglePerStep, int FrontStep)
{
    char Text[32];
    snprintf(Text, sizeof Text, "%.6f", (Step - FrontStep) * AnglePerStep);
    return Text;
}

// scan.csv against what the scanner model measures at every step.
void ExpectScanCsv(const std::string& Path, int First, int Last, double AnglePerStep = 360.0 / 1024, int FrontStep = 384)
{
    // The whole file is read line by line against the model: the heading, one row for each step
    // from First to Last inclusive, then nothing more. Steps 44 to 725 make 682 rows.
    std::istringstream Rows(ReadFile(Path));
    std::string Row;
    ASSERT_TRUE(std::getline(Rows, Row));
    EXPECT_EQ(Row, "step,angle_deg,distance_mm,intensity,error_code,error");
    for (int Step = First; Step <= Last; Step++) {
        ASSERT_TRUE(std::getline(Rows, Row)) << "no row for step " << Step;
        // Both error columns must be empty, hence the two commas at the end. This check therefore
        // suits only scans in which each step gave a good reading.
        EXPECT_EQ(Row, std::to_string(Step) + "," + AngleText(Step, AnglePerStep, FrontStep) + "," +
                           std::to_string(ScannerModel::Distance_mm(Step)) + "," +
                           std::to_string(ScannerModel::Intensity(Step)) + ",,");
    }
    EXPECT_FALSE(std::getline(Rows, Row)) << "extra row " << Row;
}

// Decodes the file in the named format and compares its size, not its pixels. Naming the format
// makes Qt read it as that format, so a PNG stored under the name of a BMP fails.
void ExpectPicture(const std::string& Path, const char* Format, int Width, int Height)
{
    QImage Image;
    ASSERT_TRUE(Image.load(QString::fromStdString(Path), Format)) << Path;
    EXPECT_EQ(Image.width(), Width);
    EXPECT_EQ(Image.height(), Height);
}

// Exports are written under a temporary name containing ".partial-" and then renamed, so such a
// name in the directory means that a run ended without tidying up.
void ExpectNoPartialFiles(const std::string& Directory)
{
    for (const std::string& Name : DirectoryEntries(Directory))
        EXPECT_EQ(Name.find(".partial-"), std::string::npos) << "left behind: " << Name;
}

// Frame numbers start at 1 and are padded to four digits: frame 1 with ".ply" gives
// "frame0001.ply". An empty suffix gives the common stem of a frame's files.
std::string FrameName(int Frame, const std::string& Suffix)
{
    char Name[32];
    snprintf(Name, sizeof Name, "frame%04d%s", Frame, Suffix.c_str());
    return Name;
}

// Starts from the cloud file and holds the exports against its point count. It needs at least one
// valid point, so a frame from the blank camera cannot be checked with it.
void ExpectFrame(const std::string& Directory, int Frame)
{
    SCOPED_TRACE("frame " + std::to_string(Frame));
    const std::string Base = Directory + "/" + FrameName(Frame, "");
    const Cloud C = ReadCloud(Base + ".cloud");
    ASSERT_GT(C.Count, 0) << "no valid cloud file";
    // What the exports hold is for their own tests; here, that they are this frame's.
    EXPECT_NE(ReadFile(Base + ".ply").find("element vertex " + std::to_string(C.Count) + "\n"), std::string::npos);
    // The PCD file keeps the full picture grid however many points are valid, while the PLY
    // heading above must give exactly the count of the cloud file.
    EXPECT_NE(ReadFile(Base + ".pcd").find("\nWIDTH 640\nHEIGHT 480\n"), std::string::npos);
    ExpectDepthPng(Base + "-depth.png", Base + ".depth");
    ExpectPicture(Base + ".bmp", "BMP", 640, 480);
    QImage View;
    EXPECT_TRUE(View.load(QString::fromStdString(Base + "-depth-view.png"), "PNG"));
}

// Each test gets its own scratch tree, range finder and configuration file. The Capture methods
// start the program with Bin as its working directory, from where it finds ../config/talvorn.conf,
// so config and bin must stay side by side. CaptureRecorded also fills Calls and Ending, which the
// durability and stop checks read afterwards.
class CaptureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Config = Work.Path() + "/config";
        Bin = Work.Path() + "/bin";
        Data = Work.Path() + "/data";
        Lidar = Work.Path() + "/lidar";
        // The data root has to exist before a capture, which reports a missing one and does not
        // make it. The lidar path is not made here: the scanner model puts its device there.
        for (const std::string& d : {Config, Bin, Data})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        ASSERT_TRUE(Scanner.Start(Lidar));
        WriteConfig("camera.xml");
    }

    // Writes the complete file, so a test calls it again to replace what SetUp wrote. An empty
    // DataRoot or LidarPath selects the fixture's own path; Xml names a file in the simulated
    // camera's directory and so decides how that camera behaves.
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
        // The faults are options of the motor harness and have to stand before the "--". What
        // follows it is the command the harness runs, with the capture's own arguments at the end.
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

    // Under the call recorder, through this binary, which writes how the capture
    // ended into Ending ("exit N" or "signal N"). Settings: VARIABLE=VALUE for it.
    CaptureRun CaptureRecorded(const std::vector<std::string>& Arguments, const std::vector<std::string>& Settings,
                               bool WithCamera = true, const std::vector<std::string>& MotorFaults = {})
    {
        // The chain is camera wrapper, motor harness, this binary, capture. This binary comes last
        // before the capture, so the recorder is loaded into the capture and not into the
        // wrappers. Without a camera the chain starts at this binary, and MotorFaults has no
        // effect.
        std::vector<std::string> Argv;
        if (WithCamera) {
            Argv = {OpenNiWrapper, MotorHarness, "--tilt-log", Work.Path() + "/tilt.log"};
            Argv.insert(Argv.end(), MotorFaults.begin(), MotorFaults.end());
            Argv.push_back("--");
        }
        Argv.insert(Argv.end(), {SelfProgram, "--run-recorded", Work.Path() + "/ending",
                                 "TALVORN_RECORD_LOG=" + Work.Path() + "/calls.log"});
        Argv.insert(Argv.end(), Settings.begin(), Settings.end());
        Argv.push_back("--");
        Argv.push_back(CaptureProgram);
        Argv.insert(Argv.end(), Arguments.begin(), Arguments.end());
        // A test may run several recorded captures. Removing the log keeps the calls of an earlier
        // run out of Calls, where they would shift the indexes and could satisfy a check for the
        // wrong run.
        unlink((Work.Path() + "/calls.log").c_str());
        const CaptureRun Run = RunCommand(Argv, Bin);
        Ending = ReadFile(Work.Path() + "/ending");
        std::istringstream Lines(ReadFile(Work.Path() + "/calls.log"));
        Calls.clear();
        for (std::string Line; std::getline(Lines, Line);)
            Calls.push_back(Line);
        return Run;
    }

    // Index of the first recorded call at or after From that starts with Prefix
    // (Whole: that is Prefix), -1 for none.
    int CallIndex(const std::string& Prefix, int From = 0, bool Whole = false) const
    {
        // A From of -1, the result of an earlier search without a hit, turns into the largest
        // size_t. The loop then does not run and the answer is -1 again, so searches can be
        // chained and checked at the end.
        for (size_t i = static_cast<size_t>(From); i < Calls.size(); i++)
            if (Calls[i].compare(0, Prefix.size(), Prefix) == 0 && (!Whole || Calls[i].size() == Prefix.size()))
                return static_cast<int>(i);
        return -1;
    }

    // The directory synced after the file's name was made and its data synced,
    // all before the program reported it.
    void ExpectNameDurable(const std::string& Directory, int Named, int Synced, int Reported) const
    {
        // The search starts after the later of the two steps, since a sync done earlier does not
        // cover the new name. With the name made at call 10 and the data synced at call 14 it
        // starts at 15. The whole line must match, because syncs of files inside the directory
        // start with the same text.
        const int NameSynced = CallIndex("fsync " + Directory, std::max(Named, Synced) + 1, true);
        EXPECT_GE(NameSynced, 0) << "directory not synced after the name was made";
        EXPECT_LT(NameSynced, Reported) << "reported before its name was durable";
        EXPECT_LT(Synced, Reported) << "reported before its data was durable";
    }

    // An export: its temporary file synced, renamed onto Path, Path's directory synced.
    void ExpectExportDurable(const std::string& Path, int Reported) const
    {
        ASSERT_GE(Reported, 0) << "not reported";
        // Path is part of the prefix, so this finds the rename of this export's own temporary
        // file, and a missing rename ends the check before Calls is indexed.
        const int Renamed = CallIndex("rename " + Path + ".partial-");
        ASSERT_GE(Renamed, 0) << ::testing::PrintToString(Calls);
        // Cuts the temporary name out of the recorded line: 7 skips "rename ", and 15 is the 9
        // characters of ".partial-" plus the 6 that follow them. If the program changes the length
        // of that ending, this number has to follow.
        const std::string Temporary = Calls[static_cast<size_t>(Renamed)].substr(7, Path.size() + 15);
        const int Synced = CallIndex("fsync " + Temporary);
        EXPECT_GE(Synced, 0) << "data not synced";
        // A rename before the sync could leave the final name on a file whose data is lost in a
        // crash, so the order counts and not just the presence of both calls.
        EXPECT_LT(Synced, Renamed) << "data synced after the rename";
        ExpectNameDurable(Path.substr(0, Path.rfind('/')), Renamed, Synced, Reported);
    }

    // Writes the text as it stands, for settings files that WriteConfig cannot produce, such as
    // one with a setting left out.
    void WriteSettings(const std::string& Text)
    {
        ASSERT_TRUE(WriteFile(Config + "/talvorn.conf", Text));
    }

    // How the last recorded capture ended and the calls it made, in order. Both are empty until
    // CaptureRecorded has run, and each further run replaces them.
    std::string Ending;
    std::vector<std::string> Calls;

    // The one run directory under the data root.
    std::string RunDirectory()
    {
        // Gives an empty string when there is no entry and also when there is more than one. Tests
        // that need the directory therefore check for "" first, and tests that make several
        // captures cannot use this.
        const std::vector<std::string> Entries = DirectoryEntries(Data);
        return Entries.size() == 1 ? Data + "/" + Entries[0] : "";
    }

    // Members are destroyed in reverse order, so the scanner model goes before the scratch
    // directory that holds its device path. Keep Work declared first.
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
    // Output is a pipe here, so it must hold no progress text; that appears on a terminal, as a
    // later test shows.
    EXPECT_EQ(Run.Output, "Files written to " + Directory + "\n" + CloseLines);
    EXPECT_TRUE(std::regex_match(Directory.substr(Data.size() + 1),
                                 std::regex("Talvorn7_[0-9]{1,2}-[0-9]{1,2}-[0-9]{4}_[0-9]{1,2}-[0-9]{1,2}-[0-9]{1,2}_capture")))
        << Directory;
    struct stat Info;
    ASSERT_EQ(stat(Directory.c_str(), &Info), 0);
    // The run directory is open to its owner alone, whereas directories the tests make themselves
    // have other modes.
    EXPECT_EQ(Info.st_mode & 0777, 0700u);

    std::vector<std::string> Expected = {"scan.csv", "scan.png"};
    for (int Frame = 1; Frame <= 2; Frame++)
        for (const char* Suffix : FrameSuffixes)
            Expected.push_back(FrameName(Frame, Suffix));
    // The listing is compared whole, in sorted order. This also catches stray entries, such as a
    // temporary file left behind.
    std::sort(Expected.begin(), Expected.end());
    EXPECT_EQ(DirectoryEntries(Directory), Expected);
    ExpectFrame(Directory, 1);
    ExpectFrame(Directory, 2);
    EXPECT_NE(ReadFile(Directory + "/frame0001.depth"), ReadFile(Directory + "/frame0002.depth")) << "same frame twice";
    ExpectScanCsv(Directory + "/scan.csv", 44, 725);
    ExpectPicture(Directory + "/scan.png", "PNG", 640, 640);

    const std::vector<std::string> Lines = Scanner.Received();
    // The scanner must have been asked for the full range in one request: 0044 and 0725 are the
    // first and last steps checked in the CSV above.
    EXPECT_NE(std::find(Lines.begin(), Lines.end(), "GD00440725FF\n"), Lines.end());
}

TEST_F(CaptureTest, ScanSettingsShapeTheCsv)
{
    // Narrows the scan to 11 steps and moves the front. Step 100 must then read (100 - 105) * 0.25
    // = -1.250000 degrees, which fails if either setting is ignored.
    const CaptureRun Run = CaptureAlone({"--no-camera", "--out", Work.Path() + "/scan-only", "--steps", "100:110",
                                         "--angle-per-step", "0.25", "--front-step", "105"});
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Errors;
    const std::string Directory = Work.Path() + "/scan-only";
    EXPECT_EQ(Run.Output, "Files written to " + Directory + "\nClose Lidar connection\n");
    EXPECT_EQ(DirectoryEntries(Directory), (std::vector<std::string>{"scan.csv", "scan.png"}));
    ExpectScanCsv(Directory + "/scan.csv", 100, 110, 0.25, 105);
    // With --out the data root stays untouched: no run directory is made there as well.
    EXPECT_EQ(DirectoryEntries(Data), std::vector<std::string>{});
}

TEST_F(CaptureTest, WithoutTheScanTheRangeFinderIsNotOpened)
{
    // The configured device does not exist, so any attempt to open it would fail the run. A clean
    // exit shows that --no-scan leaves the range finder alone.
    WriteConfig("camera.xml", "", Work.Path() + "/no-such-lidar");
    const std::string Directory = Work.Path() + "/out";
    ASSERT_EQ(mkdir(Directory.c_str(), 0755), 0); // an existing directory is used as it is
    const CaptureRun Run = Capture({"--no-scan", "--out", Directory, "--tilt", "5"});
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Errors;
    EXPECT_EQ(Run.Output, "Files written to " + Directory + "\nClose Kinect connection\n");
    ExpectFrame(Directory, 1);
    EXPECT_FALSE(Exists(Directory + "/scan.csv"));
    // The whole log is compared, so exactly one tilt command may have reached the motor: 5 degrees
    // are 10 half degrees, 0x000A.
    EXPECT_EQ(ReadFile(Work.Path() + "/tilt.log"), "0x000A\n"); // 5 degrees in half degrees
}

TEST_F(CaptureTest, ProgressOnATerminal)
{
    // On the terminal both streams arrive in Output, so the failure message prints that and not
    // Errors.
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

// GoogleTest finds this overload by the parameter's type and prints the case by its name;
// otherwise it would show the bytes of the struct.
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
    // SetUp has already written a configuration for the working camera; this one replaces it with
    // the camera the case asks for.
    WriteConfig(Case.Xml);
    if (Case.ScanRefused) {
        ScannerFaults Refusing;
        Refusing.ScanStatus = "10Q"; // laser off
        // Set before the capture starts, so the device still opens and the scan request is what
        // fails. The case then expects the scan's error and not an open error.
        Scanner.SetFaults(Refusing);
    }
    std::vector<std::string> Arguments = Case.Arguments;
    for (std::string& a : Arguments)
        if (a == "WORK")
            a = Work.Path();
    const CaptureRun Run = Capture(Arguments, Case.MotorFaults);
    EXPECT_EQ(Run.ExitStatus, Case.ExitStatus) << Run.Errors;
    EXPECT_TRUE(std::regex_search(Run.Errors, std::regex(Case.Message))) << Run.Errors;
    // A failed run must not claim success, even when some files were written before the failure.
    EXPECT_EQ(Run.Output.find("Files written to"), std::string::npos) << Run.Output;
    const std::string Directory = RunDirectory();
    // Some failures come before a run directory exists, and then there is nothing to look through.
    // Where one was made, no temporary export may be left in it.
    if (!Directory.empty())
        ExpectNoPartialFiles(Directory);
}

// A regular expression, because the scratch directory has a different path in each run.
const std::string LidarName = "[^ ]*/lidar";

// Each expected message holds the driver call, its code and the meaning in words. The parentheses
// are escaped because they are literal text in the messages. The function at the end names the
// tests, so a case's Name must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Devices, CaptureFailureTest,
    ::testing::Values(
        FailureCase{"camera_without_depth", {}, {}, "camera-no-depth.xml", ExitDevice,
                    "^talvorn-capture: camera [^ ]*/camera-no-depth.xml: Init error -3 \\(no depth generator\\)\n$",
                    false},
        FailureCase{"no_motor_device", {}, {"--no-device"}, "camera.xml", ExitDevice,
                    "^talvorn-capture: camera [^ ]*/camera.xml: Init error -6 \\(no tilt motor device \\(USB "
                    "045e:02b0\\), or it cannot be opened\\)\n$",
                    false},
        FailureCase{"tilt_fails", {"--tilt", "-10"}, {"--move-fails"}, "camera.xml", ExitDevice,
                    "^talvorn-capture: camera tilt motor: SetTiltAngle error -4 \\(the motor reports a failed move\\)\n$",
                    false},
        FailureCase{"scan_refused", {}, {}, "camera.xml", ExitDevice,
                    "^talvorn-capture: range finder " + LidarName + ": GetDistanceIntensity error -3 \\(the scan was refused \\(its status is not 00; the laser may be "
                    "off\\)\\)\n"
                    "talvorn-capture: capture stopped; the files written so far are in .*_capture\n$", true},
        FailureCase{"camera_stops", {"--frames", "2", "--no-scan"}, {}, "camera-one-frame.xml", ExitDevice,
                    "^talvorn-capture: camera: Acquire error -1 \\(no new frame from OpenNI\\)\n"
                    "talvorn-capture: capture stopped; the files written so far are in .*_capture\n$", false},
        FailureCase{"missing_config", {"--config", "WORK/none.conf"}, {}, "camera.xml", ExitConfig,
                    "^talvorn-capture: configuration file [^ ]*/none.conf: No such file or directory\n$", false},
        FailureCase{"missing_out_parent", {"--out", "WORK/a/b"}, {}, "camera.xml", ExitOutput,
                    "^talvorn-capture: output directory [^ ]*/a/b: No such file or directory\n$", false}),
    [](const ::testing::TestParamInfo<FailureCase>& Info) { return std::string(Info.param.Name); });

TEST_F(CaptureTest, OneFrameStoppedCameraKeepsTheFirstFrameWhole)
{
    // This camera delivers one frame and the capture asks for two, so the failure comes with one
    // frame finished. That frame must stay complete, and no cloud file may appear for the second.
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
    // The configuration still names the scanner's path, but nothing is there any more, which gives
    // the system's "No such file or directory".
    Scanner.Stop();
    const CaptureRun Run = CaptureAlone({"--no-camera"});
    EXPECT_EQ(Run.ExitStatus, ExitDevice);
    EXPECT_TRUE(std::regex_match(Run.Errors, std::regex("talvorn-capture: range finder " + LidarName +
                                                         ": Open error -1 \\(the device cannot be opened: No "
                                                         "such file or directory\\)\n")))
        << Run.Errors;
    // The devices are opened before the run directory is made, so a device that is absent leaves
    // the data root empty.
    EXPECT_EQ(DirectoryEntries(Data), std::vector<std::string>{}) << "a directory for nothing";
}

TEST_F(CaptureTest, MissingDataRootIsReported)
{
    // The missing part is the parent, yet the message names the full run directory the program
    // tried to make. The date and time in it vary, hence the pattern.
    WriteConfig("camera.xml", Work.Path() + "/no-root");
    const CaptureRun Run = CaptureAlone({"--no-camera"});
    EXPECT_EQ(Run.ExitStatus, ExitOutput);
    EXPECT_TRUE(std::regex_match(Run.Errors, std::regex("talvorn-capture: run directory [^ ]*/no-root/Talvorn7_[-_0-9]*"
                                                         "_capture: No such file or directory\n")))
        << Run.Errors;
}

struct ConfigCase
{
    const char* Name;
    const char* Settings; // LIDAR, DATA and XML stand for the test's own
    std::vector<std::string> Arguments;
    int ExitStatus;
    const char* Message; // after "configuration file CONFIG: "; "" for none
};

void PrintTo(const ConfigCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

class CaptureConfigTest : public CaptureTest, public ::testing::WithParamInterface<ConfigCase>
{
};

// Refused before any device opens: the range finder hears nothing, and no camera
// is there to open.
TEST_P(CaptureConfigTest, OnlyTheSettingsTheRunNeedsMustBeThere)
{
    const ConfigCase& Case = GetParam();
    std::string Settings = Case.Settings;
    for (const auto& Name : {std::make_pair("LIDAR", Lidar), std::make_pair("DATA", Data),
                             std::make_pair("XML", SimXmlDirectory + "/camera.xml")})
        for (size_t At; (At = Settings.find(Name.first)) != std::string::npos;)
            Settings.replace(At, strlen(Name.first), Name.second);
    WriteSettings(Settings);
    std::vector<std::string> Arguments = Case.Arguments;
    for (std::string& a : Arguments)
        if (a == "OUT")
            a = Work.Path() + "/out";
    const CaptureRun Run = CaptureAlone(Arguments);
    EXPECT_EQ(Run.ExitStatus, Case.ExitStatus) << Run.Errors;
    // The cases that are accepted check just the exit status. For the refused ones the message
    // must match in full, the scanner must have heard nothing and the data root must be empty.
    if (Case.ExitStatus == ExitConfig) {
        EXPECT_EQ(Run.Errors, "talvorn-capture: configuration file ../config/talvorn.conf: " +
                                  std::string(Case.Message) + "\n");
        EXPECT_EQ(Scanner.Received(), std::vector<std::string>{});
        EXPECT_EQ(DirectoryEntries(Data), std::vector<std::string>{});
    }
}

// A setting is required only by a run that uses it: --out does without Data_directory, and
// --no-camera without Kinect_config_file. A name without a value at the end of the file is refused
// even for Firmware_device, which no message here asks for.
INSTANTIATE_TEST_SUITE_P(
    Settings, CaptureConfigTest,
    ::testing::Values(
        ConfigCase{"no_data_directory", "Robot_ID 7\nLidar_device LIDAR\n", {"--no-camera"}, ExitConfig,
                   "Data_directory is missing or empty"},
        ConfigCase{"data_directory_without_value", "Robot_ID 7\nLidar_device LIDAR\nData_directory\n",
                   {"--no-camera"}, ExitConfig, "Data_directory is missing or empty"},
        ConfigCase{"no_lidar_device", "Robot_ID 7\nData_directory DATA\n", {"--no-camera"}, ExitConfig,
                   "Lidar_device is missing or empty"},
        ConfigCase{"no_camera_file", "Robot_ID 7\nData_directory DATA\nLidar_device LIDAR\n", {}, ExitConfig,
                   "Kinect_config_file is missing or empty"},
        ConfigCase{"name_without_value_elsewhere",
                   "Data_directory DATA\nLidar_device LIDAR\nKinect_config_file XML\nFirmware_device", {},
                   ExitConfig, "a setting name has no value after it"},
        ConfigCase{"out_needs_no_data_directory", "Robot_ID 7\nLidar_device LIDAR\n", {"--no-camera", "--out", "OUT"},
                   0, ""},
        ConfigCase{"scan_alone_needs_no_camera_file", "Robot_ID 7\nLidar_device LIDAR\nData_directory DATA\n",
                   {"--no-camera"}, 0, ""}),
    [](const ::testing::TestParamInfo<ConfigCase>& Info) { return std::string(Info.param.Name); });

// Started elsewhere with --config, a relative data root is still the one beside bin.
TEST_F(CaptureTest, RelativeDataRootIsTheCheckUpsWhereverItStarts)
{
    // The fixture's own data root is Work's "data", exactly where a path taken from the starting
    // directory would lead. A wrong choice would thus succeed without an error, and only the count
    // of entries in bin/data shows it.
    const std::string BesideBin = Bin + "/data";
    ASSERT_EQ(mkdir(BesideBin.c_str(), 0755), 0);
    WriteSettings("Robot_ID 7\nLidar_device " + Lidar + "\nData_directory data\n");
    const CaptureRun Run = RunCommand({CaptureProgram, "--no-camera", "--config", "config/talvorn.conf"}, Work.Path());
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Errors;
    const std::vector<std::string> Made = DirectoryEntries(BesideBin);
    ASSERT_EQ(Made.size(), 1u);
    EXPECT_EQ(Run.Output, "Files written to bin/data/" + Made[0] + "\nClose Lidar connection\n");
}

TEST_F(CaptureTest, OutIsNewAndPrivateOrEmpty)
{
    const std::string Fresh = Work.Path() + "/fresh";
    CaptureRun Run = CaptureAlone({"--no-camera", "--out", Fresh});
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Errors;
    struct stat Info;
    ASSERT_EQ(stat(Fresh.c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 0777, 0700u);

    // The first run has filled the directory and used the scanner. The number of lines heard so
    // far is kept, so that the refused run can be shown to add none.
    const size_t Heard = Scanner.Received().size();
    Run = CaptureAlone({"--no-camera", "--out", Fresh});
    EXPECT_EQ(Run.ExitStatus, ExitOutput);
    EXPECT_EQ(Run.Errors, "talvorn-capture: output directory " + Fresh +
                              ": not empty (a capture writes only into a new or empty directory)\n");
    EXPECT_EQ(Scanner.Received().size(), Heard) << "the range finder was opened";

    const std::string File = Work.Path() + "/file";
    ASSERT_TRUE(WriteFile(File, "x"));
    Run = CaptureAlone({"--no-camera", "--out", File});
    EXPECT_EQ(Run.ExitStatus, ExitOutput);
    EXPECT_EQ(Run.Errors, "talvorn-capture: output directory " + File + ": Not a directory\n");
}

// The names are made by mkdir, so the second capture of a second gets its own.
TEST_F(CaptureTest, CapturesInTheSameSecondKeepApart)
{
    // The recorder gives each of the three captures the same time, so they all ask for the same
    // directory name and the clash does not depend on how fast they run.
    const std::vector<std::string> SameSecond = {"TALVORN_RECORD_TIME=1798200000"};
    std::vector<std::string> Made;
    for (int Run = 1; Run <= 3; Run++) {
        const CaptureRun R = CaptureRecorded({"--no-camera"}, SameSecond, false);
        ASSERT_EQ(R.ExitStatus, 0) << R.Errors;
        ASSERT_EQ(R.Output.compare(0, 17, "Files written to "), 0) << R.Output;
        // "Files written to " has 17 characters; the directory is what stands between them and the
        // end of the line. RunDirectory does not help here, as the data root holds several runs.
        Made.push_back(R.Output.substr(17, R.Output.find('\n') - 17));
    }
    const std::string First = Made[0];
    ASSERT_EQ(First.substr(First.size() - 8), "_capture");
    EXPECT_EQ(Made[1], First + "_2");
    EXPECT_EQ(Made[2], First + "_3");
    for (const std::string& Directory : Made)
        EXPECT_EQ(DirectoryEntries(Directory), (std::vector<std::string>{"scan.csv", "scan.png"})) << Directory;
}

// Each file reported as written is durable first: its data synced before its
// name is put in place, the directory synced after, the new directory and its
// parent synced.
TEST_F(CaptureTest, FilesAreDurableBeforeTheyAreReported)
{
    const CaptureRun Run = CaptureRecorded({"--frames", "2"}, {});
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Errors;
    const std::string Directory = RunDirectory();
    ASSERT_NE(Directory, "");
    // The success message is the point all the other calls are measured against: whatever makes a
    // file durable must have a lower index.
    const int Reported = CallIndex("stdout Files written to " + Directory);
    ASSERT_GE(Reported, 0) << ::testing::PrintToString(Calls);
    const int Made = CallIndex("mkdir " + Directory + " made");
    ASSERT_GE(Made, 0);
    // A whole match is needed, because "fsync " with the directory's path is also the start of
    // each sync of a file inside it.
    const int DirectorySynced = CallIndex("fsync " + Directory, Made, true);
    ASSERT_GT(DirectorySynced, Made);
    EXPECT_GT(CallIndex("fsync " + Data, DirectorySynced, true), DirectorySynced) << "parent not synced after the mkdir";
    for (const std::string& Name : DirectoryEntries(Directory)) {
        SCOPED_TRACE(Name);
        const std::string Path = Directory + "/" + Name;
        // The driver's three files are made under their final names, so the order is create, sync,
        // then sync the directory. The others are exports with a rename in between.
        // "frame0001-depth.png" counts as an export, since it contains "-depth" and not ".depth".
        const bool DriverFile = Name.find(".bmp") != std::string::npos || Name.find(".depth") != std::string::npos ||
                                Name.find(".cloud") != std::string::npos;
        if (DriverFile) {
            const int Named = CallIndex("create " + Path + " excl nofollow made");
            const int Synced = CallIndex("fsync " + Path, Named);
            ASSERT_GE(Named, 0);
            // The sync is searched from the creation onwards; if there is none the index is -1 and
            // this comparison fails.
            EXPECT_LT(Named, Synced) << "the driver's file is not synced after it was made";
            ExpectNameDurable(Directory, Named, Synced, Reported);
        } else {
            ExpectExportDurable(Path, Reported);
        }
    }
}

TEST_F(CaptureTest, ConvertedFilesAreDurableBeforeTheyAreReported)
{
    const std::string Cloud = Work.Path() + "/in/x.cloud";
    ASSERT_EQ(mkdir((Work.Path() + "/in").c_str(), 0755), 0);
    // The smallest valid cloud: the 8-byte tag and a count of zero, 12 bytes in all. The zero
    // bytes are built with a count because a string literal would end at the first of them.
    ASSERT_TRUE(WriteFile(Cloud, std::string("CLOUD3D_") + std::string(4, '\0')));
    const CaptureRun Run = CaptureRecorded({"convert", Cloud}, {}, false);
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Errors;
    for (const char* Suffix : {".ply", ".pcd"}) {
        const std::string Path = Work.Path() + "/in/x" + Suffix;
        SCOPED_TRACE(Path);
        // Convert reports each output on a line of its own, so each file is measured against its
        // own line and not against one message at the end.
        ExpectExportDurable(Path, CallIndex("stdout " + Cloud + " -> " + Path));
    }
}

struct StopCase
{
    const char* Name;
    const char* StopAfter; // the file whose rename or sync brings the signal
    int Signal;
    std::vector<std::string> Arguments;
    std::vector<std::string> Left; // every file left in the run directory
    const char* Complete;          // as the message names it; null: nothing, the run directory removed
    const char* Closed;            // the devices' closing lines
};

void PrintTo(const StopCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

class CaptureStopTest : public CaptureTest, public ::testing::WithParamInterface<StopCase>
{
};

// Stopped after the file being written: only whole units stay, the devices close
// as at a normal end, and the program ends by the signal.
TEST_P(CaptureStopTest, StopsAfterTheFileAndKeepsWholeUnitsOnly)
{
    const StopCase& Case = GetParam();
    // The recorder raises the signal itself when it sees the named file, for example
    // "frame0002.ply:15" for SIGTERM. The stop then falls on the same step in each run, which a
    // signal sent from outside could not ensure.
    const CaptureRun Run = CaptureRecorded(
        Case.Arguments, {"TALVORN_RECORD_STOP=" + std::string(Case.StopAfter) + ":" + std::to_string(Case.Signal)});
    // The program must end by the signal itself, not by an exit code. RunCommand sees the status
    // of the outer process, so this is read from the file that RunRecorded wrote.
    EXPECT_EQ(Ending, "signal " + std::to_string(Case.Signal) + "\n") << Run.Errors;
    // The comparison is exact: the devices' closing lines appear as at a normal end, but no "Files
    // written to" line.
    EXPECT_EQ(Run.Output, Case.Closed);
    if (Case.Complete == nullptr) {
        EXPECT_EQ(DirectoryEntries(Data), std::vector<std::string>{}) << "the empty run directory stayed";
        EXPECT_EQ(Run.Errors, "talvorn-capture: stopped by " + std::string(strsignal(Case.Signal)) +
                                  " before the first file was written: nothing captured\n");
        return;
    }
    const std::string Directory = RunDirectory();
    ASSERT_NE(Directory, "");
    EXPECT_EQ(DirectoryEntries(Directory), Case.Left);
    EXPECT_EQ(Run.Errors, "talvorn-capture: stopped by " + std::string(strsignal(Case.Signal)) + "; complete in " +
                              Directory + ": " + Case.Complete + " (the files of the unfinished part were removed)\n");
    // Seven names or more mean that frame 1 is among those left, and its content is then checked
    // too. The scan alone leaves two.
    if (Case.Left.size() >= std::size(FrameSuffixes))
        ExpectFrame(Directory, 1);
}

// In the sorted order of the directory listing, where "-" comes before "."; the list is compared
// as it stands when no scan files are added.
const std::vector<std::string> FrameOneFiles = {"frame0001-depth-view.png", "frame0001-depth.png", "frame0001.bmp",
                                                "frame0001.cloud", "frame0001.depth", "frame0001.pcd", "frame0001.ply"};

// Names is a copy, so FrameOneFiles stays unchanged. The result is sorted again to match the
// directory listing.
std::vector<std::string> With(std::vector<std::string> Names, const std::vector<std::string>& More)
{
    Names.insert(Names.end(), More.begin(), More.end());
    std::sort(Names.begin(), Names.end());
    return Names;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CaptureStopTest,
    ::testing::Values(
        StopCase{"term_in_the_second_frame", "frame0002.ply", SIGTERM, {"--frames", "3"},
                 With(FrameOneFiles, {"scan.csv", "scan.png"}), "the scan, frame 1", CloseLines},
        StopCase{"int_at_the_first_driver_file", "frame0001.bmp", SIGINT, {"--frames", "2", "--no-scan"}, {},
                 nullptr, "Close Kinect connection\n"},
        StopCase{"int_in_the_scan", "scan.csv", SIGINT, {}, {}, nullptr, CloseLines},
        StopCase{"hup_in_the_first_frame", "frame0001.pcd", SIGHUP, {"--frames", "2"}, {"scan.csv", "scan.png"},
                 "the scan", CloseLines},
        StopCase{"hup_after_the_scan", "scan.png", SIGHUP, {"--frames", "2"}, {"scan.csv", "scan.png"}, "the scan",
                 CloseLines},
        StopCase{"term_after_the_last_file", "frame0001-depth-view.png", SIGTERM, {"--no-scan"}, FrameOneFiles, "frame 1",
                 "Close Kinect connection\n"}),
    [](const ::testing::TestParamInfo<StopCase>& Info) { return std::string(Info.param.Name); });

// Stopped while the camera starts, before any file: the camera is not moved
// after the stop, and the run directory made for nothing is gone.
TEST_F(CaptureTest, StopBeforeTheFirstFileSendsNoTiltAndLeavesNoDirectory)
{
    // The signal is tied to USB traffic and not to a file, so it arrives while the camera starts
    // and before the tilt request would be sent.
    const CaptureRun Run =
        CaptureRecorded({"--no-scan", "--tilt", "10"}, {"TALVORN_RECORD_STOP=usb:" + std::to_string(SIGTERM)});
    EXPECT_EQ(Ending, "signal " + std::to_string(SIGTERM) + "\n") << Run.Errors;
    const int Stopped = CallIndex("signal ");
    ASSERT_GE(Stopped, 0) << ::testing::PrintToString(Calls);
    // Shows that USB requests do reach the log. Without this, the missing tilt request below would
    // prove nothing.
    EXPECT_GE(CallIndex("usb 06 0000"), 0) << "the LED of the camera's start-up";
    EXPECT_EQ(CallIndex("usb 31 "), -1) << "tilted after the stop: " << ::testing::PrintToString(Calls);
    EXPECT_EQ(DirectoryEntries(Data), std::vector<std::string>{});
    EXPECT_EQ(Run.Errors, "talvorn-capture: stopped by " + std::string(strsignal(SIGTERM)) +
                              " before the first file was written: nothing captured\n");
    EXPECT_EQ(Run.Output, "Close Kinect connection\n");
}

// Stopped in the tilt wait of a motor that never settles: the wait ends on the
// stop, not after its ten thousand passes, and nothing is captured.
TEST_F(CaptureTest, StopInTheTiltWaitEndsItAtOnce)
{
    // The motor reports that it is still moving for as long as it is asked, so only the signal can
    // end the wait early.
    const CaptureRun Run = CaptureRecorded({"--no-scan", "--tilt", "10"},
                                           {"TALVORN_RECORD_STOP=usb-tilt:" + std::to_string(SIGINT)}, true,
                                           {"--endless-move"});
    EXPECT_EQ(Ending, "signal " + std::to_string(SIGINT) + "\n") << Run.Errors;
    const int Stopped = CallIndex("signal ");
    ASSERT_GE(Stopped, 0) << ::testing::PrintToString(Calls);
    int StatusReads = 0;
    // Counts the status reads after the signal, each search starting one call after the last hit,
    // until -1 ends the loop. One read may still follow the signal; a second means that the wait
    // went round again.
    for (int i = CallIndex("usb 32 ", Stopped); i >= 0; i = CallIndex("usb 32 ", i + 1))
        StatusReads++;
    EXPECT_LE(StatusReads, 1) << "the tilt wait went on after the stop";
    EXPECT_EQ(DirectoryEntries(Data), std::vector<std::string>{});
    EXPECT_EQ(Run.Errors, "talvorn-capture: stopped by " + std::string(strsignal(SIGINT)) +
                              " before the first file was written: nothing captured\n");
}

// The camera's close ends its motor device and the libusb context it made, and
// no request follows.
TEST_F(CaptureTest, CameraCloseEndsTheMotorDeviceAndLibusb)
{
    // The tilt makes sure that the motor device is really used before it is closed.
    const CaptureRun Run = CaptureRecorded({"--no-scan", "--tilt", "5"}, {});
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Errors;
    const int Closed = CallIndex("usb close");
    ASSERT_GE(Closed, 0) << ::testing::PrintToString(Calls);
    EXPECT_GT(CallIndex("usb 31 "), -1) << "no tilt request seen";
    EXPECT_GT(CallIndex("usb exit own context", Closed), Closed) << ::testing::PrintToString(Calls);
    // The next USB call of any kind after the close must be the exit itself. If a request came
    // between them, the first index would be lower than the second.
    EXPECT_EQ(CallIndex("usb ", Closed + 1), CallIndex("usb exit", Closed + 1)) << "a request after the close";
    EXPECT_EQ(CallIndex("usb close", Closed + 1), -1) << "closed twice";
}

struct PlantCase
{
    const char* Name;
    // The name at which the recorder places a link to a file outside while the capture runs.
    const char* Planted;
    std::vector<std::string> Arguments;
    bool WithCamera;
    const char* Message; // after "talvorn-capture: DIR/PLANTED: "
};

void PrintTo(const PlantCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

class CapturePlantTest : public CaptureTest, public ::testing::WithParamInterface<PlantCase>
{
};

// A link that appears in the new run directory is neither followed nor replaced.
TEST_P(CapturePlantTest, ALinkPlacedInTheRunDirectoryIsNotWrittenThrough)
{
    const PlantCase& Case = GetParam();
    const std::string Outside = Work.Path() + "/outside";
    ASSERT_TRUE(WriteFile(Outside, "keep"));
    const CaptureRun Run = CaptureRecorded(
        Case.Arguments, {"TALVORN_RECORD_PLANT=" + std::string(Case.Planted) + ":" + Outside}, Case.WithCamera);
    EXPECT_EQ(Run.ExitStatus, ExitOutput) << Run.Errors;
    const std::string Directory = RunDirectory();
    ASSERT_NE(Directory, "");
    // Only the first line is compared, so the case fixes the error itself and not what the program
    // may print after it.
    EXPECT_EQ(Run.Errors.substr(0, Run.Errors.find('\n') + 1),
              "talvorn-capture: " + Directory + "/" + Case.Planted + ": " + Case.Message + "\n");
    EXPECT_EQ(ReadFile(Outside), "keep");
    char Target[PATH_MAX] = "";
    // readlink fails with -1 on anything that is not a link, so a positive length shows that the
    // link is still in place.
    EXPECT_GT(readlink((Directory + "/" + Case.Planted).c_str(), Target, sizeof Target - 1), 0) << "link replaced";
}

// The two cases fail at different steps. The driver's file is created under its final name and
// meets the link at once; the export is written under a temporary name and meets it when it is put
// in place.
INSTANTIATE_TEST_SUITE_P(
    Links, CapturePlantTest,
    ::testing::Values(PlantCase{"driver_file", "frame0001.bmp", {"--no-scan"}, true,
                                "cannot be created: File exists (nothing written)"},
                      PlantCase{"export", "scan.csv", {"--no-camera"}, false,
                                "cannot be closed or renamed into place: File exists (nothing written)"}),
    [](const ::testing::TestParamInfo<PlantCase>& Info) { return std::string(Info.param.Name); });

// The run directory replaced by a link while the capture runs: every later
// file still goes into the directory made for the run, none through the link,
// and the capture does not call its files written there.
TEST_F(CaptureTest, ARunDirectoryReplacedByALinkIsNotWrittenThrough)
{
    const std::string Outside = Work.Path() + "/outside";
    ASSERT_EQ(mkdir(Outside.c_str(), 0755), 0);
    // When the capture reaches scan.csv, the recorder moves the run directory aside and puts a
    // link to Outside under its name. Both frames and the rest of the scan come after that.
    const CaptureRun Run = CaptureRecorded({"--frames", "2"}, {"TALVORN_RECORD_SWAP=scan.csv:" + Outside});
    EXPECT_EQ(Run.ExitStatus, ExitOutput) << Run.Errors;
    // Without the swap the data root would hold one entry, and the index 1 used below would be out
    // of range.
    ASSERT_NE(CallIndex("swapped "), -1) << ::testing::PrintToString(Calls);
    // The listing is sorted, and a name comes before the same name with ".moved" added: entry 0 is
    // the link, entry 1 the directory the capture made.
    const std::string Directory = Data + "/" + DirectoryEntries(Data)[0];
    const std::string Moved = Directory.substr(0, Directory.rfind("/") + 1) + DirectoryEntries(Data)[1];
    ASSERT_EQ(Moved.substr(Moved.size() - 6), ".moved");
    EXPECT_EQ(DirectoryEntries(Outside), std::vector<std::string>{});
    std::vector<std::string> All = {"scan.csv", "scan.png"};
    for (int Frame = 1; Frame <= 2; Frame++)
        for (const char* Suffix : FrameSuffixes)
            All.push_back(FrameName(Frame, Suffix));
    std::sort(All.begin(), All.end());
    // All 16 files must be in the moved directory, so the capture has to keep to the directory it
    // made and not look its path up again.
    EXPECT_EQ(DirectoryEntries(Moved), All);
    EXPECT_NE(Run.Errors.find("talvorn-capture: " + Directory +
                              ": replaced during the capture: the files are in the directory made for it, not there\n"),
              std::string::npos)
        << Run.Errors;
    EXPECT_EQ(Run.Output.find("Files written"), std::string::npos) << Run.Output;
}

TEST_F(CaptureTest, FrameWithoutValidPointIsWarnedOf)
{
    WriteConfig("camera-blank.xml");
    // A frame without any reading is a valid result: the run succeeds, warns once and still writes
    // the cloud file with a count of 0, not a broken file, which ReadCloud would give as -1.
    const CaptureRun Run = Capture({"--no-scan"});
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Errors;
    EXPECT_EQ(Run.Errors, "talvorn-capture: warning: frame 1 has no valid point (no depth reading); its cloud files "
                          "hold none\n");
    EXPECT_EQ(ReadCloud(RunDirectory() + "/frame0001.cloud").Count, 0);
}

// A device the user may not open: the driver's code, its meaning and the system's reason.
TEST_F(CaptureTest, DeviceRefusedByPermissionsGivesTheSystemsReason)
{
    const std::string Locked = Work.Path() + "/locked-lidar";
    const std::string Open = Work.Path() + "/open";
    ASSERT_TRUE(WriteFile(Locked, ""));
    // Mode 0 refuses the open to any user but root, so the file exists and the reason is the
    // permission, not a missing device.
    ASSERT_EQ(chmod(Locked.c_str(), 0), 0);
    ASSERT_EQ(mkdir(Open.c_str(), 0777), 0);
    // The mode given to mkdir is cut by the umask, so it is set again. The user nobody must be
    // able to create the output directory in here.
    ASSERT_EQ(chmod(Open.c_str(), 0777), 0);
    // Nobody also has to pass through the scratch directory to reach the configuration and the
    // locked file; otherwise the run would fail for another reason.
    ASSERT_EQ(chmod(Work.Path().c_str(), 0755), 0);
    WriteConfig("camera.xml", "", Locked);
    std::vector<std::string> Argv = {CaptureProgram, "--no-camera", "--out", Open + "/out"};
    if (geteuid() == 0) // root opens anything: the run goes to nobody
        Argv.insert(Argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    const CaptureRun Run = RunCommand(Argv, Bin);
    EXPECT_EQ(Run.ExitStatus, ExitDevice) << Run.Errors;
    EXPECT_EQ(Run.Errors, "talvorn-capture: range finder " + Locked +
                              ": Open error -1 (the device cannot be opened: Permission denied)\n");
}

// The free space is checked against the capture's size before any device opens.
TEST_F(CaptureTest, TooLittleRoomIsRefusedWithBothFigures)
{
    const std::string Small = Work.Path() + "/small";
    ASSERT_EQ(mkdir(Small.c_str(), 0755), 0);
    struct RoomCase
    {
        std::vector<std::string> Arguments;
        int ExitStatus;
    };
    // The volume holds 4 MiB: too little for one frame with its exports, enough for a scan alone.
    // The refused case stands first, because the scan of the other one would fill Received(),
    // which has to be empty in the check below.
    const RoomCase Cases[] = {{{"--frames", "1"}, ExitOutput}, {{"--no-camera"}, 0}};
    for (const RoomCase& Case : Cases) {
        SCOPED_TRACE(::testing::PrintToString(Case.Arguments));
        const std::string Out = Small + "/out";
        // The shell mounts a small volume over the directory and then runs its arguments. The word
        // "sh" after the script becomes $0, so "$@" starts at the capture program.
        const std::string Mount = "mount -t tmpfs -o size=4m tmpfs '" + Small + "' || exit 99; \"$@\"";
        // The mount lives in a private namespace and vanishes with the process, so each case gets
        // a fresh volume and nothing has to be unmounted.
        std::vector<std::string> Argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", Mount,
                                         "sh", CaptureProgram, "--out", Out};
        // Mounting needs root. For an ordinary user, -r makes the process root inside a user
        // namespace of its own; it is an option of unshare and so goes directly after it.
        if (geteuid() != 0)
            Argv.insert(Argv.begin() + 1, "-r");
        Argv.insert(Argv.end(), Case.Arguments.begin(), Case.Arguments.end());
        const CaptureRun Run = RunCommand(Argv, Bin);
        // Tells a system that does not allow the mount from a capture that failed.
        ASSERT_NE(Run.ExitStatus, 99) << "no tmpfs: " << Run.Errors;
        EXPECT_EQ(Run.ExitStatus, Case.ExitStatus) << Run.Errors;
        if (Case.ExitStatus == 0)
            continue;
        std::smatch Figures;
        ASSERT_TRUE(std::regex_match(Run.Errors, Figures,
                                     std::regex("talvorn-capture: output directory " + Out +
                                                ": ([0-9]+) bytes free, the capture needs up to ([0-9]+) bytes\n")))
            << Run.Errors;
        // Both figures are checked against 4 << 20 = 4194304 bytes: the free space cannot exceed
        // the volume, and the need must be larger than it.
        EXPECT_LE(std::stoull(Figures[1]), 4ull << 20);
        EXPECT_GT(std::stoull(Figures[2]), 4ull << 20);
        EXPECT_EQ(Scanner.Received(), std::vector<std::string>{}) << "a device opened first";
    }
}

// Anything but a regular file is refused at once: nobody writes to the FIFO.
TEST_F(CaptureTest, ConvertRefusesWhatIsNotARegularFile)
{
    // Three ways to hang or to read for ever: opening a FIFO without a writer blocks, a directory
    // holds no data to read, and the link leads to a device that never ends. The names carry the
    // endings of real inputs, so the refusal has to come from the kind of file.
    const std::string Fifo = Work.Path() + "/fifo.cloud", Directory = Work.Path() + "/dir.depth",
                      Device = Work.Path() + "/zero.depth";
    ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(Directory.c_str(), 0755), 0);
    ASSERT_EQ(symlink("/dev/zero", Device.c_str()), 0);
    for (const std::string& Input : {Fifo, Directory, Device}) {
        const CaptureRun Run = RunCommand({CaptureProgram, "convert", Input}, Bin);
        // RunCommand ends a program that hangs after two minutes, and this flag tells such an end
        // from a refusal.
        EXPECT_FALSE(Run.TimedOut) << Input;
        EXPECT_EQ(Run.ExitStatus, ExitInput);
        EXPECT_EQ(Run.Errors, "talvorn-capture: " + Input + ": refused: not a regular file (nothing written)\n");
    }
}

// This binary also stands between the camera's wrappers and a recorded capture:
// it preloads the call recorder and writes how the capture ended.
int RunRecorded(int argc, char** argv)
{
    // The arguments are "--run-recorded", the file for the ending, any number of VARIABLE=VALUE
    // settings, "--" and then the command. main calls this only with argv[2] present.
    const std::string Ending = argv[2];
    int i = 3;
    std::vector<std::string> Settings;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++)
        Settings.push_back(argv[i]);
    // Either there is no "--", and i has reached argc, or no command follows it.
    if (i + 1 >= argc)
        return 2;
    const pid_t Child = fork();
    if (Child == 0) {
        for (const std::string& Setting : Settings)
            putenv(strdup(Setting.c_str()));
        const char* Preload = getenv("LD_PRELOAD");
        // The recorder goes in front of any library already preloaded, which is kept because the
        // camera's wrappers may rely on it.
        setenv("LD_PRELOAD", (Recorder + (Preload != nullptr ? std::string(":") + Preload : "")).c_str(), 1);
        const char* Asan = getenv("ASAN_OPTIONS");
        // AddressSanitizer stops a program at its start when another library is loaded before its
        // own, as the preloaded recorder may be. Options already set are kept, and this one is
        // added after them.
        setenv("ASAN_OPTIONS", (std::string(Asan != nullptr ? Asan : "") + ":verify_asan_link_order=0").c_str(), 1);
        execv(argv[i + 1], argv + i + 1);
        // Reached only when the exec failed. _exit ends the child without running the exit
        // handlers and flushing the buffers it shares in copy with the parent.
        _exit(127);
    }
    int Status = 0;
    // A signal to this process can interrupt the wait; the child is then still running, so the
    // wait is repeated.
    while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
    }
    const std::string Text = WIFSIGNALED(Status) ? "signal " + std::to_string(WTERMSIG(Status))
                                                 : "exit " + std::to_string(WEXITSTATUS(Status));
    WriteFile(Ending, Text + "\n");
    // A death by signal is passed on as 128 plus its number, for example 143 for SIGTERM. The
    // outer programs see a normal exit, which is why the exact ending is also written to the file.
    return WIFSIGNALED(Status) ? 128 + WTERMSIG(Status) : WEXITSTATUS(Status);
}

} // namespace

int main(int argc, char** argv)
{
    // Has to come before GoogleTest starts: a recorded capture runs this same binary, which would
    // otherwise run the tests again instead of the capture.
    if (argc >= 3 && strcmp(argv[1], "--run-recorded") == 0)
        return RunRecorded(argc, argv);
    char Self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", Self, sizeof Self - 1);
    // readlink does not add a terminating zero, so the length is passed on. On failure the name is
    // left empty. It must be set before the tests run, since CaptureRecorded puts it into its
    // command line.
    SelfProgram.assign(Self, n > 0 ? static_cast<size_t>(n) : 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
