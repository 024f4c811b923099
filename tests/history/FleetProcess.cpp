/*
 * Starts programs in process groups of their own, follows them by polling and ends them by
 * signalling the group. Child holds the leader's pid from the fork until it is reaped and is -1
 * otherwise; Running does the reaping and keeps the exit status, Wait polls Running, and Stop
 * builds on Wait. The two free functions at the end use this to collect a program's output and to
 * bring up a server.
 */
#include "FleetProcess.h"

#include "LoopbackHttp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

const int StopGrace_ms = 5000;
const int Poll_ms = 10;

void Redirect(const std::string& Path, int Flags, int Target)
{
    const int Fd = open(Path.empty() ? "/dev/null" : Path.c_str(), Flags, 0600);
    // This runs in the forked child, so a failure ends it with _exit, which skips the exit
    // handlers and buffers copied from the parent.
    if (Fd < 0)
        _exit(127);
    dup2(Fd, Target);
    if (Fd != Target)
        close(Fd);
}

} // namespace

FleetProcess::~FleetProcess()
{
    Stop();
}

bool FleetProcess::Start(const std::vector<std::string>& Arguments, const std::string& Input,
                         const std::string& Output, const std::vector<std::pair<int, int>>& Descriptors)
{
    std::vector<char*> Argv;
    for (const std::string& A : Arguments)
        Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    Status = -1;
    Child = fork();
    if (Child < 0)
        return false;
    if (Child == 0) {
        setpgid(0, 0);
        Redirect(Input, O_RDONLY, 0);
        Redirect(Output, O_WRONLY | O_CREAT | O_TRUNC, 1);
        dup2(1, 2);
        // Parent descriptors first moved out of the way of the child numbers they go to.
        std::vector<int> Moved;
        // With the pairs (3, 5) and (4, 3), copying 5 to 3 directly would overwrite the parent's 3
        // before it reached 4. Copies from 100 upwards avoid that, and dup2 leaves the final
        // numbers open across exec.
        for (const auto& D : Descriptors)
            Moved.push_back(fcntl(D.second, F_DUPFD, 100));
        for (size_t i = 0; i < Descriptors.size(); i++) {
            dup2(Moved[i], Descriptors[i].first);
            close(Moved[i]);
        }
        execvp(Argv[0], Argv.data());
        _exit(127);
    }
    setpgid(Child, Child); // also here, so that a Stop right after the fork finds the group
    return true;
}

bool FleetProcess::Running()
{
    if (Child < 0)
        return false;
    int S = 0;
    const pid_t Done = waitpid(Child, &S, WNOHANG);
    if (Done == 0)
        return true;
    // A status can be collected only once, so it is stored here. Child is cleared because the
    // system may give the number to another process.
    Status = Done == Child && WIFEXITED(S) ? WEXITSTATUS(S) : -1;
    Child = -1;
    return false;
}

int FleetProcess::Wait(int TimeOut_ms)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOut_ms);
    while (Running()) {
        if (std::chrono::steady_clock::now() >= Deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(Poll_ms));
    }
    return Status;
}

void FleetProcess::Stop()
{
    if (Child < 0)
        return;
    kill(-Child, SIGTERM);
    // Wait also gives -1 for a leader that died of the signal, but then Child is already -1. Only
    // a real time-out goes on to SIGKILL.
    if (Wait(StopGrace_ms) == -1 && Child >= 0) {
        kill(-Child, SIGKILL);
        waitpid(Child, nullptr, 0);
        Child = -1;
    }
}

std::string ReadWhole(const std::string& Path)
{
    std::ifstream File(Path, std::ios::binary);
    std::ostringstream Content;
    Content << File.rdbuf();
    return Content.str();
}

Finished RunToEnd(const std::vector<std::string>& Arguments, const std::string& Input, int TimeOut_s)
{
    char OutputPath[] = "/tmp/fleet-output-XXXXXX";
    const int Fd = mkstemp(OutputPath);
    close(Fd);
    Finished Result;
    FleetProcess Program;
    if (Program.Start(Arguments, Input, OutputPath)) {
        Result.ExitStatus = Program.Wait(TimeOut_s * 1000);
        Program.Stop();
    }
    Result.Output = ReadWhole(OutputPath);
    unlink(OutputPath);
    return Result;
}

int ServeOnFreePort(FleetProcess* Server, const std::function<std::vector<std::string>(int)>& Command,
                    const std::string& Path, int TimeOut_ms)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOut_ms);
    int Port = 0;
    while (std::chrono::steady_clock::now() < Deadline) {
        // A server that ended, perhaps because its port was taken, is started again on a new port;
        // one that runs but does not answer yet keeps its port.
        if (!Server->Running()) {
            Port = LoopbackHttp::FreePort();
            if (!Server->Start(Command(Port), "", ""))
                return 0;
        }
        if (LoopbackHttp::Get(Port, Path))
            return Port;
        std::this_thread::sleep_for(std::chrono::milliseconds(Poll_ms));
    }
    return 0;
}
