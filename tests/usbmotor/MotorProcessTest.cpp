// The camera start-up's motor and LED steps and the harness program, as
// separate processes: with-sim-openni, then talvorn-usb-motor-sim, then a
// probe that runs the real DepthRig::Init.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

// Runs Argv in its own process group with Input on stdin; the whole group is
// killed when the deadline passes. Sends Signal to the leader after Delay_ms.
Outcome RunProcess(const std::vector<std::string>& Argv, const std::string& Input = "", int Signal = 0,
            int Delay_ms = 0)
{
    int In[2], Out[2];
    if (pipe2(In, O_CLOEXEC) != 0 || pipe2(Out, O_CLOEXEC) != 0)
        return Outcome();
    const pid_t Pid = fork();
    if (Pid == 0) {
        setpgid(0, 0);
        dup2(In[0], STDIN_FILENO);
        dup2(Out[1], STDOUT_FILENO);
        std::vector<char*> Args;
        for (const std::string& A : Argv)
            Args.push_back(const_cast<char*>(A.c_str()));
        Args.push_back(nullptr);
        execv(Args[0], Args.data());
        _exit(127);
    }
    close(In[0]);
    close(Out[1]);
    if (!Input.empty() && write(In[1], Input.data(), Input.size()) < 0)
        ADD_FAILURE() << "cannot feed stdin";
    close(In[1]);

    Outcome Result;
    const auto Start = std::chrono::steady_clock::now();
    auto Elapsed_ms = [&] {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count());
    };
    bool Signalled = Signal == 0;
    for (;;) {
        const int Wait_ms = Signalled ? Deadline_ms - Elapsed_ms() : Delay_ms - Elapsed_ms();
        if (!Signalled && Wait_ms <= 0) {
            kill(Pid, Signal);
            Signalled = true;
            continue;
        }
        if (Signalled && Wait_ms <= 0) {
            Result.TimedOut = true;
            kill(-Pid, SIGKILL);
            break;
        }
        pollfd P = {Out[0], POLLIN, 0};
        if (poll(&P, 1, Wait_ms) <= 0)
            continue;
        char Buffer[4096];
        const ssize_t Got = read(Out[0], Buffer, sizeof Buffer);
        if (Got <= 0)
            break;
        Result.Out.append(Buffer, static_cast<size_t>(Got));
    }
    close(Out[0]);
    int Status = 0;
    waitpid(Pid, &Status, 0);
    Result.Status = WIFSIGNALED(Status) ? 128 + WTERMSIG(Status) : WEXITSTATUS(Status);
    return Result;
}

std::string ReadFile(const std::string& Path)
{
    std::ifstream File(Path);
    std::stringstream Text;
    Text << File.rdbuf();
    return Text.str();
}

// Log files that vanish with the test.
class LogFiles
{
public:
    LogFiles()
    {
        char Template[] = "/tmp/usbmotor-test.XXXXXX";
        Dir = mkdtemp(Template) ? Template : "";
        Led = Dir + "/led.log";
        Tilt = Dir + "/tilt.log";
    }
    ~LogFiles()
    {
        unlink(Led.c_str());
        unlink(Tilt.c_str());
        rmdir(Dir.c_str());
    }
    std::string Dir, Led, Tilt;
};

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
    if (*C.Fault != '\0')
        Faults.push_back(C.Fault);
    const Outcome R = RunProcess(CameraStartUp(Logs, Faults, C.Xml));
    ASSERT_FALSE(R.TimedOut);
    EXPECT_EQ(0, R.Status);
    EXPECT_EQ(C.Out, R.Out);
    EXPECT_EQ(C.LedLog, ReadFile(Logs.Led));
    EXPECT_EQ("", ReadFile(Logs.Tilt));
}

INSTANTIATE_TEST_SUITE_P(
    Init, StartUpTest,
    ::testing::Values(
        StartUpCase{"Healthy", "", "camera.xml", "Init 1\nClose Kinect connection\n", "0\n"},
        StartUpCase{"NoMotorDevice", "--no-device", "camera.xml", "Init -6\nClose Kinect connection\n", ""},
        StartUpCase{"FailedOpen", "--fail-open", "camera.xml", "Init -6\nClose Kinect connection\n", ""},
        StartUpCase{"LedFails", "--fail-led", "camera.xml", "Init -7\nClose Kinect connection\n", "0\n"},
        StartUpCase{"NoDepthNode", "", "camera-no-depth.xml", "Init -3\n", ""}),
    [](const ::testing::TestParamInfo<StartUpCase>& Info) { return Info.param.Name; });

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
    EXPECT_EQ("0\n6\n0\n5\n", ReadFile(Logs.Led));
    EXPECT_EQ("0x0000\n0xFFEC\n", ReadFile(Logs.Tilt));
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
    const Outcome R = RunProcess(UnderHarness(Logs, {}, {"/bin/sh", "-c", "echo $LD_PRELOAD; test -d \"$UMOCKDEV_DIR\""}));
    EXPECT_EQ(0, R.Status);
    EXPECT_EQ("libumockdev-preload.so.0\n", R.Out);
}

TEST(Harness, ForwardsSigtermToTheCommand)
{
    LogFiles Logs;
    const Outcome R = RunProcess(UnderHarness(Logs, {}, {"/bin/sleep", "30"}), "", SIGTERM, 500);
    ASSERT_FALSE(R.TimedOut);
    EXPECT_EQ(128 + SIGTERM, R.Status);
}

TEST(Harness, RefusesUnknownOptionsAndMissingCommands)
{
    EXPECT_EQ(125, RunProcess({Harness, "--no-such-fault", "--", "/bin/true"}).Status);
    EXPECT_EQ(125, RunProcess({Harness, "--no-device"}).Status);
    EXPECT_EQ(127, RunProcess({Harness, "--", "/no/such/program"}).Status);
    const Outcome Help = RunProcess({Harness, "--help"});
    EXPECT_EQ(0, Help.Status);
    EXPECT_NE(std::string::npos, Help.Out.find("--endless-move"));
}

} // namespace
