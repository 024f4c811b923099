// The check-up on the simulated robot, stopped where a stop used to be ignored
// or lost: a reader of its output that goes away, a stop in the board's
// greeting wait, a board that hangs up while an error waits for the operator.
// Each run must end on the stop, long before the wait it was in would have
// ended by itself, with the tracks at rest and the record naming the signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ProgramRunner.h"
#include "record_files.h"
#include "run_program.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string Launcher = SIM_ROBOT_LAUNCHER;
const int StartWait_ms = 120000;
const int RunTimeOut_ms = 180000;
// Generous for a busy machine, and still far below the waits a stop cuts short.
const int StopBound_ms = 5000;

// The board model's "key value" lines.
std::map<std::string, long> BoardStats(const std::string& Workspace)
{
    std::map<std::string, long> Stats;
    std::istringstream Text(ReadFile(Workspace + "/board.stats"));
    std::string Key;
    long Value;
    while (Text >> Key >> Value)
        Stats[Key] = Value;
    return Stats;
}

json OnlyRecord(const std::string& Workspace)
{
    const std::vector<std::string> Records = Matches(Workspace + "/data/Talvorn7_*/checkup.json");
    EXPECT_EQ(Records.size(), 1u);
    if (Records.size() != 1)
        return json();
    return json::parse(ReadFile(Records[0]), nullptr, false);
}

TestHarness::ProgramLaunch OnRobot(const std::string& Workspace, const std::vector<std::string>& Options)
{
    TestHarness::ProgramLaunch Launch;
    Launch.Argv = {Launcher, "--workspace", Workspace};
    Launch.Argv.insert(Launch.Argv.end(), Options.begin(), Options.end());
    Launch.WorkingDirectory = Workspace;
    Launch.TimeOut_ms = RunTimeOut_ms;
    return Launch;
}

long ElapsedSince_ms(Clock::time_point Start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count());
}

// The reader leaves after 21 lines, "Set tracks velocity", while the left track
// is stuck for two seconds: the next line the check-up writes finds the pipe closed.
TEST(Stops, ReaderThatClosesThePipeLeavesTheTracksAtRest)
{
    TempDirectory Workspace;
    const std::string W = Workspace.Path();
    TestHarness::ProgramLaunch Launch;
    Launch.Argv = {"/bin/bash", "-c",
                   "'" + Launcher + "' --unattended --scenario track-stuck --workspace '" + W +
                       "' | head -n 21 >'" + W + "/shown'; echo ${PIPESTATUS[0]} >'" + W + "/status'"};
    Launch.WorkingDirectory = W;
    Launch.TimeOut_ms = RunTimeOut_ms;
    const TestHarness::ProgramResult Run = TestHarness::RunProgram(Launch);
    ASSERT_FALSE(Run.TimedOut) << Run.Errors;
    EXPECT_FALSE(Run.LeftBehind);

    EXPECT_EQ(ReadFile(W + "/status"), "141\n"); // 128 + SIGPIPE: it ended by the signal, as told
    const std::string Shown = ReadFile(W + "/shown");
    EXPECT_NE(Shown.find("Set tracks velocity"), std::string::npos) << Shown;
    const std::map<std::string, long> Stats = BoardStats(W);
    EXPECT_GE(Stats.at("Tracks_SetVelocity"), 2);
    EXPECT_EQ(Stats.at("velocity_left"), 0);
    EXPECT_EQ(Stats.at("velocity_right"), 0);

    const json R = OnlyRecord(W);
    ASSERT_TRUE(R.is_object());
    EXPECT_EQ(R["signal"], "SIGPIPE");
    EXPECT_EQ(R["summary"]["verdict"], "aborted");
}

// A board that never greets: the check-up waits 10 s for its greeting.
TEST(Stops, StopInTheGreetingWaitOpensNothingMore)
{
    TempDirectory Workspace;
    const std::string W = Workspace.Path();
    TestHarness::Program Run;
    ASSERT_TRUE(Run.Start(OnRobot(W, {"--unattended", "--scenario", "board-silent"}))) << Run.Problem();
    // Its progress lines wait in the program's buffer: the board tells when it was opened.
    const Clock::time_point Started = Clock::now();
    while (BoardStats(W)["connections"] < 1) {
        ASSERT_LT(ElapsedSince_ms(Started), StartWait_ms);
        Run.WaitForOutput("never shown", 50);
    }
    const Clock::time_point Stopped = Clock::now();
    ASSERT_TRUE(Run.Signal(SIGTERM));
    ASSERT_TRUE(Run.WaitForExit(RunTimeOut_ms));
    EXPECT_LT(ElapsedSince_ms(Stopped), StopBound_ms);
    const TestHarness::ProgramResult Result = Run.Finish(RunTimeOut_ms);
    EXPECT_EQ(Result.Signal, SIGTERM);

    EXPECT_NE(Result.Output.find("Connection to the Firmware"), std::string::npos) << Result.Output;
    EXPECT_EQ(Result.Output.find("Connection to the Lidar"), std::string::npos) << Result.Output;
    EXPECT_EQ(Result.Output.find("Error"), std::string::npos) << Result.Output;
    EXPECT_EQ(Result.Output.find("intialization"), std::string::npos) << Result.Output;
    const json R = OnlyRecord(W);
    ASSERT_TRUE(R.is_object());
    EXPECT_EQ(R["signal"], "SIGTERM");
    EXPECT_EQ(R["startup"], nullptr);
    EXPECT_EQ(R["summary"]["verdict"], "aborted");
}

// The first error waits for a button nobody presses; then the board hangs up.
TEST(Stops, BoardThatHangsUpInTheWaitIsPolledAtItsReplyTimeOut)
{
    TempDirectory Workspace;
    const std::string W = Workspace.Path();
    TestHarness::Program Run;
    ASSERT_TRUE(Run.Start(OnRobot(W, {"--keyboard", "--scenario", "low-power-battery"}))) << Run.Problem();
    ASSERT_TRUE(Run.WaitForOutput("Press the robot button", StartWait_ms)) << Run.Output();
    {
        const int Control = open((W + "/board.ctl").c_str(), O_WRONLY);
        ASSERT_GE(Control, 0);
        const std::string HangUp = "hang-up\n";
        ASSERT_EQ(write(Control, HangUp.data(), HangUp.size()), static_cast<ssize_t>(HangUp.size()));
        close(Control);
    }
    const char Failure[] = "while getting button status";
    ASSERT_TRUE(Run.WaitForOutput(Failure, StartWait_ms)) << Run.Output();
    const Clock::time_point FirstFailure = Clock::now();
    // Three seconds of a board that is gone: a poll a second, not one a few microseconds.
    while (ElapsedSince_ms(FirstFailure) < 3000)
        Run.WaitForOutput("never shown", 100);
    const Clock::time_point Stopped = Clock::now();
    ASSERT_TRUE(Run.Signal(SIGINT));
    ASSERT_TRUE(Run.WaitForExit(RunTimeOut_ms));
    EXPECT_LT(ElapsedSince_ms(Stopped), StopBound_ms);
    const TestHarness::ProgramResult Result = Run.Finish(RunTimeOut_ms);
    EXPECT_EQ(Result.Signal, SIGINT);

    int Failures = 0;
    for (size_t At = Result.Output.find(Failure); At != std::string::npos; At = Result.Output.find(Failure, At + 1))
        Failures++;
    EXPECT_GE(Failures, 2);
    EXPECT_LE(Failures, 6) << Result.Output;

    const json R = OnlyRecord(W);
    ASSERT_TRUE(R.is_object());
    EXPECT_EQ(R["signal"], "SIGINT");
    EXPECT_EQ(R["board_link_lost"], true);
    ASSERT_EQ(R["lines"].size(), 3u);
    EXPECT_EQ(R["lines"][2]["failed_polls"], Failures);
    EXPECT_EQ(R["summary"]["failed_polls"], Failures);
}

// The check-up of the run, as its session lists it; -1 while there is none.
pid_t CheckUpOf(pid_t Session)
{
    for (pid_t Member : TestHarness::SessionMembers(Session)) {
        std::ifstream Name("/proc/" + std::to_string(Member) + "/comm");
        std::string Comm;
        if (std::getline(Name, Comm) && Comm == "robot_checkup")
            return Member;
    }
    return -1;
}

// True while the process is held by its tracer at the entry of that system call.
bool HeldAt(pid_t Process, long Call)
{
    std::ifstream Stat("/proc/" + std::to_string(Process) + "/stat");
    std::string Text((std::istreambuf_iterator<char>(Stat)), std::istreambuf_iterator<char>());
    const size_t End = Text.rfind(')');
    if (End == std::string::npos || Text.compare(End + 1, 3, " t ") != 0)
        return false;
    std::ifstream Syscall("/proc/" + std::to_string(Process) + "/syscall");
    long Number = -1;
    return Syscall >> Number && Number == Call;
}

// strace holds the check-up for two seconds as it puts its record in place: a
// healthy run, so that nothing else but the record's rename comes so late.
TEST(Stops, SignalWhileTheRecordIsWrittenIsNotLost)
{
    TempDirectory Workspace;
    const std::string W = Workspace.Path();
    TestHarness::Program Run;
    ASSERT_TRUE(Run.Start(OnRobot(W, {"--unattended", "--", "/usr/bin/strace", "-f", "-qq", "-o", "/dev/null",
                                      "-e", "trace=rename", "-e", "inject=rename:delay_enter=2000000",
                                      "robot_checkup"})))
        << Run.Problem();
    ASSERT_TRUE(Run.WaitForOutput("Data directory creation", StartWait_ms)) << Run.Output() << Run.Errors();
    pid_t CheckUp = -1;
    const Clock::time_point Started = Clock::now();
    while (CheckUp < 0 || !HeldAt(CheckUp, SYS_rename)) {
        ASSERT_LT(ElapsedSince_ms(Started), StartWait_ms) << Run.Output();
        CheckUp = CheckUpOf(Run.Group());
        Run.WaitForOutput("never shown", 5);
    }
    ASSERT_EQ(kill(CheckUp, SIGTERM), 0);
    const TestHarness::ProgramResult Result = Run.Finish(RunTimeOut_ms);
    EXPECT_EQ(Result.Signal, SIGTERM) << Result.Errors;
    EXPECT_NE(Result.Output.find("Close Kinect connection"), std::string::npos) << Result.Output;

    const json R = OnlyRecord(W);
    ASSERT_TRUE(R.is_object());
    EXPECT_EQ(R["signal"], "SIGTERM");
    EXPECT_EQ(R["summary"]["verdict"], "aborted");
    EXPECT_TRUE(Matches(W + "/data/*/checkup.json.*").empty()); // no temporary left
}

} // namespace
