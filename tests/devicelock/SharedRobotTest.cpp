// Programs side by side on one simulated robot: the first holds its devices,
// a second check-up and a capture are refused at once, naming it, and leave no
// run behind; a lock file that a crash left is replaced.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "ProgramRunner.h"
#include "TestFiles.h"

namespace {

using TestHarness::ProgramLaunch;
using TestHarness::ProgramResult;
using TestHarness::ReadFile;
using TestHarness::RunProgram;
using TestHarness::TempDirectory;

const std::string Launcher = SIM_ROBOT_LAUNCHER;
const int RunTimeOut_ms = 180000;

// Run in the workspace's bin on the simulated robot. Each step's output and
// status land in the workspace as NAME.out, NAME.err, NAME.status.
const char ScriptHead[] = R"(#!/bin/sh
lock=/run/lock/LCK..$(readlink -f ../dev/board | sed 's|^/dev/||; s|/|_|g')
run() { name=$1; shift; "$@" >../$name.out 2>../$name.err; echo $? >../$name.status; }
# Waits up to a minute for a condition.
wait_until() { n=0; until "$@"; do sleep 0.05; n=$((n + 1)); [ $n -lt 1200 ] || exit 99; done; }
)";

// The first check-up waits for the operator at the tilted robot's error line,
// holding the devices, while the others try; then the operator goes on.
const char SideBySide[] = R"(
./robot_checkup >../first.out 2>../first.err &
first=$!
echo $first >../first.pid
wait_until grep -q 'Press the robot button' ../first.out
run second ./robot_checkup
run capture ./talvorn-capture --no-scan
run history ./talvorn-history ../data
while kill -0 $first 2>/dev/null; do echo click >../board.ctl; sleep 0.1; done
wait $first
echo $? >../first.status
test -e "$lock" && echo left >../lock.left
)";

// A crash's lock file: its process is gone.
const char StaleLock[] = R"(
sh -c 'exit 0' &
gone=$!
wait $gone
printf '%10d\n' $gone >"$lock"
run checkup ./robot_checkup
test -e "$lock" && echo left >../lock.left
)";

class SharedRobotTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (access("/run/lock", W_OK) != 0)
            GTEST_SKIP() << "no lock directory on this system (a bare root): the programs run unlocked there";
    }

    ProgramResult RunScript(const std::string& Body, const std::string& Scenario, bool Keyboard)
    {
        const std::string Script = Work.File("script.sh");
        EXPECT_TRUE(Work.WriteFile("script.sh", ScriptHead + Body + "exit 0\n"));
        chmod(Script.c_str(), 0755);
        ProgramLaunch Launch;
        Launch.Argv = {Launcher, "--workspace", Workspace(), "--scenario", Scenario};
        if (Keyboard)
            Launch.Argv.push_back("--keyboard"); // no keys: the button waits for the script
        Launch.Argv.insert(Launch.Argv.end(), {"--", Script});
        Launch.TimeOut_ms = RunTimeOut_ms;
        return RunProgram(Launch);
    }

    std::string Workspace() const { return Work.File("robot"); }
    std::string Left(const std::string& Name) const { return ReadFile(Workspace() + "/" + Name); }

    // The run directories and captures under the workspace's data root.
    int Runs(const char* Kind) const
    {
        int Count = 0;
        for (const std::string& Name : Entries(Workspace() + "/data"))
            if ((Name.find("_capture") != std::string::npos) == (std::string(Kind) == "capture"))
                Count++;
        return Count;
    }

    static std::vector<std::string> Entries(const std::string& Directory)
    {
        std::vector<std::string> Names;
        if (DIR* Listing = opendir(Directory.c_str())) {
            while (const dirent* Entry = readdir(Listing))
                if (Entry->d_name[0] != '.')
                    Names.push_back(Entry->d_name);
            closedir(Listing);
        }
        return Names;
    }

    TempDirectory Work;
};

TEST_F(SharedRobotTest, SecondCheckUpAndCaptureAreRefusedWhileTheFirstRuns)
{
    const ProgramResult Run = RunScript(SideBySide, "robot-tilted", true);
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Output << Run.Errors << Left("first.err");
    std::string First = Left("first.pid");
    First.erase(First.find_last_not_of('\n') + 1);
    const std::string Lock = "/run/lock/LCK..";
    // Refused before any device: the banner and the settings, then one line.
    const std::string Second = Left("second.out");
    EXPECT_NE(Second.find("Load config file\n"), std::string::npos) << Second;
    EXPECT_EQ(Second.find("Connection to"), std::string::npos) << Second;
    EXPECT_EQ(Second.find("Close "), std::string::npos) << Second;
    const std::string Refused = Left("second.err");
    EXPECT_EQ(Refused.rfind("Check-up not started: the robot's devices are in use by robot_checkup (pid " + First +
                                ", lock file " + Lock,
                            0),
              0u)
        << Refused;
    EXPECT_EQ(std::count(Refused.begin(), Refused.end(), '\n'), 1) << Refused;
    EXPECT_EQ(Left("second.status"), "1\n");
    // The capture opens only the camera, and is still refused.
    const std::string Capture = Left("capture.err");
    EXPECT_EQ(Capture.rfind("talvorn-capture: the robot's devices are in use by robot_checkup (pid " + First +
                                ", lock file " + Lock,
                            0),
              0u)
        << Capture;
    EXPECT_NE(Capture.find("; nothing captured\n"), std::string::npos) << Capture;
    EXPECT_EQ(Left("capture.status"), "6\n");
    EXPECT_EQ(Runs("capture"), 0);
    // While the first waited, the history had nothing from the refused ones.
    EXPECT_EQ(Left("history.out"), "") << Left("history.err");
    EXPECT_EQ(Left("history.status"), "0\n");
    // The first ran as alone, to its end and its one record.
    EXPECT_EQ(Left("first.status"), "0\n") << Left("first.err");
    EXPECT_NE(Left("first.out").find("Close Kinect connection\n"), std::string::npos);
    EXPECT_EQ(Left("first.err"), "");
    EXPECT_EQ(Runs("checkup"), 1);
    EXPECT_EQ(Left("lock.left"), "") << "the lock file stayed after the run";
}

TEST_F(SharedRobotTest, LockFileOfAGoneProcessIsReplaced)
{
    const ProgramResult Run = RunScript(StaleLock, "healthy", false);
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Output << Run.Errors;
    EXPECT_EQ(Left("checkup.status"), "0\n") << Left("checkup.err");
    EXPECT_EQ(Left("checkup.err"), "");
    EXPECT_NE(Left("checkup.out").find("Hardware intialization"), std::string::npos) << Left("checkup.out");
    EXPECT_EQ(Runs("checkup"), 1);
    EXPECT_EQ(Left("lock.left"), "") << "the lock file stayed after the run";
}

} // namespace
