// The programs that hold the camera driver run with a small stack: its frame
// arrays live on the heap. Run on the simulated robot, as the robot starts them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "ProgramRunner.h"
#include "TestFiles.h"

namespace {

using TestHarness::ProgramLaunch;
using TestHarness::ProgramResult;
using TestHarness::ReadFile;
using TestHarness::TempDirectory;

const int RunTimeOut_ms = 180000;
const int SmallStack_kB = 1024; // a quarter of what the old 4.6 MB robot object needed

// Each program's output and status land in the workspace as NAME.out, NAME.err, NAME.status.
const char Script[] = R"(#!/bin/sh
run() { name=$1; shift; "$@" >../$name.out 2>../$name.err; echo $? >../$name.status; }
ulimit -s "$1" || exit 99
run checkup ./robot_checkup
run capture ./talvorn-capture --frames 1
exit 0
)";

TEST(SmallStack, CheckUpAndCaptureRunWithIt)
{
    TempDirectory Work;
    ASSERT_TRUE(Work.WriteFile("script.sh", Script));
    chmod(Work.File("script.sh").c_str(), 0755);
    const std::string Workspace = Work.File("robot");
    ProgramLaunch Launch;
    Launch.Argv = {SIM_ROBOT_LAUNCHER, "--workspace", Workspace, "--", Work.File("script.sh"),
                   std::to_string(SmallStack_kB)};
    Launch.TimeOut_ms = RunTimeOut_ms;
    const ProgramResult Run = TestHarness::RunProgram(Launch);
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Output << Run.Errors;
    const auto Left = [&](const std::string& Name) { return ReadFile(Workspace + "/" + Name); };
    EXPECT_EQ(Left("checkup.status"), "0\n") << Left("checkup.err");
    EXPECT_NE(Left("checkup.out").find("Close Kinect connection\n"), std::string::npos) << Left("checkup.out");
    EXPECT_EQ(Left("capture.status"), "0\n") << Left("capture.err");
    EXPECT_NE(Left("capture.out").find("Files written to "), std::string::npos) << Left("capture.out");
}

} // namespace
