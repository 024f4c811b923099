// The camera start-up's motor and LED steps and the harness program, as
// separate processes: with-sim-openni, then talvorn-usb-motor-sim, then a
// probe that runs the real DepthRig::Init.
#include "ProgramRunner.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

namespace {

const char Harness[] = USBMOTOR_HARNESS;
const char Probe[] = USBMOTOR_PROBE;
const char OpenNiWrapper[] = SIM_OPENNI_WRAPPER_PATH;
const char OpenNiXmlDir[] = SIM_OPENNI_XML_DIR;
const int Deadline_ms = 60000;
const char CloseLine[] = "Close Kinect connection\n";

struct Outcome {
    int Status = -1; // exit status, or 128 + signal
    std::string Out;
    bool TimedOut = false;
};

// Standard error is inherited, so messages there show in the test's own log and do not mix with
// the output that is compared. The local variable hides the function's name inside the body.
TestHarness::ProgramLaunch Launch(const std::vector<std::string>& Argv, const std::string& Input = "")
{
    TestHarness::ProgramLaunch Launch;
    Launch.Argv = Argv;
    Launch.Input = Input;
    Launch.Errors = TestHarness::Stream::Inherit;
    Launch.TimeOut_ms = Deadline_ms;
    return Launch;
}

Outcome Summary(const TestHarness::ProgramResult& Result)
{
    Outcome O;
    // A process killed by a signal reports 128 plus the signal number, as a shell does: SIGTERM,
    // 15, gives 143. An ordinary exit keeps its own status.
    O.Status = Result.Signal != 0 ? 128 + Result.Signal : Result.ExitStatus;
    O.Out = Result.Output;
    O.TimedOut = Result.TimedOut;
    return O;
}

// Runs Argv with Input on stdin, its whole process group ended at the deadline.
Outcome RunProcess(const std::vector<std::string>& Argv, const std::string& Input = "")
{
    return Summary(TestHarness::RunProgram(Launch(Argv, Input)));
}

// Log files that vanish with the test.
struct LogFiles
{
    TestHarness::TempDirectory Dir{"usbmotor-test"};
    // Led and Tilt are built from Dir, so Dir has to stay declared above them: members are
    // initialised in declaration order.
    std::string Led = Dir.File("led.log");
    std::string Tilt = Dir.File("tilt.log");
};

// The harness reads what stands before "--" and runs what stands after it, so fault options have
// to go in ahead of the separator, each as its own element.
std::vector<std::string> UnderHarness(const LogFiles& Logs, const std::vector<std::string>& Faults,
                                      const std::vector<std::string>& Command)
{
    std::vector<std::string> Argv = {Harness, "--led-log", Logs.Led, "--tilt-log", Logs.Tilt};
    Argv.insert(Argv.end(), Faults.begin(), Faults.end());
    Argv.push_back("--");
    Argv.insert(Argv.end(), Command.begin(), Command.end());
    return Argv;
}

std::vector<std::string> CameraStartUp(const LogFiles& Logs, const std::vector<std::string>& Faults,
                                       const char* Xml, const std::vector<std::string>& Steps = {})
{
    std::vector<std::string> Command = {Probe, std::string(OpenNiXmlDir) + "/" + Xml};
    Command.insert(Command.end(), Steps.begin(), Steps.end());
    std::vector<std::string> Argv = UnderHarness(Logs, Faults, Command);
    // The wrapper goes in front last, once the harness line is complete: wrapper, harness,
    // options, "--", probe, XML path, steps.
    Argv.insert(Argv.begin(), OpenNiWrapper);
    return Argv;
}

struct StartUpCase {
    const char* Name;
    const char* Fault; // a harness option, or ""
    const char* Xml;
    const char* Out;
    const char* LedLog;
};

void PrintTo(const StartUpCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

class StartUpTest : public ::testing::TestWithParam<StartUpCase>
{
};

TEST_P(StartUpTest, MotorStepsGiveTheirCodesAndTheCloseLine)
{
    const StartUpCase& C = GetParam();
    LogFiles Logs;
    std::vector<std::string> Faults;
    // A case without a fault must add no argument at all: an empty string would still reach the
    // harness as an argument.
    if (*C.Fault != '\0')
        Faults.push_back(C.Fault);
    const Outcome R = RunProcess(CameraStartUp(Logs, Faults, C.Xml));
    ASSERT_FALSE(R.TimedOut);
    EXPECT_EQ(0, R.Status);
    EXPECT_EQ(C.Out, R.Out);
    EXPECT_EQ(C.LedLog, TestHarness::ReadFile(Logs.Led));
    EXPECT_EQ("", TestHarness::ReadFile(Logs.Tilt));
}

// Both motor faults end in -6 with an empty LED log, while a failing LED request gives -7 and is
// still logged. Without a depth node Init gives -3, no LED request is logged and no close line is
// printed.
INSTANTIATE_TEST_SUITE_P(
    Init, StartUpTest,
    ::testing::Values(
        StartUpCase{"Healthy", "", "camera.xml", "Init 1\nClose Kinect connection\n", "0\n"},
        StartUpCase{"NoMotorDevice", "--no-device", "camera.xml", "Init -6\nClose Kinect connection\n", ""},
        StartUpCase{"FailedOpen", "--fail-open", "camera.xml", "Init -6\nClose Kinect connection\n", ""},
        StartUpCase{"LedFails", "--fail-led", "camera.xml", "Init -7\nClose Kinect connection\n", "0\n"},
        StartUpCase{"NoDepthNode", "", "camera-no-depth.xml", "Init -3\n", ""}),
    [](const ::testing::TestParamInfo<StartUpCase>& Info) { return Info.param.Name; });

// The first 0 in the LED log is start-up's own request; 6, 0 and 5 come from the steps. For tilt,
// -10.3 degrees doubles to -20.6, is cut to -20 half degrees and logged as 0xFFEC, which reads
// back as -10.0.
TEST(CheckUpUse, TiltAndLedRequestsReachTheLogsAsTheyArrive)
{
    LogFiles Logs;
    const Outcome R = RunProcess(CameraStartUp(Logs, {"--tilt-speed", "200"}, "camera.xml",
                                        {"tilt", "0.0", "angle", "tilt", "-10.3", "angle", "led", "6", "led", "0",
                                         "led", "5"}));
    ASSERT_FALSE(R.TimedOut);
    EXPECT_EQ("Init 1\n"
              "SetTiltAngle 1\nGetTiltAngle 1 0.0\n"
              "SetTiltAngle 1\nGetTiltAngle 1 -10.0\n"
              "SetLedOption 1\nSetLedOption 1\nSetLedOption 1\n" +
                  std::string(CloseLine),
              R.Out);
    EXPECT_EQ("0\n6\n0\n5\n", TestHarness::ReadFile(Logs.Led));
    EXPECT_EQ("0x0000\n0xFFEC\n", TestHarness::ReadFile(Logs.Tilt));
}

TEST(Harness, PassesStdinAndStdoutThroughAndEndsWithTheCommandsStatus)
{
    LogFiles Logs;
    const Outcome R = RunProcess(UnderHarness(Logs, {}, {"/bin/sh", "-c", "cat; exit 7"}), "bytes\001\377\n");
    EXPECT_EQ(7, R.Status);
    EXPECT_EQ("bytes\001\377\n", R.Out);
}

TEST(Harness, GivesTheCommandThePreloadAndTheTestbed)
{
    LogFiles Logs;
    // The shell's status is that of its last command, so 0 means UMOCKDEV_DIR names an existing
    // directory.
    const Outcome R = RunProcess(UnderHarness(Logs, {}, {"/bin/sh", "-c", "echo $LD_PRELOAD; test -d \"$UMOCKDEV_DIR\""}));
    EXPECT_EQ(0, R.Status);
    EXPECT_EQ("libumockdev-preload.so.0\n", R.Out);
}

// The command says it got the signal: the harness program did not just die of it.
TEST(Harness, ForwardsSigtermToTheCommand)
{
    LogFiles Logs;
    TestHarness::Program Run;
    // The sleep runs in the background because a shell holds back a trap until its foreground
    // command ends, whereas wait is interrupted at once. Its output goes to /dev/null so that a
    // sleep left behind does not keep the captured pipe open.
    ASSERT_TRUE(Run.Start(Launch(UnderHarness(
        Logs, {}, {"/bin/sh", "-c", "trap 'echo forwarded; exit 3' TERM; echo ready; sleep 600 >/dev/null 2>&1 & wait"}))));
    // The trap is set before "ready" is printed, so once that line is seen the signal cannot
    // arrive too early.
    ASSERT_TRUE(Run.WaitForOutput("ready\n", Deadline_ms));
    EXPECT_TRUE(Run.Signal(SIGTERM));
    const Outcome R = Summary(Run.Finish(Deadline_ms));
    ASSERT_FALSE(R.TimedOut);
    EXPECT_EQ("ready\nforwarded\n", R.Out);
    EXPECT_EQ(3, R.Status);
}

TEST(Harness, RefusesUnknownOptionsAndMissingCommands)
{
    // 125 marks the harness's own refusals, here an unknown option and a missing command; 127
    // means that the command could not be found.
    EXPECT_EQ(125, RunProcess({Harness, "--no-such-fault", "--", "/bin/true"}).Status);
    EXPECT_EQ(125, RunProcess({Harness, "--no-device"}).Status);
    EXPECT_EQ(127, RunProcess({Harness, "--", "/no/such/program"}).Status);
    const Outcome Help = RunProcess({Harness, "--help"});
    EXPECT_EQ(0, Help.Status);
    EXPECT_NE(std::string::npos, Help.Out.find("--endless-move"));
}

} // namespace
