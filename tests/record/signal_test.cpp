// A check-up ended by a signal while it waits for the operator: the record says
// so, the devices close as at a normal end, and the program ends by that signal.
// The simulated robot runs the real program under a stand-in that reports how
// it ended; the test signals the program itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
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

const char Launcher[] = REPORTING_LAUNCHER;
const double RunTimeOut_s = 180;
const double GroupEndWait_s = 10;
const int PollPeriod_ms = 50;
const char Tmux_Program[] = "/usr/bin/tmux";
const int TmuxTimeOut_s = 30;
const std::string AllClosed = "Close Lidar connection\nClose Firmware connection\nClose Kinect connection\n";

double Now_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// The launcher in a process group of its own, its standard output read as it
// comes; the whole group is ended if it outlives the test.
class Launched
{
public:
    Launched(const std::vector<std::string>& Arguments, const std::string& WorkingDirectory)
    {
        int Pipe[2];
        if (pipe(Pipe) != 0)
            return;
        Pid = fork();
        if (Pid == 0) {
            setpgid(0, 0);
            dup2(Pipe[1], STDOUT_FILENO);
            close(Pipe[0]);
            close(Pipe[1]);
            const int Null = open("/dev/null", O_RDONLY);
            dup2(Null, STDIN_FILENO);
            if (chdir(WorkingDirectory.c_str()) != 0)
                _exit(126);
            std::vector<char*> Argv{const_cast<char*>(Launcher)};
            for (const std::string& a : Arguments)
                Argv.push_back(const_cast<char*>(a.c_str()));
            Argv.push_back(nullptr);
            execv(Launcher, Argv.data());
            _exit(127);
        }
        setpgid(Pid, Pid);
        close(Pipe[1]);
        Output = Pipe[0];
    }

    ~Launched()
    {
        if (Pid > 0 && !Reaped) {
            EndGroup(SIGTERM);
            if (!Reap(Now_s() + GroupEndWait_s))
                EndGroup(SIGKILL);
            Reap(Now_s() + GroupEndWait_s);
        }
        if (Output >= 0)
            close(Output);
    }

    // Reads until Part has come, the output ended or the deadline passed.
    bool ReadUntil(const std::string& Part, double Deadline_s)
    {
        while (Text.find(Part) == std::string::npos) {
            if (Now_s() > Deadline_s || !ReadSome())
                return false;
        }
        return true;
    }

    // Reads to the end of the output and waits for the launcher's end.
    bool Finish(double Deadline_s)
    {
        while (ReadSome())
            if (Now_s() > Deadline_s)
                return false;
        return Reap(Deadline_s);
    }

    const std::string& Bytes() const { return Text; }

private:
    // False at the end of the output.
    bool ReadSome()
    {
        pollfd Wait = {Output, POLLIN, 0};
        if (poll(&Wait, 1, PollPeriod_ms) <= 0)
            return true;
        char Chunk[4096];
        const ssize_t n = read(Output, Chunk, sizeof Chunk);
        if (n > 0)
            Text.append(Chunk, static_cast<size_t>(n));
        return n > 0;
    }

    bool Reap(double Deadline_s)
    {
        while (!Reaped) {
            int Status;
            const pid_t Done = waitpid(Pid, &Status, WNOHANG);
            if (Done == Pid || (Done < 0 && errno != EINTR)) {
                Reaped = true;
                break;
            }
            if (Now_s() > Deadline_s)
                return false;
            poll(nullptr, 0, PollPeriod_ms);
        }
        return true;
    }

    void EndGroup(int Signal) { kill(-Pid, Signal); }

    pid_t Pid = -1;
    int Output = -1;
    bool Reaped = false;
    std::string Text;
};

struct SignalCase
{
    int Number;
    const char* Name;
};

class EndedBySignal : public ::testing::TestWithParam<SignalCase>
{
protected:
    TempDirectory Workspace;
};

TEST_P(EndedBySignal, WhileWaitingForTheOperator)
{
    const std::string W = Workspace.Path();
    // No operator: the error's wait lasts until the signal.
    Launched Run({"--keyboard", "--scenario", "low-power-battery", "--workspace", W}, W);
    const double Deadline = Now_s() + RunTimeOut_s;
    const std::string Waiting = Transcript().Error("Batteries [Power] 18.50V").Text(Transcript::Prompt).Bytes();
    ASSERT_TRUE(Run.ReadUntil(Waiting, Deadline)) << Run.Bytes();
    while (access((W + "/checkup.pid").c_str(), F_OK) != 0 && Now_s() < Deadline)
        poll(nullptr, 0, PollPeriod_ms); // written by the stand-in as it starts the program
    const int Pid = std::atoi(ReadFile(W + "/checkup.pid").c_str());
    ASSERT_GT(Pid, 0);
    ASSERT_EQ(kill(Pid, GetParam().Number), 0);
    ASSERT_TRUE(Run.Finish(Deadline)) << Run.Bytes();

    EXPECT_EQ(ReadFile(W + "/checkup.status"), "signal " + std::to_string(GetParam().Number) + "\n");
    EXPECT_EQ(Run.Bytes(), Transcript()
                               .Header()
                               .StartUp(W + "/dev/board", W + "/dev/lidar")
                               .Ok("Batteries [electronics] 22.80V")
                               .Text(Waiting)
                               .Text("\033[K")
                               .Text(AllClosed)
                               .Bytes());
    // LED: start-up, the wait, back to normal when it was cut short.
    EXPECT_EQ(ReadFile(W + "/led.log"), "0\n6\n0\n");

    const std::vector<std::string> Records = Matches(W + "/data/Talvorn7_*/" + "checkup.json");
    ASSERT_EQ(Records.size(), 1u);
    struct stat Info;
    ASSERT_EQ(stat(Records[0].substr(0, Records[0].rfind('/')).c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 0777, 0700u);
    const json R = json::parse(ReadFile(Records[0]), nullptr, false);
    ASSERT_FALSE(R.is_discarded());
    EXPECT_EQ(R["summary"]["verdict"], "aborted");
    EXPECT_EQ(R["signal"], GetParam().Name);
    EXPECT_EQ(R["startup"], nullptr);
    const json Lines = {
        {{"message", "Hardware intialization"}, {"status", "ok"}, {"acknowledged", false}},
        {{"message", "Batteries [electronics] 22.80V"}, {"status", "ok"}, {"acknowledged", false}},
        {{"message", "Batteries [Power] 18.50V"}, {"status", "error"}, {"acknowledged", false}, {"failed_polls", 0}},
    };
    EXPECT_EQ(R["lines"], Lines);
    EXPECT_EQ(R["readings"], json({{"battery_electronics_V", 22.8},
                                   {"battery_power_V", 18.5},
                                   {"roll_rad", nullptr},
                                   {"pitch_rad", nullptr}}));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndedBySignal,
                         ::testing::Values(SignalCase{SIGINT, "SIGINT"}, SignalCase{SIGTERM, "SIGTERM"},
                                           SignalCase{SIGHUP, "SIGHUP"}),
                         [](const ::testing::TestParamInfo<SignalCase>& Info) {
                             return std::string(Info.param.Name);
                         });

// Ctrl-C typed in the operator's terminal (tmux, 80 x 24) reaches the whole
// foreground group, the simulated robot's launcher and models included: the
// check-up still closes its devices and records the abort, and the shell sees
// the launcher end as after an interrupt.
class CtrlC : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Socket = "robot_checkup_record_" + std::to_string(getpid());
        // The shell traps the interrupt (a handler, reset in its children) so that it
        // goes on to tell how the launcher ended: by SIGINT, as 130.
        const std::string Command = "trap : INT; '" + std::string(SIM_ROBOT_LAUNCHER) +
                                    "' --keyboard --scenario low-power-battery --workspace '" + Workspace.Path() +
                                    "'; echo RUN-ENDED $?; sleep 600";
        Tmux({"-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24", "-s", "checkup", Command});
    }

    void TearDown() override { Tmux({"kill-server"}); }

    std::string Tmux(std::vector<std::string> Arguments)
    {
        Arguments.insert(Arguments.begin(), {"-L", Socket});
        return RunProgram(Tmux_Program, Arguments, Workspace.Path(), TmuxTimeOut_s).Output;
    }
    std::string Screen() { return Tmux({"capture-pane", "-p", "-t", "checkup", "-S", "-500"}); }

    bool WaitFor(const std::string& Text)
    {
        const double Deadline = Now_s() + RunTimeOut_s;
        while (Screen().find(Text) == std::string::npos) {
            if (Now_s() > Deadline)
                return false;
            poll(nullptr, 0, PollPeriod_ms);
        }
        return true;
    }

    TempDirectory Workspace;
    std::string Socket;
};

TEST_F(CtrlC, InTheAcknowledgementWait)
{
    const char Prompt[] = "Press the robot button to ignore the error";
    ASSERT_TRUE(WaitFor(Prompt)) << Screen();
    Tmux({"send-keys", "-t", "checkup", "C-c"});
    ASSERT_TRUE(WaitFor("RUN-ENDED")) << Screen();

    const std::string Shown = Screen();
    EXPECT_EQ(Shown.find(Prompt), std::string::npos) << Shown; // erased
    const size_t Error = Shown.find("Batteries [Power] 18.50V");
    const size_t Closed = Shown.find("Close Lidar connection\nClose Firmware connection\nClose Kinect connection\n");
    ASSERT_NE(Error, std::string::npos) << Shown;
    EXPECT_NE(Closed, std::string::npos) << Shown;
    EXPECT_LT(Error, Closed);
    EXPECT_NE(Shown.find("RUN-ENDED 130"), std::string::npos) << Shown;

    const std::vector<std::string> Records = Matches(Workspace.Path() + "/data/Talvorn7_*/checkup.json");
    ASSERT_EQ(Records.size(), 1u);
    const json R = json::parse(ReadFile(Records[0]), nullptr, false);
    ASSERT_FALSE(R.is_discarded());
    EXPECT_EQ(R["summary"]["verdict"], "aborted");
    EXPECT_EQ(R["signal"], "SIGINT");
}

} // namespace
