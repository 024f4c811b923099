// A wall clock stepped by an hour, as NTP steps it on a robot with no
// real-time clock, during a board connection and during scans: no result moves.

#include "BoardModel.h"
#include "ProgramRunner.h"
#include "ScannerModel.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <time.h>
#include <vector>

namespace {

const long long Hour_s = 3600;
const int ProbeTimeOut_ms = 60000;

struct Step
{
    const char* Name;
    long long Step_s;
};

std::ostream& operator<<(std::ostream& Out, const Step& S)
{
    return Out << S.Name;
}

const Step Steps[] = {{"None", 0}, {"HourBack", -Hour_s}, {"HourAhead", Hour_s}};

// The step's settings, for a program that preloads the library.
std::vector<std::pair<std::string, std::string>> StepSettings(long long Step_s, long long After_ms, long long AfterCalls)
{
    const char* Sanitizer = std::getenv("ASAN_OPTIONS");
    return {
        {"TALVORN_CLOCK_STEP_S", std::to_string(Step_s)},
        {"TALVORN_CLOCK_STEP_AFTER_MS", std::to_string(After_ms)},
        {"TALVORN_CLOCK_STEP_AFTER_CALLS", std::to_string(AfterCalls)},
        // A sanitized program has its run-time after the preloaded library.
        {"ASAN_OPTIONS", std::string(Sanitizer ? Sanitizer : "") + ":verify_asan_link_order=0"},
    };
}

TestHarness::ProgramResult RunProbe(const std::vector<std::string>& Arguments, long long Step_s, long long After_ms,
                                    long long AfterCalls = 0)
{
    TestHarness::ProgramLaunch Launch;
    Launch.Argv = {CLOCK_STEP_PROBE};
    Launch.Argv.insert(Launch.Argv.end(), Arguments.begin(), Arguments.end());
    Launch.Environment = StepSettings(Step_s, After_ms, AfterCalls);
    Launch.Environment.push_back({"LD_PRELOAD", CLOCK_STEP_LIBRARY});
    Launch.TimeOut_ms = ProbeTimeOut_ms;
    return TestHarness::RunProgram(Launch);
}

// A healthy check-up on the simulated robot, the library preloaded before the
// camera model's own; its console with the workspace's path made a word, and
// the free space a letter (other programs write to the disk between two runs).
std::string CheckUpConsole(long long Step_s, long long After_ms, int* ExitStatus)
{
    TestHarness::TempDirectory Workspace("clockstep-robot");
    TestHarness::ProgramLaunch Launch;
    Launch.Argv = {SIM_ROBOT_LAUNCHER, "--unattended", "--workspace", Workspace.Path(), "--", "/bin/sh", "-c",
                   "LD_PRELOAD=\"$0${LD_PRELOAD:+:$LD_PRELOAD}\" exec robot_checkup", CLOCK_STEP_LIBRARY};
    Launch.Environment = StepSettings(Step_s, After_ms, 0);
    Launch.TimeOut_ms = ProbeTimeOut_ms;
    const TestHarness::ProgramResult Run = TestHarness::RunProgram(Launch);
    *ExitStatus = Run.ExitStatus;
    std::string Console = Run.Output;
    for (size_t At = Console.find(Workspace.Path()); At != std::string::npos; At = Console.find(Workspace.Path(), At))
        Console.replace(At, Workspace.Path().size(), "WORKSPACE");
    return std::regex_replace(Console, std::regex("Available space on disk: [0-9.]+Go"), "Available space on disk: NGo");
}

std::vector<long long> Numbers(const std::string& Line)
{
    std::istringstream In(Line);
    std::vector<long long> Values;
    long long Value;
    while (In >> Value)
        Values.push_back(Value);
    return Values;
}

// The tool itself: the step comes after the unshifted readings asked for, on
// all three wall clocks, and the monotonic clock does not move with it.
TEST(ClockStepTool, ShiftsEveryWallClockAndNotTheMonotonicOne)
{
    const time_t Before = time(nullptr);
    const TestHarness::ProgramResult Run = RunProbe({"wall"}, -Hour_s, 0, 3);
    const time_t After = time(nullptr);
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Errors;
    std::istringstream Lines(Run.Output);
    std::string First, Second;
    ASSERT_TRUE(std::getline(Lines, First) && std::getline(Lines, Second)) << Run.Output;
    const std::vector<long long> Unshifted = Numbers(First), Shifted = Numbers(Second);
    ASSERT_EQ(Unshifted.size(), 4u) << First;
    ASSERT_EQ(Shifted.size(), 4u) << Second;
    for (size_t Clock = 0; Clock < 3; Clock++) {
        EXPECT_GE(Unshifted[Clock], Before) << Clock;
        EXPECT_LE(Unshifted[Clock], After) << Clock;
        EXPECT_GE(Shifted[Clock], Before - Hour_s) << Clock;
        EXPECT_LE(Shifted[Clock], After - Hour_s) << Clock;
    }
    EXPECT_GE(Shifted[3], Unshifted[3]);
    EXPECT_LT(Shifted[3] - Unshifted[3], 1000) << "the monotonic clock keeps its pace";
}

TEST(ClockStepTool, RefusesASettingItCannotRead)
{
    TestHarness::ProgramLaunch Launch;
    Launch.Argv = {CLOCK_STEP_PROBE, "wall"};
    const char* Sanitizer = std::getenv("ASAN_OPTIONS");
    Launch.Environment = {{"LD_PRELOAD", CLOCK_STEP_LIBRARY},
                          {"TALVORN_CLOCK_STEP_S", "-1h"},
                          {"ASAN_OPTIONS", std::string(Sanitizer ? Sanitizer : "") + ":verify_asan_link_order=0"}};
    const time_t Before = time(nullptr);
    const TestHarness::ProgramResult Run = TestHarness::RunProgram(Launch);
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Errors;
    EXPECT_NE(Run.Errors.find("TALVORN_CLOCK_STEP_S is not a whole number: the clock is left alone"), std::string::npos)
        << Run.Errors;
    const std::vector<long long> Second = Numbers(Run.Output.substr(Run.Output.find('\n') + 1));
    ASSERT_EQ(Second.size(), 4u) << Run.Output;
    EXPECT_GE(Second[0], Before);
}

class SteppedClock : public ::testing::TestWithParam<Step>
{
protected:
    TestHarness::TempDirectory Dir{"clockstep-test"};
};

// The board greets 2 s after the open; the step comes 1 s after the start, in
// the connection drain or the greeting wait. Every reply time-out of the
// requests after it is measured from its own start.
TEST_P(SteppedClock, BoardConnectionAndRequestsGiveTheSameResults)
{
    BoardModel Board;
    const std::string Link = Dir.File("ttyBoard");
    ASSERT_TRUE(Board.Start(Link));
    const TestHarness::ProgramResult Run = RunProbe({"board", Link}, GetParam().Step_s, 1000);
    EXPECT_FALSE(Run.TimedOut);
    EXPECT_EQ(Run.Output, "3\ninit 1\nbattery 1 22800 23500\nbutton 0\nClose Firmware connection\n") << Run.Errors;
    EXPECT_EQ(Run.ExitStatus, 0);
    EXPECT_EQ(Board.Stats().Greetings, 1);
}

// Scans for 1.5 s with the step 0.5 s after the start: the scans around it
// keep their 200 ms and 2000 ms line deadlines.
TEST_P(SteppedClock, ScansGiveTheSameResults)
{
    ScannerModel Scanner;
    const std::string Link = Dir.File("ttyLidar");
    ASSERT_TRUE(Scanner.Start(Link));
    const TestHarness::ProgramResult Run = RunProbe({"scan", Link}, GetParam().Step_s, 500);
    EXPECT_FALSE(Run.TimedOut);
    EXPECT_EQ(Run.Output, "open 1\nfailed scans 0\nvalues 682\nClose Lidar connection\n") << Run.Errors;
    EXPECT_EQ(Run.ExitStatus, 0);
}

// The whole check-up, with the step 1 s after the start (in the board's
// connection, which greets 2 s after the open): not a console byte moves.
// Before the serial waits left the wall clock, the hour back made it fail with
// "Error while connecting to the FirmWare".
TEST(SteppedCheckUp, HourBackOrAheadChangesNoConsoleByte)
{
    int Status = -1;
    const std::string Unstepped = CheckUpConsole(0, 0, &Status);
    ASSERT_EQ(Status, 0) << Unstepped;
    ASSERT_NE(Unstepped.find("Data directory creation"), std::string::npos) << Unstepped;
    for (long long Step_s : {-Hour_s, Hour_s}) {
        EXPECT_EQ(CheckUpConsole(Step_s, 1000, &Status), Unstepped) << Step_s;
        EXPECT_EQ(Status, 0) << Step_s;
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, SteppedClock, ::testing::ValuesIn(Steps),
                         [](const ::testing::TestParamInfo<Step>& Info) { return std::string(Info.param.Name); });

} // namespace
