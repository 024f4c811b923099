// The run record of the real check-up on the simulated robot, checked against the
// console lines of the same run and read back with a real JSON parser.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "record_files.h"
#include "run_program.h"
#include "transcript.h"

using nlohmann::json;

namespace {

// Runs the check-up unattended in a temporary workspace and compares the checkup.json it leaves
// under data/ with the report lines parsed from the same run's console. ReportLines turns the
// output into messages with an error and an acknowledged flag, Printed picks a figure out of those
// messages, and ExpectReading compares it with the recorded number. Start-ups that fail are held
// against fixed steps and codes instead, and two further tests cover a missing data root and the
// history program. Run has to succeed before Output or the workspace's files are looked at.
const std::string Launcher = SIM_ROBOT_LAUNCHER;
const std::string History = TALVORN_HISTORY;
const int RunTimeOut_s = 180;
const std::string OkStatus = "\033[1;32m[OK]\033[0m";
const std::string ErrorStatus = "\033[1;31m[ERROR]\033[0m";
// Here ERROR comes without the colour codes of ErrorStatus, so no suffix test finds it and
// ReportLines compares the entire line.
const std::string HeldButtonLine = "Push-button status \t\t\t\t\t ERROR ";

// The size test comes first because Text.size() - End.size() would wrap around for a Text shorter
// than End.
bool EndsWith(const std::string& Text, const std::string& End)
{
    return Text.size() >= End.size() && Text.compare(Text.size() - End.size(), End.size(), End) == 0;
}

// A report line as the console shows it.
struct ConsoleLine
{
    std::string Message;
    bool Error;
    bool Acknowledged;
};

// The report lines of a transcript: message, tabs, status; an acknowledgement's
// prompt and erase start the line after its error line.
std::vector<ConsoleLine> ReportLines(const std::string& Output)
{
    const std::string AckPrefix = std::string(Transcript::Prompt) + "\033[K";
    std::vector<ConsoleLine> Lines;
    std::istringstream In(Output);
    std::string Line;
    while (std::getline(In, Line)) {
        if (Line.compare(0, AckPrefix.size(), AckPrefix) == 0) {
            // A prompt with no report line before it has nothing to mark, and back() on an empty
            // vector is undefined.
            if (!Lines.empty())
                Lines.back().Acknowledged = true;
            // What follows the prefix may be a report line itself, so only the prefix goes and the
            // rest runs through the status tests below.
            Line.erase(0, AckPrefix.size());
        }
        bool Error;
        if (EndsWith(Line, OkStatus)) {
            Error = false;
            Line.erase(Line.size() - OkStatus.size());
        } else if (EndsWith(Line, ErrorStatus)) {
            Error = true;
            Line.erase(Line.size() - ErrorStatus.size());
        } else if (Line == HeldButtonLine) {
            Lines.push_back({"Push-button status", true, false});
            continue;
        } else {
            // Lines without a status, such as the connection and close lines, are not report lines
            // and have no entry in the record.
            continue;
        }
        while (!Line.empty() && Line.back() == '\t')
            Line.pop_back();
        Lines.push_back({Line, Error, false});
    }
    return Lines;
}

// Format needs one %lf and a closing %n. sscanf does not count %n, so a result of 1 only says that
// the number was read; End leaves -1 only if the text after the number matched too, and it must
// equal the message length. "Batteries [Power] 18.50V" gives 18.5 with End at 24, its full size.
double Printed(const std::vector<ConsoleLine>& Lines, const char* Format)
{
    for (const ConsoleLine& L : Lines) {
        double V;
        int End = -1;
        if (sscanf(L.Message.c_str(), Format, &V, &End) == 1 && End == static_cast<int>(L.Message.size()))
            return V;
    }
    // NaN lies within no tolerance, so a line that was never printed makes ExpectReading fail
    // instead of matching by chance.
    return NAN;
}

// The value judged, of which the line shows Decimals digits.
void ExpectReading(const json& Readings, const char* Name, double Printed, int Decimals)
{
    // Stops here for a null reading, on which get<double>() would throw. ASSERT leaves only this
    // function, so the caller still checks its other readings.
    ASSERT_TRUE(Readings[Name].is_number()) << Name << ": " << Readings[Name];
    // Half a unit of the last printed digit: with 2 decimals 0.005, so a printed 18.50 accepts
    // 18.495 to 18.505; with 3 decimals 0.0005.
    EXPECT_NEAR(Readings[Name].get<double>(), Printed, 0.5 * std::pow(10.0, -Decimals)) << Name;
}

// Test names may not hold hyphens, so "low-power-battery" becomes "low_power_battery".
std::string TestName(const ::testing::TestParamInfo<const char*>& Info)
{
    std::string Name = Info.param;
    for (char& c : Name)
        if (c == '-')
            c = '_';
    return Name;
}

class RecordedScenario : public ::testing::TestWithParam<const char*>
{
protected:
    // ASSERT needs a void function and leaves only Run, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to avoid judging an empty Output. The exit status must be 0 even in
    // scenarios whose checks report errors: those show in the record's verdict, not in the exit
    // code.
    void Run(const std::string& Scenario)
    {
        ProgramRun R = RunProgram(Launcher, {"--unattended", "--scenario", Scenario, "--workspace", Workspace.Path()},
                                  Workspace.Path(), RunTimeOut_s);
        ASSERT_FALSE(R.TimedOut);
        ASSERT_EQ(R.ExitStatus, 0);
        Output = R.Output;
    }

    TempDirectory Workspace;
    std::string Output;
};

TEST_P(RecordedScenario, RecordMatchesTheConsole)
{
    ASSERT_NO_FATAL_FAILURE(Run(GetParam()));
    const std::vector<std::string> Records = Matches(Workspace.Path() + "/data/Talvorn7_*/checkup.json");
    ASSERT_EQ(Records.size(), 1u) << Output;
    EXPECT_TRUE(Matches(Workspace.Path() + "/data/*/checkup.json.*").empty()); // no temporary left
    // With exceptions off, bad JSON comes back as a discarded value, which the next line turns
    // into an ordinary test failure.
    const json R = json::parse(ReadFile(Records[0]), nullptr, false);
    ASSERT_FALSE(R.is_discarded());

    const std::vector<ConsoleLine> Console = ReportLines(Output);
    const json& Lines = R["lines"];
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(Lines.size(), Console.size());
    int Errors = 0;
    int Acknowledged = 0;
    for (size_t i = 0; i < Console.size(); i++) {
        SCOPED_TRACE(Console[i].Message);
        EXPECT_EQ(Lines[i]["message"], Console[i].Message);
        EXPECT_EQ(Lines[i]["status"], Console[i].Error ? "error" : "ok");
        EXPECT_EQ(Lines[i]["acknowledged"], Console[i].Acknowledged);
        // The simulated operator presses after 20 polls: a wait takes some time, never none.
        EXPECT_EQ(Lines[i].contains("wait_ms"), Console[i].Acknowledged);
        // Every button poll of these waits is answered.
        if (Console[i].Acknowledged)
            EXPECT_EQ(Lines[i]["failed_polls"], 0);
        else
            EXPECT_FALSE(Lines[i].contains("failed_polls"));
        Errors += Console[i].Error;
        Acknowledged += Console[i].Acknowledged;
    }
    EXPECT_EQ(R["lines_not_kept"], 0);
    // The summary is held against counts taken from the console, not against the record's own
    // lines, so a miscount in the record cannot confirm itself.
    EXPECT_EQ(R["summary"]["lines"], Console.size());
    EXPECT_EQ(R["summary"]["errors"], Errors);
    EXPECT_EQ(R["summary"]["ok"], static_cast<int>(Console.size()) - Errors);
    EXPECT_EQ(R["summary"]["acknowledged"], Acknowledged);
    EXPECT_EQ(R["summary"]["verdict"], Errors == 0 ? "pass" : "fail");
    EXPECT_EQ(R["summary"]["failed_polls"], 0);
    EXPECT_EQ(R["board_link_lost"], false);

    EXPECT_EQ(R["format"], 2);
    EXPECT_EQ(R["startup"], nullptr);
    EXPECT_EQ(R["signal"], nullptr);
    EXPECT_EQ(R["robot"], 7);
    const json& S = R["settings"];
    EXPECT_EQ(S["Robot_ID"], 7);
    EXPECT_EQ(S["Firmware_device"], Workspace.Path() + "/dev/board");
    EXPECT_EQ(S["Lidar_device"], Workspace.Path() + "/dev/lidar");
    EXPECT_EQ(S["Data_directory"], Workspace.Path() + "/data");
    EXPECT_TRUE(S["Kinect_config_file"].is_string());
    EXPECT_EQ(R["run_directory"].get<std::string>() + "/checkup.json", Records[0]);

    const json& Readings = R["readings"];
    ExpectReading(Readings, "battery_electronics_V", Printed(Console, "Batteries [electronics] %lfV%n"), 2);
    ExpectReading(Readings, "battery_power_V", Printed(Console, "Batteries [Power] %lfV%n"), 2);
    // A tilted robot changes the wording of the roll line. The comma in "Roll, value out of range"
    // stops the first format, which gives NaN, and the second format is tried.
    const double Roll = Printed(Console, "Roll %lf radians%n");
    ExpectReading(Readings, "roll_rad", std::isnan(Roll) ? Printed(Console, "Roll, value out of range %lf radians%n") : Roll,
                  3);
    ExpectReading(Readings, "pitch_rad", Printed(Console, "Pitch %lf radians%n"), 3);
}

// Scenarios that get past start-up. "button-held" yields an error without an acknowledgement, so
// the two counts are not interchangeable.
INSTANTIATE_TEST_SUITE_P(Scenarios, RecordedScenario,
                         ::testing::Values("healthy", "low-power-battery", "low-electronics-battery", "robot-tilted",
                                           "button-held", "servo-stuck", "track-stuck", "tilt-fails",
                                           "tilt-unreadable"),
                         TestName);

// A start-up that failed once the configuration was read: its error line, the
// step and its code, in a run directory the record made as the check would.
struct StartUpCase
{
    const char* Scenario;
    // Used both as the recorded step and as the message of the record's only line, and looked for
    // on the console with a tab after it.
    const char* Step;
    int Code;
};

class FailedStartUp : public ::testing::TestWithParam<StartUpCase>
{
protected:
    TempDirectory Workspace;
};

TEST_P(FailedStartUp, LeavesItsRecord)
{
    ProgramRun Run = RunProgram(Launcher,
                                {"--unattended", "--scenario", GetParam().Scenario, "--workspace", Workspace.Path()},
                                Workspace.Path(), RunTimeOut_s);
    ASSERT_FALSE(Run.TimedOut);
    // A failed start-up still ends the launcher with 0; the failure is told by the record and the
    // console.
    ASSERT_EQ(Run.ExitStatus, 0);
    const std::vector<std::string> Records = Matches(Workspace.Path() + "/data/Talvorn7_*/checkup.json");
    ASSERT_EQ(Records.size(), 1u) << Run.Output;
    EXPECT_TRUE(Matches(Workspace.Path() + "/data/*/checkup.json.*").empty());
    const std::string RunDirectory = Records[0].substr(0, Records[0].rfind('/'));
    struct stat Info;
    ASSERT_EQ(stat(RunDirectory.c_str(), &Info), 0);
    // The mask drops the file type bits and leaves the permissions, which must give access to the
    // owner alone.
    EXPECT_EQ(Info.st_mode & 0777, 0700u);

    const json R = json::parse(ReadFile(Records[0]), nullptr, false);
    ASSERT_FALSE(R.is_discarded());
    EXPECT_EQ(R["format"], 2);
    EXPECT_EQ(R["run_directory"], RunDirectory);
    // Compares whole objects, here and below, so an additional key fails the test as much as a
    // missing one.
    EXPECT_EQ(R["startup"], json({{"step", GetParam().Step}, {"code", GetParam().Code}}));
    EXPECT_EQ(R["signal"], nullptr);
    EXPECT_EQ(R["lines"], json::array({{{"message", GetParam().Step}, {"status", "error"}, {"acknowledged", false}}}));
    EXPECT_EQ(R["summary"], json({{"lines", 1}, {"ok", 0}, {"errors", 1}, {"acknowledged", 0}, {"failed_polls", 0}, {"verdict", "fail"}}));
    // No check has run, so the readings must be present as null, not absent and not 0.
    EXPECT_EQ(R["readings"], json({{"battery_electronics_V", nullptr},
                                   {"battery_power_V", nullptr},
                                   {"roll_rad", nullptr},
                                   {"pitch_rad", nullptr}}));
    // The console's last report line is that step's, as before.
    EXPECT_NE(Run.Output.find(GetParam().Step + std::string("\t")), std::string::npos) << Run.Output;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FailedStartUp,
                         ::testing::Values(StartUpCase{"board-silent", "Error while connecting to the FirmWare", -2},
                                           StartUpCase{"board-wrong-greeting", "Error while connecting to the FirmWare",
                                                       -2},
                                           StartUpCase{"lidar-absent", "Error while connecting to the Lidar", -3},
                                           StartUpCase{"laser-refuses", "Error while connecting to the Lidar", -3},
                                           StartUpCase{"camera-no-depth", "Error while connecting to the Kinect", -4},
                                           StartUpCase{"no-motor-device", "Error while connecting to the Kinect", -4}),
                         [](const ::testing::TestParamInfo<StartUpCase>& Info) {
                             // TestName expects the parameter info of a plain string, so one is
                             // built from the scenario and its index.
                             return TestName({Info.param.Scenario, Info.index});
                         });

// A data root that is not there: no record, and none made elsewhere.
TEST_F(RecordedScenario, NoRecordWithoutTheDataRoot)
{
    // A TEST_F has no parameter, so the scenario is named here and GetParam must not be called.
    ASSERT_NO_FATAL_FAILURE(Run("data-root-missing"));
    // A glob star does not cross a slash, hence one pattern for each depth.
    EXPECT_TRUE(Matches(Workspace.Path() + "/*/*/checkup.json*").empty());
    EXPECT_TRUE(Matches(Workspace.Path() + "/*/checkup.json*").empty());
}

// What the check-up wrote, the history reads back as the same run.
TEST_F(RecordedScenario, HistoryShowsTheRun)
{
    ASSERT_NO_FATAL_FAILURE(Run("low-power-battery"));
    ProgramRun H = RunProgram(History, {Workspace.Path() + "/data"}, Workspace.Path(), RunTimeOut_s);
    ASSERT_EQ(H.ExitStatus, 0) << H.Output;
    // One newline means one run listed.
    EXPECT_EQ(std::count(H.Output.begin(), H.Output.end(), '\n'), 1) << H.Output;
    // The spaces around the figures are part of the match: " errors 1 " does not accept " errors
    // 12 ".
    for (const char* Shown : {"  robot 7 ", " fail ", " errors 1 ", "  electronics 22.80V  power 18.50V  ",
                              "  failing: Batteries [Power] 18.50V\n"})
        EXPECT_NE(H.Output.find(Shown), std::string::npos) << Shown << " not in " << H.Output;
}

} // namespace
