#include "HistoryProgram.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace {

const int TimeOut_s = 60;
const int TermGrace_ms = 5000;

long long Now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

[[noreturn]] void ExecChild(const std::vector<std::string>& Arguments, const HistoryOptions& Options, int OutFd,
                            int ErrFd)
{
    setpgid(0, 0);
    dup2(OutFd, STDOUT_FILENO);
    dup2(ErrFd, STDERR_FILENO);
    const int Null = open("/dev/null", O_RDONLY);
    dup2(Null, STDIN_FILENO);
    if (chdir(Options.WorkingDirectory.c_str()) != 0)
        _exit(126);
    for (const std::string& Setting : Options.Environment)
        putenv(const_cast<char*>(Setting.c_str()));
    if (Options.AsNobody) {
        uid_t User;
        gid_t Group;
        if (!NobodyIds(&User, &Group) || setgroups(0, nullptr) != 0 || setgid(Group) != 0 || setuid(User) != 0)
            _exit(125);
    }
    if (Options.OpenFiles != 0) {
        const rlimit Limit = {Options.OpenFiles, Options.OpenFiles};
        if (setrlimit(RLIMIT_NOFILE, &Limit) != 0)
            _exit(124);
    }
    std::vector<char*> Argv;
    const std::string Program = TALVORN_HISTORY;
    Argv.push_back(const_cast<char*>(Program.c_str()));
    for (const std::string& a : Arguments)
        Argv.push_back(const_cast<char*>(a.c_str()));
    Argv.push_back(nullptr);
    execv(Program.c_str(), Argv.data());
    _exit(127);
}

// True once the child has exited within Wait_ms.
bool Reaped(pid_t Child, int Wait_ms, int* Status)
{
    const long long End = Now_ms() + Wait_ms;
    for (;;) {
        if (waitpid(Child, Status, WNOHANG) == Child)
            return true;
        if (Now_ms() >= End)
            return false;
        // The group's exit is what is awaited; poll wakes up for nothing, briefly.
        poll(nullptr, 0, 10);
    }
}

} // namespace

bool NobodyIds(uid_t* User, gid_t* Group)
{
    const passwd* Nobody = getpwnam("nobody");
    if (Nobody == nullptr)
        return false;
    *User = Nobody->pw_uid;
    *Group = Nobody->pw_gid;
    return true;
}

HistoryRun RunTalvornHistory(const std::vector<std::string>& Arguments, const HistoryOptions& Options)
{
    HistoryRun Run;
    int Out[2];
    int Err[2];
    if (pipe2(Out, O_CLOEXEC) != 0)
        return Run;
    if (pipe2(Err, O_CLOEXEC) != 0) {
        close(Out[0]);
        close(Out[1]);
        return Run;
    }
    const pid_t Child = fork();
    if (Child == 0)
        ExecChild(Arguments, Options, Out[1], Err[1]);
    setpgid(Child, Child);
    close(Out[1]);
    close(Err[1]);

    const long long Deadline = Now_ms() + TimeOut_s * 1000LL;
    pollfd Streams[2] = {{Out[0], POLLIN, 0}, {Err[0], POLLIN, 0}};
    std::string* Texts[2] = {&Run.Out, &Run.Err};
    int Open = 2;
    char Chunk[65536];
    while (Open > 0) {
        const long long Left = Deadline - Now_ms();
        if (Left <= 0) {
            Run.TimedOut = true;
            break;
        }
        if (poll(Streams, 2, static_cast<int>(Left)) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if (Streams[i].fd < 0 || Streams[i].revents == 0)
                continue;
            const ssize_t n = read(Streams[i].fd, Chunk, sizeof Chunk);
            if (n > 0) {
                Texts[i]->append(Chunk, static_cast<size_t>(n));
            } else {
                close(Streams[i].fd);
                Streams[i].fd = -1;
                Open--;
            }
        }
    }
    for (pollfd& S : Streams)
        if (S.fd >= 0)
            close(S.fd);
    int Status = 0;
    if (Run.TimedOut) {
        killpg(Child, SIGTERM);
        if (!Reaped(Child, TermGrace_ms, &Status)) {
            killpg(Child, SIGKILL);
            waitpid(Child, &Status, 0);
        }
    } else {
        waitpid(Child, &Status, 0);
    }
    if (WIFEXITED(Status))
        Run.ExitStatus = WEXITSTATUS(Status);
    return Run;
}
