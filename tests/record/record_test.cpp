// The run record on its own: what it keeps, what it derives, how it is written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CheckUp.h"
#include "RunDirectoryName.h"
#include "RunRecord.h"
#include "call_log.h"
#include "platform_fakes.h"
#include "record_files.h"
#include "run_program.h"
#include "talvorn.h"

using nlohmann::json;

namespace {

// Everything written on one descriptor while the object lives.
class Capture
{
public:
    Capture(int Fd, const std::string& Path) : Fd(Fd), Path(Path)
    {
        // Text still buffered from before goes to the old target; without this flush it would turn
        // up in the file.
        fflush(nullptr);
        // Saved keeps the old target open under another number, since dup2() below closes what Fd
        // stood for.
        Saved = dup(Fd);
        const int File = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(File, Fd);
        close(File);
    }
    // Ends the capture and returns its text. It is called at most once by a test; the destructor
    // covers the case where it was not called.
    std::string Finish()
    {
        // Flushed while Fd still leads to the file: after the next line, buffered text would go to
        // the real stream and be missing from the result.
        fflush(nullptr);
        dup2(Saved, Fd);
        close(Saved);
        // Marks the capture as ended, so that the destructor does not restore a closed descriptor.
        Saved = -1;
        return ReadFile(Path);
    }
    // A failed ASSERT returns early from the test; the descriptor is put back here all the same.
    ~Capture()
    {
        if (Saved >= 0)
            Finish();
    }

private:
    int Fd;
    std::string Path;
    int Saved = -1;
};

// yyyy-mm-ddThh:mm:ss, then the UTC offset +hh:mm or -hh:mm.
bool IsIsoTime(const std::string& Text)
{
    const std::string Shape = "0000-00-00T00:00:00+00:00"; // 0 any digit, + either sign
    if (Text.size() != Shape.size())
        return false;
    for (size_t i = 0; i < Shape.size(); i++) {
        // Digits match by class, either sign matches '+', and the rest must be equal:
        // "2012-07-05T09:03:20-03:30" fits, with its date dashes matched literally. Only the shape
        // is judged, not the range of a month or an hour.
        const bool Fits = Shape[i] == '0'   ? isdigit(static_cast<unsigned char>(Text[i])) != 0
                          : Shape[i] == '+' ? Text[i] == '+' || Text[i] == '-'
                                            : Text[i] == Shape[i];
        if (!Fits)
            return false;
    }
    return true;
}

// Counts line ends, so empty text gives 0 and a last line without its newline is not counted.
int LineCount(const std::string& Text)
{
    return static_cast<int>(std::count(Text.begin(), Text.end(), '\n'));
}

// Gives each test a workspace with a data root and a run directory in it, and a record already
// started. A test adds its lines, then calls Configure() and Write(), or WriteAndRead() for both.
class Record : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fakes::Reset();
        char Real[PATH_MAX];
        // Links in the workspace path are resolved because the call log reads descriptor paths
        // from /proc, which come back resolved; the expected paths could not be compared with them
        // otherwise.
        ASSERT_NE(realpath(Workspace.Path().c_str(), Real), nullptr);
        Root = std::string(Real) + "/data";
        Workspace.MakeDirectory("data");
        Workspace.MakeDirectory("data/run");
        RunDirectory = Root + "/run";
        Rec.reset(new RunRecord);
        Rec->Start();
    }

    // A test may fix fakes::TheClock, so the fakes are reset on the way out as well as on the way
    // in.
    void TearDown() override { fakes::Reset(); }

    // The settings of a robot whose data root is Data_directory.
    void Configure(const std::string& Data_directory, int Robot_ID = 7)
    {
        // Goes through a real configuration file, so the settings reach the record by way of
        // LoadConfigFile(). Robot is destroyed on return, before any test calls Write().
        Workspace.WriteFile("talvorn.conf", "Robot_ID " + std::to_string(Robot_ID) +
                                                "\nFirmware_device /dev/ttyS0\nLidar_device /dev/ttyACM0\n"
                                                "Data_directory " +
                                                Data_directory + "\nKinect_config_file ../config/Kinect.xml\n");
        std::unique_ptr<Talvorn> Robot(new Talvorn);
        // A failed ASSERT leaves this helper only; the test that called it goes on.
        ASSERT_EQ(Robot->LoadConfigFile((Workspace.Path() + "/talvorn.conf").c_str()), 1);
        Rec->Take_Settings(Robot.get());
    }

    json Read(const std::string& Directory)
    {
        // The last argument turns exceptions off: text that is not JSON gives a discarded value,
        // which callers check with is_discarded() or is_object().
        return json::parse(ReadFile(Directory + "/" + RecordFormat::FileName), nullptr, false);
    }

    // Written into the run directory the check-up made.
    json WriteAndRead()
    {
        // The settings come first because Write() does nothing without a configuration. Setting
        // the run directory keeps the record from making one of its own.
        Configure(Root);
        Rec->Set_RunDirectory(RunDirectory.c_str());
        EXPECT_EQ(Rec->Write(), 1);
        const json Result = Read(RunDirectory);
        EXPECT_FALSE(Result.is_discarded());
        return Result;
    }

    TempDirectory Workspace;
    // The resolved path of the workspace's data directory, used as the data root and as the start
    // of the expected paths.
    std::string Root;
    std::string RunDirectory;
    std::unique_ptr<RunRecord> Rec;
};

TEST_F(Record, LinesInOrderWithTheirAcknowledgements)
{
    Rec->Add_Line("Batteries [electronics] 22.80V", false);
    Rec->Acknowledge(); // no error line waits: belongs to nothing
    Rec->Add_Line("Batteries [Power] 18.50V", true);
    Rec->Acknowledge();
    Rec->Add_Line("Push-button status", false);
    Rec->Add_Line("Data directory creation", true); // shown, never acknowledged
    const json R = WriteAndRead();

    const json& Lines = R["lines"];
    ASSERT_EQ(Lines.size(), 4u);
    // The whole object is compared, which also proves that a line without an error carries no
    // wait_ms.
    EXPECT_EQ(Lines[0], json({{"message", "Batteries [electronics] 22.80V"}, {"status", "ok"}, {"acknowledged", false}}));
    EXPECT_EQ(Lines[1]["message"], "Batteries [Power] 18.50V");
    EXPECT_EQ(Lines[1]["status"], "error");
    EXPECT_EQ(Lines[1]["acknowledged"], true);
    // The wait depends on the speed of the run, so its type is checked and not its value.
    EXPECT_TRUE(Lines[1]["wait_ms"].is_number_unsigned());
    EXPECT_EQ(Lines[2]["acknowledged"], false);
    EXPECT_FALSE(Lines[2].contains("wait_ms"));
    EXPECT_EQ(Lines[3]["status"], "error");
    EXPECT_EQ(Lines[3]["acknowledged"], false);
    // Two of the four lines are errors and one of those was acknowledged. The Acknowledge() after
    // the first line counts nowhere, or the number would be 2.
    EXPECT_EQ(R["summary"], json({{"lines", 4}, {"ok", 2}, {"errors", 2}, {"acknowledged", 1}, {"verdict", "fail"}}));
    EXPECT_EQ(R["lines_not_kept"], 0);
}

// How a run ended, and what the record says of it.
struct EndCase
{
    const char* Name;
    std::function<void(RunRecord&)> Run;
    const char* Verdict;
    // A nullptr in the table becomes a JSON null, which is what the record is to hold when
    // start-up did not fail; Signal works the same way.
    json Startup;
    json Signal;
};

class Ends : public Record, public ::testing::WithParamInterface<EndCase>
{
};

// Run adds its lines first and WriteAndRead() configures afterwards, so the verdict does not
// depend on the settings being there when a line is added.
TEST_P(Ends, GiveTheVerdict)
{
    GetParam().Run(*Rec);
    const json R = WriteAndRead();
    EXPECT_EQ(R["summary"]["verdict"], GetParam().Verdict);
    EXPECT_EQ(R["startup"], GetParam().Startup);
    EXPECT_EQ(R["signal"], GetParam().Signal);
}

// The cases set the order of precedence: a signal gives "aborted" even after an error line, an
// error gives "fail", and "pass" is left for a run with neither.
INSTANTIATE_TEST_SUITE_P(
    Runs, Ends,
    ::testing::Values(EndCase{"AllLinesOk",
                              [](RunRecord& R) {
                                  R.Add_Line("Hardware intialization", false);
                                  R.Add_Line("Data directory creation", false);
                              },
                              "pass", nullptr, nullptr},
                      EndCase{"ErrorLine",
                              [](RunRecord& R) {
                                  R.Add_Line("Hardware intialization", false);
                                  R.Add_Line("Stop motors", true);
                              },
                              "fail", nullptr, nullptr},
                      EndCase{"StartUpFailed",
                              [](RunRecord& R) {
                                  R.Add_Line("Error while connecting to the Lidar", true);
                                  R.Set_StartupFailure("Error while connecting to the Lidar", -3);
                              },
                              "fail", {{"step", "Error while connecting to the Lidar"}, {"code", -3}}, nullptr},
                      EndCase{"Signal",
                              [](RunRecord& R) {
                                  R.Add_Line("Hardware intialization", false);
                                  R.Set_Signal("SIGTERM");
                              },
                              "aborted", nullptr, "SIGTERM"},
                      EndCase{"SignalAfterAnError",
                              [](RunRecord& R) {
                                  R.Add_Line("Batteries [Power] 18.50V", true);
                                  R.Set_Signal("SIGINT");
                              },
                              "aborted", nullptr, "SIGINT"}),
    [](const ::testing::TestParamInfo<EndCase>& Info) { return std::string(Info.param.Name); });

// A motion loop that never ends its time-outs fills the table: the first lines are
// kept, the rest only counted, and the verdict still sees every one of them.
TEST_F(Record, FullTableKeepsTheFirstLinesAndCountsTheRest)
{
    // Fills the table exactly, so the two lines that follow are the first with no room.
    for (int i = 0; i < RecordFormat::MaxLines; i++)
        Rec->Add_Line("Servomotor (Pos=512)", false);
    Rec->Add_Line("Servomotor motion TimeOut", true);
    // The error line it answers is not in the table, yet the acknowledgement must still be
    // counted.
    Rec->Acknowledge();
    Rec->Add_Line("Stop motors", false);
    EXPECT_EQ(Rec->Get_LineCount(), RecordFormat::MaxLines);
    EXPECT_EQ(Rec->Get_LinesNotKept(), 2);
    const json R = WriteAndRead();
    EXPECT_EQ(R["lines"].size(), static_cast<size_t>(RecordFormat::MaxLines));
    EXPECT_EQ(R["lines_not_kept"], 2);
    // The summary counts lines that were added, not lines that were kept: MaxLines in the table
    // plus the two outside it, one of them the error that decides the verdict.
    EXPECT_EQ(R["summary"]["lines"], RecordFormat::MaxLines + 2);
    EXPECT_EQ(R["summary"]["errors"], 1);
    EXPECT_EQ(R["summary"]["acknowledged"], 1);
    EXPECT_EQ(R["summary"]["verdict"], "fail");
}

TEST_F(Record, LongMessageCutToTheTable)
{
    // Must stay longer than MessageSize - 1, or substr() below would return the whole text and the
    // test would pass without a cut.
    const std::string Long(300, 'x');
    Rec->Add_Line(Long.c_str(), false);
    const json R = WriteAndRead();
    // One place of the table entry is left for the terminator.
    EXPECT_EQ(R["lines"][0]["message"], Long.substr(0, RecordFormat::MessageSize - 1));
}

TEST_F(Record, ReadingsMeasuredNotANumberOrNot)
{
    Rec->Set_Reading(RunRecord::BatteryPower_V, 18.5);
    Rec->Set_Reading(RunRecord::Roll_rad, NAN);
    Rec->Set_Reading(RunRecord::Pitch_rad, -0.008);
    const json R = WriteAndRead();
    // A reading that was never set is null, while one that was measured but is not a number is the
    // text "nan", since JSON has no such number. The two must stay apart.
    EXPECT_EQ(R["readings"], json({{"battery_electronics_V", nullptr},
                                   {"battery_power_V", 18.5},
                                   {"roll_rad", "nan"},
                                   {"pitch_rad", -0.008}}));
}

// Each reading is written as the shortest text that reads back to it: a float
// reading as the float's, any other number as its own.
TEST_F(Record, ReadingsAsTheirShortestText)
{
    const struct
    {
        // A float case is widened to double here: 0.2f arrives as about 0.200000003 and must still
        // be written as 0.2. 22.8 is no exact float value, so it is written as the double it is.
        double Value;
        const char* Text;
        bool IsFloat;
    } Cases[] = {
        {0.2f, "0.2", true},           {-0.008f, "-0.008", true}, {3.14159265f, "3.1415927", true},
        {1e-7f, "1e-07", true},        {18.5, "18.5", true},      {0.0f, "0.0", true},
        {22.8, "22.8", false},         {0.1 + 0.2, "0.30000000000000004", false},
        {1.0 / 3, "0.3333333333333333", false},
    };
    Configure(Root);
    Rec->Set_RunDirectory(RunDirectory.c_str());
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        // The same record is written again for each case, so each Write() must replace the file of
        // the one before.
        Rec->Set_Reading(RunRecord::Roll_rad, Case.Value);
        ASSERT_EQ(Rec->Write(), 1);
        // The raw text is searched because parsing would turn the number back into a value and
        // lose its spelling.
        const std::string Text = ReadFile(RunDirectory + "/" + RecordFormat::FileName);
        const std::string Key = std::string("\"") + RecordFormat::KeyRoll + "\": ";
        const size_t At = Text.find(Key);
        ASSERT_NE(At, std::string::npos);
        const size_t Start = At + Key.size();
        // The number ends at the first comma, newline or closing brace, whichever follows it in
        // the file.
        const std::string Written = Text.substr(Start, Text.find_first_of(",\n}", Start) - Start);
        EXPECT_EQ(Written, Case.Text);
        // Read back at the precision the value came from; strtod() on "0.2" would not give the
        // widened 0.2f.
        if (Case.IsFloat)
            EXPECT_EQ(strtof(Written.c_str(), nullptr), static_cast<float>(Case.Value));
        else
            EXPECT_EQ(strtod(Written.c_str(), nullptr), Case.Value);
    }
}

TEST_F(Record, SettingsTimesVersionsAndRunDirectory)
{
    // This data root is only a setting to be written down, with two bytes that are not UTF-8; the
    // record itself goes to RunDirectory.
    Configure("/data/\xff\xfe", -3);
    Rec->Set_RunDirectory(RunDirectory.c_str());
    ASSERT_EQ(Rec->Write(), 1);
    const json R = Read(RunDirectory);

    EXPECT_EQ(R["format"], 2);
    EXPECT_EQ(R["software_version"], ROBOT_CHECKUP_VERSION);
    EXPECT_EQ(R["robot"], -3);
    const json& S = R["settings"];
    EXPECT_EQ(S["Robot_ID"], -3);
    EXPECT_EQ(S["Firmware_device"], "/dev/ttyS0");
    EXPECT_EQ(S["Lidar_device"], "/dev/ttyACM0");
    EXPECT_EQ(S["Kinect_config_file"], "../config/Kinect.xml");
    // Bytes that are no UTF-8 are replaced: the record stays readable.
    EXPECT_EQ(S["Data_directory"], "/data/\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(R["run_directory"], RunDirectory);

    ASSERT_TRUE(R["start"].is_string());
    ASSERT_TRUE(R["end"].is_string());
    EXPECT_TRUE(IsIsoTime(R["start"].get<std::string>())) << R["start"];
    EXPECT_TRUE(IsIsoTime(R["end"].get<std::string>())) << R["end"];
    // The first 19 characters are the date and time without the offset. Their fields have fixed
    // widths, largest unit first, so text order is time order; equal texts are allowed for a run
    // within one second.
    EXPECT_LE(R["start"].get<std::string>().substr(0, 19), R["end"].get<std::string>().substr(0, 19));
}

TEST_F(Record, UtcOffsetOfTheLocalZone)
{
    // Start() has already run in SetUp, so the offset expected of "start" is that of the zone in
    // force when the record is written.
    setenv("TZ", "America/St_Johns", 1); // -03:30 or -02:30, never a whole hour
    tzset();
    const json R = WriteAndRead();
    // The zone belongs to the whole process, so it is put away before the checks that could leave
    // the test early.
    unsetenv("TZ");
    tzset();
    const std::string Start = R["start"].get<std::string>();
    // Guards the substr(19) calls below, which need the full length: 19 characters of time and 6
    // of offset.
    ASSERT_EQ(Start.size(), 25u);
    EXPECT_TRUE(Start.substr(19) == "-03:30" || Start.substr(19) == "-02:30") << Start;
}

// The configuration was never read: no data root, nothing to write, nothing said.
TEST_F(Record, NothingWithoutTheConfiguration)
{
    Rec->Add_Line("Error while loading config file", true);
    // The capture file lies in the workspace, outside the data root, so it does not appear in the
    // listing below.
    Capture Err(STDERR_FILENO, Workspace.Path() + "/stderr");
    EXPECT_EQ(Rec->Write(), 0);
    EXPECT_EQ(Err.Finish(), "");
    // The -A option lists hidden names too, so the "run" directory from SetUp must be all there
    // is.
    ProgramRun Ls = RunProgram("/bin/ls", {"-A", Root}, Workspace.Path(), 30);
    EXPECT_EQ(Ls.Output, "run\n");
}

// Where the check-up made no run directory, the record makes it: the check's
// name at the time it is made, the check's mode, and durable at once.
TEST_F(Record, MakesTheRunDirectoryTheCheckDidNotMake)
{
    setenv("TZ", "UTC", 1);
    tzset();
    fakes::TheClock.Fixed = true;
    fakes::TheClock.Now = 1341479000; // 2012-07-05 09:03:20 UTC
    // With no mask, the mode found below is the one that was asked for. A mask of 077 would make
    // even a request for 0777 look like 0700.
    const mode_t Mask = umask(0);
    Configure(Root, -3);
    Rec->Add_Line("Error while connecting to the Lidar", true);
    // The log is open around Write() alone, so that calls made while preparing or checking are not
    // counted.
    calls::Open();
    const char Written = Rec->Write();
    const std::vector<std::string> Calls = calls::Close();
    umask(Mask);
    unsetenv("TZ");
    tzset();

    ASSERT_EQ(Written, 1);
    // After the robot's number, -3, come day, month and year, then hour, minute and second, none
    // padded with zeros: 09:03:20 becomes 9-3-20.
    const std::string Made = Root + "/Talvorn-3_5-7-2012_9-3-20";
    EXPECT_EQ(Rec->Get_RunDirectory(), Made);
    struct stat Info;
    ASSERT_EQ(stat(Made.c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 07777, 0700u);
    const json R = Read(Made);
    ASSERT_FALSE(R.is_discarded());
    EXPECT_EQ(R["run_directory"], Made);

    const std::string Record = Made + "/" + RecordFormat::FileName;
    // An ASSERT, because the lines below index the six entries.
    ASSERT_EQ(Calls.size(), 6u) << ::testing::PrintToString(Calls);
    EXPECT_EQ(Calls[0], "mkdir " + Made);
    EXPECT_EQ(Calls[1], "fsync " + Made);
    // The new directory's name is an entry of the data root, so the root has to be synced for that
    // name to last.
    EXPECT_EQ(Calls[2], "fsync " + Root);
    // The temporary file, synced, then renamed onto the record.
    const std::string Temporary = Calls[3].substr(std::string("fsync ").size());
    // The rest of the temporary name is left open. It must begin with the record's path and a dot,
    // which also puts it in the same directory, as a rename in one step needs.
    EXPECT_EQ(Temporary.compare(0, Record.size() + 1, Record + "."), 0) << Calls[3];
    EXPECT_EQ(Calls[4], "rename " + Temporary + " " + Record);
    // The rename changes the directory, which was last synced before the record was in it, so it
    // is synced again.
    EXPECT_EQ(Calls[5], "fsync " + Made);
}

// Made by the check-up with a plain mkdir, the run directory lasts once the
// record is in it and the data root is synced, both at the end.
TEST_F(Record, RunDirectoryOfTheCheckMadeDurableAtTheEnd)
{
    Configure(Root);
    Rec->Set_RunDirectory(RunDirectory.c_str());
    calls::Open();
    ASSERT_EQ(Rec->Write(), 1);
    const std::vector<std::string> Calls = calls::Close();

    const std::string Record = RunDirectory + "/" + RecordFormat::FileName;
    // No mkdir is expected here, and neither directory is synced until the record is in place.
    ASSERT_EQ(Calls.size(), 4u) << ::testing::PrintToString(Calls);
    const std::string Temporary = Calls[0].substr(std::string("fsync ").size());
    EXPECT_EQ(Temporary.compare(0, Record.size() + 1, Record + "."), 0) << Calls[0];
    EXPECT_EQ(Calls[1], "rename " + Temporary + " " + Record);
    EXPECT_EQ(Calls[2], "fsync " + RunDirectory);
    EXPECT_EQ(Calls[3], "fsync " + Root);
}

// A data root that is missing, or a run directory name that does not fit: one line
// on standard error, nothing on standard output, nothing made.
struct UnwritableCase
{
    const char* Name;
    // A function, because the root is not known until SetUp has made the workspace, long after the
    // table is built.
    std::function<std::string(const std::string& Root)> DataRoot;
    int OtherRuns; // records already under the data root
};

class Unwritable : public Record, public ::testing::WithParamInterface<UnwritableCase>
{
};

TEST_P(Unwritable, IsOneLineOnStandardError)
{
    fakes::TheClock.Fixed = true;
    fakes::TheClock.Now = 1341479000;
    const std::string DataRoot = GetParam().DataRoot(Root);
    Configure(DataRoot);
    Rec->Add_Line("Error while connecting to the Lidar", true);
    Capture Out(STDOUT_FILENO, Workspace.Path() + "/stdout");
    Capture Err(STDERR_FILENO, Workspace.Path() + "/stderr");
    EXPECT_EQ(Rec->Write(), -1);
    const std::string Errors = Err.Finish();
    EXPECT_EQ(Out.Finish(), "");
    EXPECT_EQ(LineCount(Errors), 1) << Errors;
    // 24 is the length of the expected beginning; the reason that follows the bracket is left
    // open.
    EXPECT_EQ(Errors.compare(0, 24, "Run record not written ("), 0) << Errors;
    EXPECT_NE(access((Root + "/gone").c_str(), F_OK), 0);
    // The other run's record stays as it was.
    ProgramRun Find = RunProgram("/usr/bin/find", {Root, "-name", std::string(RecordFormat::FileName) + "*"},
                                 Workspace.Path(), 30);
    const std::string Other = Find.Output.empty() ? "" : Find.Output.substr(0, Find.Output.size() - 1);
    EXPECT_EQ(LineCount(Find.Output), GetParam().OtherRuns) << Find.Output;
    if (GetParam().OtherRuns == 1) {
        EXPECT_EQ(ReadFile(Other), "{}");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roots, Unwritable,
    ::testing::Values(UnwritableCase{"Missing", [](const std::string& Root) { return Root + "/gone"; }, 0},
                      UnwritableCase{"NameTooLong",
                                     // as long as a setting holds: the run directory's name cannot follow
                                     [](const std::string& Root) {
                                         // The path comes to TextSize - 1 characters, the most
                                         // that fits with a terminator. If TextSize were 256 and
                                         // Root 40 long, 214 letters would give 40 + 1 + 214 =
                                         // 255.
                                         return Root + "/" + std::string(RunRecord::TextSize - 2 - Root.size(), 'n');
                                     },
                                     0}),
    [](const ::testing::TestParamInfo<UnwritableCase>& Info) { return std::string(Info.param.Name); });

// Another run of the same robot in the same second already has the name: this
// run's record gets a directory of its own beside it, the other one untouched.
TEST_F(Record, SameSecondRunGetsADirectoryOfItsOwn)
{
    fakes::TheClock.Fixed = true;
    fakes::TheClock.Now = 1341479000;
    char Name[256];
    struct tm Local;
    localtime_r(&fakes::TheClock.Now, &Local);
    // Uses the same function, robot number 7 from Configure()'s default and the fixed second, so
    // the name is the one this run would choose first.
    RunDirectoryName::Format(Name, sizeof Name, Root.c_str(), 7, &Local);
    ASSERT_EQ(mkdir(Name, 0700), 0);
    std::ofstream(std::string(Name) + "/" + RecordFormat::FileName) << "{}";
    // The second choice is taken as well, though it is empty: the search must go on to _3 and not
    // settle for a directory that already exists.
    ASSERT_EQ(mkdir((std::string(Name) + "_2").c_str(), 0700), 0);

    Configure(Root);
    Rec->Add_Line("Error while connecting to the Lidar", true);
    EXPECT_EQ(Rec->Write(), 1);
    EXPECT_EQ(ReadFile(std::string(Name) + "/" + RecordFormat::FileName), "{}");
    const json Written = json::parse(ReadFile(std::string(Name) + "_3/" + RecordFormat::FileName), nullptr, false);
    ASSERT_TRUE(Written.is_object());
    // The record must name the directory it was really put in, not the first choice.
    EXPECT_EQ(Written[RecordFormat::KeyRunDirectory], std::string(Name) + "_3");
    struct stat Info;
    ASSERT_EQ(stat((std::string(Name) + "_3").c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 07777, 0700u);
}

// The file is renamed into place: when that fails nothing half-written remains,
// standard output sees nothing and standard error one line.
TEST_F(Record, FailedWriteLeavesNothingBehind)
{
    // A directory stands where the record should go, and a file cannot be renamed onto a
    // directory. The failure thus comes at the last step, when the temporary file has already been
    // written.
    Workspace.MakeDirectory("data/run/checkup.json");
    Workspace.WriteFile("data/run/checkup.json/keep", "x");
    Configure(Root);
    Rec->Add_Line("Hardware intialization", false);
    Rec->Set_RunDirectory(RunDirectory.c_str());

    Capture Out(STDOUT_FILENO, Workspace.Path() + "/stdout");
    Capture Err(STDERR_FILENO, Workspace.Path() + "/stderr");
    // Kept and checked after both captures end, since a failure message printed by the test
    // library would itself land in the captured output.
    const char Result = Rec->Write();
    const std::string Errors = Err.Finish();
    const std::string Output = Out.Finish();

    // Tells a failed file from a failed directory, which gives -1; 0 stands for no configuration
    // and 1 for a record written.
    EXPECT_EQ(Result, -2);
    EXPECT_EQ(Output, "");
    EXPECT_EQ(LineCount(Errors), 1) << Errors;
    EXPECT_NE(Errors.find("checkup.json"), std::string::npos) << Errors;
    EXPECT_EQ(ReadFile(RunDirectory + "/checkup.json/keep"), "x");
    ProgramRun Ls = RunProgram("/bin/ls", {"-A", RunDirectory}, Workspace.Path(), 30);
    EXPECT_EQ(Ls.Output, "checkup.json\n"); // no temporary file left
}

} // namespace
