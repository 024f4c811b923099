// The run record on its own: what it keeps, what it derives, how it is written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "CheckUp.h"
#include "RunRecord.h"
#include "run_program.h"
#include "talvorn.h"
#include "transcript.h"

using nlohmann::json;

namespace {

std::string ReadFile(const std::string& Path)
{
    std::ifstream File(Path, std::ios::binary);
    std::stringstream Content;
    Content << File.rdbuf();
    return Content.str();
}

// Everything written on one descriptor while the object lives.
class Capture
{
public:
    Capture(int Fd, const std::string& Path) : Fd(Fd), Path(Path)
    {
        fflush(nullptr);
        Saved = dup(Fd);
        const int File = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(File, Fd);
        close(File);
    }
    std::string Finish()
    {
        fflush(nullptr);
        dup2(Saved, Fd);
        close(Saved);
        Saved = -1;
        return ReadFile(Path);
    }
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

class Record : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Workspace.MakeDirectory("run");
        RunDirectory = Workspace.Path() + "/run";
        Rec.reset(new RunRecord);
        Rec->Start();
    }

    json Written()
    {
        return json::parse(ReadFile(RunDirectory + "/" + RunRecord::FileName), nullptr, false);
    }

    json WriteAndRead()
    {
        RunRecord::Note_RunDirectory(RunDirectory.c_str());
        EXPECT_EQ(Rec->Write(), 1);
        const json Result = Written();
        EXPECT_FALSE(Result.is_discarded());
        return Result;
    }

    TempDirectory Workspace;
    std::string RunDirectory;
    std::unique_ptr<RunRecord> Rec;
};

TEST_F(Record, NothingWrittenWithoutRunDirectory)
{
    RunRecord::Note_Line("Hardware intialization", false);
    EXPECT_EQ(Rec->Write(), 0);
    EXPECT_NE(access((RunDirectory + "/" + RunRecord::FileName).c_str(), F_OK), 0);
}

TEST_F(Record, LinesInOrderWithTheirAcknowledgements)
{
    RunRecord::Note_Line("Batteries [electronics] 22.80V", false);
    RunRecord::Note_Acknowledgement(); // no error line waits: belongs to nothing
    RunRecord::Note_Line("Batteries [Power] 18.50V", true);
    RunRecord::Note_Acknowledgement();
    RunRecord::Note_Line("Push-button status", false);
    RunRecord::Note_Line("Data directory creation", true); // shown, never acknowledged
    const json R = WriteAndRead();

    const json& Lines = R["lines"];
    ASSERT_EQ(Lines.size(), 4u);
    EXPECT_EQ(Lines[0], json({{"message", "Batteries [electronics] 22.80V"}, {"status", "ok"}, {"acknowledged", false}}));
    EXPECT_EQ(Lines[1]["message"], "Batteries [Power] 18.50V");
    EXPECT_EQ(Lines[1]["status"], "error");
    EXPECT_EQ(Lines[1]["acknowledged"], true);
    EXPECT_TRUE(Lines[1]["wait_ms"].is_number_unsigned());
    EXPECT_EQ(Lines[2]["acknowledged"], false);
    EXPECT_FALSE(Lines[2].contains("wait_ms"));
    EXPECT_EQ(Lines[3]["status"], "error");
    EXPECT_EQ(Lines[3]["acknowledged"], false);
    EXPECT_EQ(R["summary"], json({{"lines", 4}, {"ok", 2}, {"errors", 2}, {"acknowledged", 1}, {"verdict", "fail"}}));
    EXPECT_EQ(R["lines_not_kept"], 0);
}

TEST_F(Record, PassWhenNoLineWasAnError)
{
    RunRecord::Note_Line("Hardware intialization", false);
    RunRecord::Note_Line("Data directory creation", false);
    const json R = WriteAndRead();
    EXPECT_EQ(R["summary"]["verdict"], "pass");
    EXPECT_EQ(R["summary"]["errors"], 0);
    EXPECT_EQ(R["format"], RunRecord::FormatVersion);
}

// A motion loop that never ends its time-outs fills the table: the first lines are
// kept, the rest only counted, and the verdict still sees every one of them.
TEST_F(Record, FullTableKeepsTheFirstLinesAndCountsTheRest)
{
    for (int i = 0; i < RunRecord::MaxLines; i++)
        RunRecord::Note_Line("Servomotor (Pos=512)", false);
    RunRecord::Note_Line("Servomotor motion TimeOut", true);
    RunRecord::Note_Acknowledgement();
    RunRecord::Note_Line("Stop motors", false);
    EXPECT_EQ(Rec->Get_LineCount(), RunRecord::MaxLines);
    EXPECT_EQ(Rec->Get_LinesNotKept(), 2);
    const json R = WriteAndRead();
    EXPECT_EQ(R["lines"].size(), static_cast<size_t>(RunRecord::MaxLines));
    EXPECT_EQ(R["lines_not_kept"], 2);
    EXPECT_EQ(R["summary"]["lines"], RunRecord::MaxLines + 2);
    EXPECT_EQ(R["summary"]["errors"], 1);
    EXPECT_EQ(R["summary"]["acknowledged"], 1);
    EXPECT_EQ(R["summary"]["verdict"], "fail");
}

TEST_F(Record, LongMessageCutToTheTable)
{
    const std::string Long(300, 'x');
    RunRecord::Note_Line(Long.c_str(), false);
    const json R = WriteAndRead();
    EXPECT_EQ(R["lines"][0]["message"], Long.substr(0, RunRecord::MessageSize - 1));
}

struct ReadingCase
{
    const char* Message;
    const char* Name;
    double Value; // NaN: no reading
};

class Readings : public Record, public ::testing::WithParamInterface<ReadingCase>
{
};

TEST_P(Readings, TakenFromTheLinesAsPrinted)
{
    RunRecord::Note_Line(GetParam().Message, std::string(GetParam().Message).find("range") != std::string::npos);
    const json R = WriteAndRead();
    const json& Value = R["readings"][GetParam().Name];
    if (std::isnan(GetParam().Value)) {
        EXPECT_TRUE(Value.is_null()) << Value;
    } else {
        ASSERT_TRUE(Value.is_number()) << Value;
        EXPECT_DOUBLE_EQ(Value.get<double>(), GetParam().Value);
    }
}

const double None = NAN;

INSTANTIATE_TEST_SUITE_P(
    Texts, Readings,
    ::testing::Values(ReadingCase{"Batteries [electronics] 22.80V", "battery_electronics_V", 22.80},
                      ReadingCase{"Batteries [Power] 18.50V", "battery_power_V", 18.50},
                      ReadingCase{"Batteries [Power]  9.99V", "battery_power_V", 9.99},
                      ReadingCase{"Roll 0.012 radians", "roll_rad", 0.012},
                      ReadingCase{"Roll, value out of range 0.200 radians", "roll_rad", 0.200},
                      ReadingCase{"Pitch -0.008 radians", "pitch_rad", -0.008},
                      ReadingCase{"Pitch, value out of range -0.060 radians", "pitch_rad", -0.060},
                      ReadingCase{"Batteries voltage, error while requesting data", "battery_electronics_V", None},
                      ReadingCase{"Batteries [Power] 18.50V and more", "battery_power_V", None},
                      ReadingCase{"Roll and pitch, error while requesting data", "roll_rad", None},
                      ReadingCase{"Pitch 0.010 radian", "pitch_rad", None},
                      ReadingCase{"Batteries [electronics] 22.80V", "battery_power_V", None}));

TEST_F(Record, SettingsTimesAndRunDirectory)
{
    Workspace.WriteFile("talvorn.conf", "Robot_ID -3\nFirmware_device /dev/ttyS0\nLidar_device /dev/ttyACM0\n"
                                        "Data_directory /data/\xff\xfe\nKinect_config_file ../config/Kinect.xml\n");
    std::unique_ptr<Talvorn> Robot(new Talvorn);
    ASSERT_EQ(Robot->LoadConfigFile((Workspace.Path() + "/talvorn.conf").c_str()), 1);
    Rec->Take_Settings(Robot.get());
    const json R = WriteAndRead();

    EXPECT_EQ(R["robot"], -3);
    const json& S = R["settings"];
    EXPECT_EQ(S["Robot_ID"], -3);
    EXPECT_EQ(S["Firmware_device"], "/dev/ttyS0");
    EXPECT_EQ(S["Lidar_device"], "/dev/ttyACM0");
    EXPECT_EQ(S["Kinect_config_file"], "../config/Kinect.xml");
    // Bytes that are no UTF-8 are replaced: the record stays readable.
    EXPECT_EQ(S["Data_directory"], "/data/\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(R["run_directory"], RunDirectory);

    const std::regex Iso("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}[+-]\\d{2}:\\d{2}");
    ASSERT_TRUE(R["start"].is_string());
    ASSERT_TRUE(R["end"].is_string());
    EXPECT_TRUE(std::regex_match(R["start"].get<std::string>(), Iso)) << R["start"];
    EXPECT_TRUE(std::regex_match(R["end"].get<std::string>(), Iso)) << R["end"];
    EXPECT_LE(R["start"].get<std::string>().substr(0, 19), R["end"].get<std::string>().substr(0, 19));
}

TEST_F(Record, UtcOffsetOfTheLocalZone)
{
    setenv("TZ", "America/St_Johns", 1); // -03:30 or -02:30, never a whole hour
    tzset();
    const json R = WriteAndRead();
    unsetenv("TZ");
    tzset();
    const std::string Start = R["start"].get<std::string>();
    ASSERT_EQ(Start.size(), 25u);
    EXPECT_TRUE(Start.substr(19) == "-03:30" || Start.substr(19) == "-02:30") << Start;
}

// The file is renamed into place: when that fails nothing half-written remains,
// standard output sees nothing and standard error one line.
TEST_F(Record, FailedWriteLeavesNothingBehind)
{
    Workspace.MakeDirectory("run/checkup.json");
    Workspace.WriteFile("run/checkup.json/keep", "x");
    RunRecord::Note_Line("Hardware intialization", false);
    RunRecord::Note_RunDirectory(RunDirectory.c_str());

    Capture Out(STDOUT_FILENO, Workspace.Path() + "/stdout");
    Capture Err(STDERR_FILENO, Workspace.Path() + "/stderr");
    const char Result = Rec->Write();
    const std::string Errors = Err.Finish();
    const std::string Output = Out.Finish();

    EXPECT_EQ(Result, -3);
    EXPECT_EQ(Output, "");
    EXPECT_EQ(std::count(Errors.begin(), Errors.end(), '\n'), 1) << Errors;
    EXPECT_NE(Errors.find("checkup.json"), std::string::npos) << Errors;
    std::string Left = ReadFile(RunDirectory + "/checkup.json/keep");
    EXPECT_EQ(Left, "x");
    ProgramRun Ls = RunProgram("/bin/ls", {"-A", RunDirectory}, Workspace.Path(), 30);
    EXPECT_EQ(Ls.Output, "checkup.json\n"); // no temporary file left
}

TEST_F(Record, MissingRunDirectoryIsOneLineOnStandardError)
{
    RunRecord::Note_RunDirectory((Workspace.Path() + "/gone").c_str());
    Capture Err(STDERR_FILENO, Workspace.Path() + "/stderr");
    EXPECT_EQ(Rec->Write(), -1);
    const std::string Errors = Err.Finish();
    EXPECT_EQ(std::count(Errors.begin(), Errors.end(), '\n'), 1) << Errors;
}

// The check-up's own report operations feed the record; its console bytes stay the same.
TEST_F(Record, ReportLinesOfTheCheckUpAreNoted)
{
    CheckUp Verif;
    Capture Out(STDOUT_FILENO, Workspace.Path() + "/stdout");
    Verif.DisplaySuccessMessage("Hardware intialization");
    Verif.DisplayErrorMessage("Error while connecting to the Lidar");
    const std::string Output = Out.Finish();
    EXPECT_EQ(Output,
              Transcript().Ok("Hardware intialization").Error("Error while connecting to the Lidar").Bytes());
    const json R = WriteAndRead();
    ASSERT_EQ(R["lines"].size(), 2u);
    EXPECT_EQ(R["lines"][1]["message"], "Error while connecting to the Lidar");
    EXPECT_EQ(R["lines"][1]["status"], "error");
}

// Only the record started last hears the check-up, and none once it is gone.
TEST_F(Record, NotesGoToTheRecordStartedLast)
{
    {
        RunRecord Other;
        Other.Start();
        RunRecord::Note_Line("Stop motors", false);
        EXPECT_EQ(Other.Get_LineCount(), 1);
    }
    RunRecord::Note_Line("Stop motors", false);
    EXPECT_EQ(Rec->Get_LineCount(), 0);
}

} // namespace
