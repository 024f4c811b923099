#include "CaptureHarness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

const int RunTimeOut_s = 120;

double Now_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

[[noreturn]] void Exec(const std::vector<std::string>& Argv, const std::string& Directory)
{
    const int Null = open("/dev/null", O_RDONLY);
    dup2(Null, STDIN_FILENO);
    if (chdir(Directory.c_str()) != 0)
        _exit(126);
    std::vector<char*> Args;
    for (const std::string& a : Argv)
        Args.push_back(const_cast<char*>(a.c_str()));
    Args.push_back(nullptr);
    execv(Args[0], Args.data());
    _exit(127);
}

// Reads every descriptor until all of them reach their end, or the time is up.
void Collect(int* Fds, std::string** Into, int Count, pid_t Child, CaptureRun* Run)
{
    const double Deadline = Now_s() + RunTimeOut_s;
    int Open = Count;
    char Chunk[4096];
    while (Open > 0) {
        const double Left = Deadline - Now_s();
        if (Left <= 0) {
            Run->TimedOut = true;
            kill(Child, SIGKILL);
            break;
        }
        pollfd p[2];
        for (int i = 0; i < Count; i++)
            p[i] = {Fds[i], static_cast<short>(Fds[i] >= 0 ? POLLIN : 0), 0};
        if (poll(p, static_cast<nfds_t>(Count), static_cast<int>(Left * 1000) + 1) <= 0)
            continue;
        for (int i = 0; i < Count; i++) {
            if (Fds[i] < 0 || p[i].revents == 0)
                continue;
            const ssize_t n = read(Fds[i], Chunk, sizeof Chunk);
            if (n <= 0) { // a pty master reads EIO once the child has gone
                close(Fds[i]);
                Fds[i] = -1;
                Open--;
                continue;
            }
            Into[i]->append(Chunk, static_cast<size_t>(n));
        }
    }
    for (int i = 0; i < Count; i++)
        if (Fds[i] >= 0)
            close(Fds[i]);
}

int Reap(pid_t Child)
{
    int Status = 0;
    waitpid(Child, &Status, 0);
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

} // namespace

CaptureRun RunCommand(const std::vector<std::string>& Argv, const std::string& Directory, bool OnTerminal)
{
    CaptureRun Run;
    if (OnTerminal) {
        int Master = -1;
        const pid_t Child = forkpty(&Master, nullptr, nullptr, nullptr);
        if (Child < 0)
            return Run;
        if (Child == 0)
            Exec(Argv, Directory);
        std::string* Into[] = {&Run.Output};
        Collect(&Master, Into, 1, Child, &Run);
        Run.ExitStatus = Reap(Child);
        return Run;
    }
    int Out[2], Err[2];
    if (pipe2(Out, O_CLOEXEC) != 0 || pipe2(Err, O_CLOEXEC) != 0)
        return Run;
    const pid_t Child = fork();
    if (Child == 0) {
        dup2(Out[1], STDOUT_FILENO);
        dup2(Err[1], STDERR_FILENO);
        Exec(Argv, Directory);
    }
    close(Out[1]);
    close(Err[1]);
    int Fds[] = {Out[0], Err[0]};
    std::string* Into[] = {&Run.Output, &Run.Errors};
    Collect(Fds, Into, 2, Child, &Run);
    Run.ExitStatus = Reap(Child);
    return Run;
}

std::string ReadFile(const std::string& Path)
{
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& Path, const std::string& Bytes)
{
    std::ofstream Out(Path, std::ios::binary);
    Out << Bytes;
    return static_cast<bool>(Out.flush());
}

bool Exists(const std::string& Path)
{
    struct stat Info;
    return lstat(Path.c_str(), &Info) == 0;
}

std::vector<std::string> DirectoryEntries(const std::string& Path)
{
    std::vector<std::string> Names;
    DIR* Dir = opendir(Path.c_str());
    if (Dir == nullptr)
        return Names;
    while (dirent* Entry = readdir(Dir)) {
        const std::string Name = Entry->d_name;
        if (Name != "." && Name != "..")
            Names.push_back(Name);
    }
    closedir(Dir);
    std::sort(Names.begin(), Names.end());
    return Names;
}

ScratchDirectory::ScratchDirectory()
{
    const char* Base = getenv("TMPDIR");
    std::string Template = std::string(Base ? Base : "/tmp") + "/talvorn_capture_test.XXXXXX";
    if (mkdtemp(&Template[0]) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    Root = Template;
}

ScratchDirectory::~ScratchDirectory()
{
    const std::string Command = "rm -rf '" + Root + "'";
    if (system(Command.c_str()) != 0) {
        // Under the temporary directory: nothing more to do from a destructor.
    }
}
