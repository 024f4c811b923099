#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace {

double Now_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

[[noreturn]] void ExecChild(const std::string& Program, const std::vector<std::string>& Arguments,
                            const std::string& WorkingDirectory, int OutputFd)
{
    dup2(OutputFd, STDOUT_FILENO);
    int Null = open("/dev/null", O_RDONLY);
    dup2(Null, STDIN_FILENO);
    if (chdir(WorkingDirectory.c_str()) != 0)
        _exit(126);
    std::vector<char*> Argv;
    Argv.push_back(const_cast<char*>(Program.c_str()));
    for (const std::string& a : Arguments)
        Argv.push_back(const_cast<char*>(a.c_str()));
    Argv.push_back(nullptr);
    execv(Program.c_str(), Argv.data());
    _exit(127);
}

} // namespace

ProgramRun RunProgram(const std::string& Program, const std::vector<std::string>& Arguments,
                      const std::string& WorkingDirectory, int TimeOut_s)
{
    ProgramRun Run;
    int Pipe[2];
    if (pipe2(Pipe, O_CLOEXEC) != 0)
        return Run;
    const pid_t Child = fork();
    if (Child == 0)
        ExecChild(Program, Arguments, WorkingDirectory, Pipe[1]);
    close(Pipe[1]);

    const double Deadline = Now_s() + TimeOut_s;
    char Chunk[4096];
    for (;;) {
        const double Left = Deadline - Now_s();
        if (Left <= 0) {
            Run.TimedOut = true;
            kill(Child, SIGKILL);
            break;
        }
        pollfd p = {Pipe[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(Left * 1000) + 1) <= 0)
            continue;
        const ssize_t n = read(Pipe[0], Chunk, sizeof Chunk);
        if (n <= 0)
            break;
        Run.Output.append(Chunk, static_cast<size_t>(n));
    }
    close(Pipe[0]);
    int Status = 0;
    waitpid(Child, &Status, 0);
    if (WIFEXITED(Status))
        Run.ExitStatus = WEXITSTATUS(Status);
    return Run;
}

TempDirectory::TempDirectory()
{
    const char* Base = getenv("TMPDIR");
    std::string Template = std::string(Base ? Base : "/tmp") + "/robot_checkup_test.XXXXXX";
    if (mkdtemp(&Template[0]) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    Root = Template;
}

TempDirectory::~TempDirectory()
{
    std::string Command = "rm -rf '" + Root + "'";
    if (system(Command.c_str()) != 0) {
        // Nothing more to do from a destructor; the directory is under /tmp.
    }
}

void TempDirectory::WriteFile(const std::string& RelativePath, const std::string& Content) const
{
    std::ofstream File(Root + "/" + RelativePath, std::ios::binary);
    File << Content;
}

void TempDirectory::MakeDirectory(const std::string& RelativePath) const
{
    mkdir((Root + "/" + RelativePath).c_str(), 0755);
}
