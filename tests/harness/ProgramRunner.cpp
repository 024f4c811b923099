#include "ProgramRunner.h"

#include "TestFiles.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace TestHarness {

namespace {

using Clock = std::chrono::steady_clock;

// After SIGKILL only a process stuck in the kernel can last; past this the run
// reports the group as not ended instead of hanging the test.
const int KillWait_ms = 10000;
// Output still open once the group is gone belongs to a process that left it.
const int OutputCloseWait_ms = 2000;
// Without a pidfd the leader's end is looked for this often.
const int LeaderLook_ms = 10;
// While the output stays open after the leader's end, its group is looked at this often.
const int GroupLook_ms = 50;
const unsigned CloseRangeCloexec = 1u << 2; // CLOSE_RANGE_CLOEXEC

// Orphans of the programs' own children come back to the test, so that their
// zombies can be reaped and a group seen empty, whatever reaps at pid 1.
void BecomeSubreaper()
{
    // A static initializer, so the prctl runs once per process however many programs are started.
    static const bool Done = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    (void)Done;
}

// Descriptors meant for 0, 1 and 2 must not be 0, 1 or 2 themselves.
int AboveStandard(int Fd)
{
    // If the test runs with descriptor 0 closed, a new pipe could land on 0 and a dup2 in the
    // child would overwrite it. Such a one moves to the lowest free number from 3 up; -1 passes
    // through as the failure it is.
    if (Fd < 0 || Fd > STDERR_FILENO)
        return Fd;
    const int Moved = fcntl(Fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(Fd);
    return Moved;
}

// On false one end may be open and the other -1; the caller closes both.
bool MakePipe(int Fds[2])
{
    if (pipe2(Fds, O_CLOEXEC) != 0)
        return false;
    Fds[0] = AboveStandard(Fds[0]);
    Fds[1] = AboveStandard(Fds[1]);
    return Fds[0] >= 0 && Fds[1] >= 0;
}

int OpenNull(int Flags)
{
    return AboveStandard(open("/dev/null", Flags | O_CLOEXEC));
}

void CloseFd(int* Fd)
{
    if (*Fd >= 0)
        close(*Fd);
    *Fd = -1;
}

// Built before the fork, because the child may not allocate. The "=" is part of the comparison: a
// setting for HOME drops "HOME=/root" but keeps "HOMEDIR=/x".
std::vector<std::string> Environment(const ProgramLaunch& Launch)
{
    std::vector<std::string> Entries;
    for (char** Entry = environ; *Entry != nullptr; ++Entry) {
        const std::string Text = *Entry;
        bool Replaced = false;
        for (const auto& Setting : Launch.Environment)
            Replaced = Replaced || Text.compare(0, Setting.first.size() + 1, Setting.first + "=") == 0;
        if (!Replaced)
            Entries.push_back(Text);
    }
    for (const auto& Setting : Launch.Environment)
        Entries.push_back(Setting.first + "=" + Setting.second);
    return Entries;
}

// The pointers lead into the strings' own buffers, so Strings must stay alive and unchanged until
// the exec. execve needs the null at the end.
std::vector<char*> Pointers(std::vector<std::string>& Strings)
{
    std::vector<char*> Result;
    for (std::string& S : Strings)
        Result.push_back(&S[0]);
    Result.push_back(nullptr);
    return Result;
}

// What the child does between fork and exec; only async-signal-safe calls.
struct ChildPlan
{
    int In, Out, Err; // -1: keep the test's own
    int Terminal;     // the slave, or -1
    const char* Directory;
    uid_t User;
    gid_t Group;
    rlim_t OpenFiles;
    char** Argv;
    char** Envp;
    int Report; // gets errno when the exec fails
};

[[noreturn]] void BecomeProgram(const ChildPlan& Plan)
{
    // A session of its own: a process that leaves the group, as a model under
    // its supervisor does, is still found by its session.
    setsid();
    // Only a session leader can take a controlling terminal, hence after setsid.
    if (Plan.Terminal >= 0)
        ioctl(Plan.Terminal, TIOCSCTTY, 0);
    // Blocked and ignored signals survive an exec: a test that ignores SIGTERM would otherwise
    // pass that on, and the program would never heed the grace period.
    sigset_t None;
    sigemptyset(&None);
    sigprocmask(SIG_SETMASK, &None, nullptr);
    struct sigaction Default;
    std::memset(&Default, 0, sizeof Default);
    Default.sa_handler = SIG_DFL;
    for (int Number = 1; Number < NSIG; ++Number)
        if (Number != SIGKILL && Number != SIGSTOP)
            sigaction(Number, &Default, nullptr);
    // dup2 leaves its copy without close-on-exec, so 0, 1 and 2 survive the exec. As the sources
    // are all above 2, no copy overwrites one still needed.
    if (Plan.In >= 0)
        dup2(Plan.In, STDIN_FILENO);
    if (Plan.Out >= 0)
        dup2(Plan.Out, STDOUT_FILENO);
    if (Plan.Err >= 0)
        dup2(Plan.Err, STDERR_FILENO);
    // No descriptor of the test, a pseudo-terminal above all, goes with the program.
    syscall(SYS_close_range, STDERR_FILENO + 1, ~0u, CloseRangeCloexec);
    // The first step to fail skips the rest. The limit and groups come before setuid, which gives
    // up the right to change them, and chdir comes after it, so the directory must be open to the
    // new user.
    int Error = 0;
    const rlimit Limit = {Plan.OpenFiles, Plan.OpenFiles};
    if (Plan.OpenFiles != 0 && setrlimit(RLIMIT_NOFILE, &Limit) != 0)
        Error = errno;
    else if (Plan.User != static_cast<uid_t>(-1) &&
             (setgroups(0, nullptr) != 0 || setgid(Plan.Group) != 0 || setuid(Plan.User) != 0))
        Error = errno;
    else if (Plan.Directory != nullptr && chdir(Plan.Directory) != 0)
        Error = errno;
    else {
        execve(Plan.Argv[0], Plan.Argv, Plan.Envp);
        Error = errno;
    }
    // Report is still open here, since the descriptors were only marked to close at a successful
    // exec.
    const ssize_t Written = write(Plan.Report, &Error, sizeof Error);
    (void)Written;
    // _exit runs no exit handlers and flushes no stdio buffers, which are copies of the test's.
    _exit(127);
}

// The processes of a session as /proc lists them: alive, and dead ones the test
// has to reap (those that left the group came back to it as orphans).
void ScanSession(pid_t Session, std::vector<pid_t>* Alive, std::vector<pid_t>* OursDead)
{
    DIR* Proc = opendir("/proc");
    if (Proc == nullptr)
        return;
    const pid_t Self = getpid();
    while (dirent* Entry = readdir(Proc)) {
        char* End;
        const long Pid = strtol(Entry->d_name, &End, 10);
        if (*End != '\0' || Pid <= 0)
            continue;
        // "pid (comm) state ppid pgrp session ...": comm may hold anything, even ')'.
        const std::string Stat = ReadFile("/proc/" + std::string(Entry->d_name) + "/stat");
        // With "42 (a) b) S 1 42 42", reading from the last ')' gives state S, parent 1, group 42
        // and session 42. A process that vanished meanwhile reads as empty and is skipped.
        const size_t Close = Stat.rfind(')');
        char State = 0;
        int Parent = 0, Group = 0, Its_Session = 0;
        if (Close == std::string::npos ||
            sscanf(Stat.c_str() + Close + 1, " %c %d %d %d", &State, &Parent, &Group, &Its_Session) != 4 ||
            Its_Session != Session)
            continue;
        if (State != 'Z')
            Alive->push_back(static_cast<pid_t>(Pid));
        else if (Parent == Self && Group != Session) // the group's own, leader first, are reaped with its status
            OursDead->push_back(static_cast<pid_t>(Pid));
    }
    closedir(Proc);
}

// An unreaped zombie still counts as a member for kill, so the group shows as empty only once its
// dead are reaped. ESRCH is asked for because EPERM would mean that somebody is there.
bool Gone(pid_t Leader)
{
    std::vector<pid_t> Alive, Dead;
    ScanSession(Leader, &Alive, &Dead);
    for (const pid_t Zombie : Dead)
        waitpid(Zombie, nullptr, WNOHANG);
    return kill(-Leader, 0) != 0 && errno == ESRCH && Alive.empty();
}

// The group call misses members that moved to a group of their own; the session scan reaches them.
// Those still in the group may get the signal twice.
void SignalAll(pid_t Leader, int Signal)
{
    kill(-Leader, Signal);
    for (const pid_t Member : SessionMembers(Leader))
        kill(Member, Signal);
}

// "pid (name)", for the report of a leftover.
std::string Described(pid_t Pid)
{
    std::string Name = ReadFile("/proc/" + std::to_string(Pid) + "/comm");
    if (!Name.empty() && Name.back() == '\n')
        Name.pop_back();
    return std::to_string(Pid) + " (" + Name + ")";
}

std::vector<std::string> Descriptions(const std::vector<pid_t>& Pids)
{
    std::vector<std::string> Result;
    for (const pid_t Pid : Pids)
        Result.push_back(Described(Pid));
    return Result;
}

std::string Link(const std::string& Path)
{
    char Target[PATH_MAX];
    const ssize_t Length = readlink(Path.c_str(), Target, sizeof Target);
    return Length > 0 ? std::string(Target, static_cast<size_t>(Length)) : std::string();
}

// "pipe:[inode]" as /proc shows a descriptor on the pipe Fd is an end of; empty when Fd is none.
std::string PipeLink(int Fd)
{
    struct stat Info;
    if (Fd < 0 || fstat(Fd, &Info) != 0 || !S_ISFIFO(Info.st_mode))
        return "";
    return "pipe:[" + std::to_string(Info.st_ino) + "]";
}

bool HoldsOneOf(const std::string& Process, const std::vector<std::string>& Links)
{
    DIR* Fds = opendir((Process + "/fd").c_str());
    if (Fds == nullptr)
        return false;
    bool Holds = false;
    while (dirent* Entry = readdir(Fds)) {
        const std::string Target = Link(Process + "/fd/" + Entry->d_name);
        for (const std::string& Wanted : Links)
            Holds = Holds || Target == Wanted;
    }
    closedir(Fds);
    return Holds;
}

// The live processes but the test that hold one of Links. A child of the test
// between its fork and its exec still runs the test's program: it is not one.
std::vector<pid_t> Holders(const std::vector<std::string>& Links)
{
    std::vector<pid_t> Found;
    DIR* Proc = opendir("/proc");
    if (Proc == nullptr)
        return Found;
    const pid_t Self = getpid();
    const std::string OwnProgram = Link("/proc/self/exe");
    while (dirent* Entry = readdir(Proc)) {
        char* End;
        const long Pid = strtol(Entry->d_name, &End, 10);
        const std::string Process = "/proc/" + std::string(Entry->d_name);
        if (*End != '\0' || Pid <= 0 || Pid == Self || Link(Process + "/exe") == OwnProgram)
            continue;
        if (HoldsOneOf(Process, Links))
            Found.push_back(static_cast<pid_t>(Pid));
    }
    closedir(Proc);
    return Found;
}

// Ended: reaped when it came back to the test, or a zombie of someone else's.
bool Ended(pid_t Pid)
{
    waitpid(Pid, nullptr, WNOHANG);
    const std::string Stat = ReadFile("/proc/" + std::to_string(Pid) + "/stat");
    const size_t Close = Stat.rfind(')');
    return Close == std::string::npos || Stat.compare(Close, 3, ") Z") == 0;
}

// SIGTERM, Grace_ms, then SIGKILL to each of Pids; true once all have ended.
bool EndEach(const std::vector<pid_t>& Pids, int Grace_ms)
{
    for (const int Signal : {SIGTERM, SIGKILL}) {
        for (const pid_t Pid : Pids) {
            kill(Pid, Signal);
            kill(Pid, SIGCONT);
        }
        const Clock::time_point Deadline =
            Clock::now() + std::chrono::milliseconds(Signal == SIGTERM ? Grace_ms : KillWait_ms);
        bool All = false;
        while (!(All = std::all_of(Pids.begin(), Pids.end(), Ended)) && Clock::now() < Deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (All)
            return true;
    }
    return false;
}

void TellLeftovers(const std::string& Program, const std::vector<std::string>& Leftovers)
{
    std::string Names;
    for (const std::string& Name : Leftovers)
        Names += (Names.empty() ? "" : ", ") + Name;
    fprintf(stderr, "test harness: ended what %s left behind: %s\n", Program.c_str(), Names.c_str());
}

} // namespace

// A thread still joinable at its destruction would terminate the whole test; Stop joins it.
Program::~Program()
{
    if (Running)
        Stop();
}

bool Program::Start(const ProgramLaunch& Wanted)
{
    if (Running) {
        StartProblem = "already running";
        return false;
    }
    Launch = Wanted;
    StartProblem.clear();
    OutputBytes.clear();
    ErrorBytes.clear();
    PendingInput = Launch.Input;
    InputClosing = !Launch.InputStaysOpen;
    Quit = Reaped = StatusLost = false;
    LeaderStatus = 0;
    if (Launch.Argv.empty()) {
        StartProblem = "no program";
        return false;
    }
    BecomeSubreaper();

    std::vector<std::string> ArgvStrings = Launch.Argv, EnvStrings = Environment(Launch);
    std::vector<char*> Argv = Pointers(ArgvStrings), Envp = Pointers(EnvStrings);

    // Child ends first, then ours; -1 where there is none.
    int In[2] = {-1, -1}, Out[2] = {-1, -1}, Err[2] = {-1, -1}, Report[2] = {-1, -1}, Slave = -1;
    bool Made = MakePipe(Report) && MakePipe(WakeFds);
    if (!Launch.Input.empty() || Launch.InputStaysOpen)
        Made = Made && MakePipe(In) && fcntl(In[1], F_SETFL, O_NONBLOCK) == 0;
    else
        Made = Made && (In[0] = OpenNull(O_RDONLY)) >= 0;
    if (Launch.OnTerminal) {
        int Master = -1;
        Made = Made && openpty(&Master, &Slave, nullptr, nullptr, nullptr) == 0;
        Out[1] = AboveStandard(Master);
        Slave = AboveStandard(Slave);
        Made = Made && Out[1] >= 0 && Slave >= 0 && fcntl(Out[1], F_SETFD, FD_CLOEXEC) == 0 &&
               fcntl(Slave, F_SETFD, FD_CLOEXEC) == 0;
        Out[0] = Err[0] = Slave;
    } else {
        const std::pair<Stream, int*> Streams[] = {{Launch.Output, Out}, {Launch.Errors, Err}};
        for (const auto& S : Streams) {
            if (S.first == Stream::Capture && (Made = Made && MakePipe(S.second)))
                std::swap(S.second[0], S.second[1]); // the child writes, the collector reads
            else if (S.first == Stream::Discard)
                Made = Made && (S.second[0] = OpenNull(O_WRONLY)) >= 0;
        }
    }

    const ChildPlan Plan = {In[0], Out[0], Err[0], Slave,
                            Launch.WorkingDirectory.empty() ? nullptr : Launch.WorkingDirectory.c_str(),
                            Launch.User, Launch.Group, Launch.OpenFiles,
                            Argv.data(), Envp.data(), Report[1]};
    const pid_t Child = Made ? fork() : -1;
    if (Child == 0)
        BecomeProgram(Plan);
    const int Saved = errno;
    for (int* Fd : {&In[0], &Out[0], &Err[0], &Report[1]})
        if (*Fd != Slave)
            CloseFd(Fd);
    CloseFd(&Slave);
    if (Child < 0) {
        StartProblem = std::string(Made ? "cannot fork: " : "cannot make its descriptors: ") + strerror(Saved);
        for (int* Fd : {&In[1], &Out[1], &Err[1], &Report[0], &WakeFds[0], &WakeFds[1]})
            CloseFd(Fd);
        return false;
    }
    // The report's end (the exec) comes after setsid: no window without the group.
    Leader = Child;
    int Error = 0;
    ssize_t Got;
    while ((Got = read(Report[0], &Error, sizeof Error)) < 0 && errno == EINTR) {
    }
    CloseFd(&Report[0]);
    if (Got == static_cast<ssize_t>(sizeof Error))
        StartProblem = "cannot run " + Launch.Argv[0] + ": " + strerror(Error);

    LeaderFd = static_cast<int>(syscall(SYS_pidfd_open, Child, 0));
    InputFd = In[1];
    OutputFd = Out[1];
    ErrorsFd = Err[1];
    PipeLinks.clear();
    for (const int Fd : {InputFd, OutputFd, ErrorsFd})
        if (!PipeLink(Fd).empty())
            PipeLinks.push_back(PipeLink(Fd));
    OutputOpen = OutputFd >= 0;
    ErrorsOpen = ErrorsFd >= 0;
    Running = true;
    Collector = std::thread(&Program::Collect, this);
    return true;
}

void Program::Wake()
{
    const char Byte = 0;
    const ssize_t Written = write(WakeFds[1], &Byte, 1);
    (void)Written;
}

// Only queues the bytes; the collector writes them when the pipe has room.
void Program::Send(const std::string& Bytes)
{
    {
        std::lock_guard<std::mutex> Guard(Lock);
        PendingInput += Bytes;
    }
    Wake();
}

// Bytes already queued are still written first: Send("a") and then CloseInput() gives the program
// "a" and the end of input.
void Program::CloseInput()
{
    {
        std::lock_guard<std::mutex> Guard(Lock);
        InputClosing = true;
    }
    Wake();
}

// Lock keeps the collector from reaping the leader between the check and the kill, so the number
// cannot pass to another process in between.
bool Program::Signal(int Number)
{
    std::lock_guard<std::mutex> Guard(Lock);
    return Running && !Reaped && kill(Leader, Number) == 0;
}

std::string Program::Output() const
{
    std::lock_guard<std::mutex> Guard(Lock);
    return OutputBytes;
}

std::string Program::Errors() const
{
    std::lock_guard<std::mutex> Guard(Lock);
    return ErrorBytes;
}

// This and the other conditions run inside WaitUntil with Lock already held and must not take it
// again. The whole text is searched each time, so a match split over two reads is found.
bool Program::HasOutput(const std::string& Text) const
{
    return OutputBytes.find(Text) != std::string::npos;
}

bool Program::HasErrors(const std::string& Text) const
{
    return ErrorBytes.find(Text) != std::string::npos;
}

// The unused string gives it the signature WaitUntil expects.
bool Program::LeaderEnded(const std::string&) const
{
    return Reaped;
}

bool Program::OutputsClosedLocked() const
{
    return !OutputOpen && !ErrorsOpen;
}

// A child that keeps the leader's output open holds this false after the leader has ended.
bool Program::RunEnded(const std::string&) const
{
    return Reaped && OutputsClosedLocked();
}

bool Program::WaitUntil(int TimeOut_ms, bool (Program::*Done)(const std::string&) const, const std::string& Text)
{
    std::unique_lock<std::mutex> Guard(Lock);
    // Without a collector nothing would notify, so the answer comes at once from what the last run
    // left.
    if (!Running)
        return (this->*Done)(Text);
    return Changed.wait_for(Guard, std::chrono::milliseconds(TimeOut_ms), [&] { return (this->*Done)(Text); });
}

bool Program::WaitForOutput(const std::string& Text, int TimeOut_ms)
{
    return WaitUntil(TimeOut_ms, &Program::HasOutput, Text);
}

bool Program::WaitForErrors(const std::string& Text, int TimeOut_ms)
{
    return WaitUntil(TimeOut_ms, &Program::HasErrors, Text);
}

bool Program::WaitForExit(int TimeOut_ms)
{
    return WaitUntil(TimeOut_ms, &Program::LeaderEnded, "");
}

// Takes every dead child of the group, adopted orphans included, but keeps only the leader's
// status. WNOHANG matters, as the caller holds Lock.
void Program::ReapLocked()
{
    int Status = 0;
    pid_t Pid;
    while ((Pid = waitpid(-Leader, &Status, WNOHANG)) > 0) {
        if (Pid == Leader) {
            Reaped = true;
            LeaderStatus = Status;
        }
    }
    // Someone else's wait took it: its status is lost, its end is not.
    if (!Reaped && waitpid(Leader, &Status, WNOHANG) < 0 && errno == ECHILD)
        Reaped = StatusLost = true;
}

bool Program::GroupGoneLocked()
{
    ReapLocked();
    return Gone(Leader);
}

void Program::Pump(int* Fd, std::string* Into, bool* Open, char* Chunk, size_t Size)
{
    // One read per poll, outside Lock: a second could block on an empty pipe. What is left makes
    // the next poll return at once.
    const ssize_t Got = read(*Fd, Chunk, Size);
    if (Got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    std::lock_guard<std::mutex> Guard(Lock);
    if (Got > 0) {
        Into->append(Chunk, static_cast<size_t>(Got));
        return;
    }
    // The end, or EIO on a terminal nobody holds any more.
    CloseFd(Fd);
    *Open = false;
}

// With 1048576 bytes pending and a pipe that takes 65536, 983040 stay queued for the next pass.
// The input is closed only once the queue is empty.
void Program::Feed()
{
    std::lock_guard<std::mutex> Guard(Lock);
    if (!PendingInput.empty()) {
        const ssize_t Put = write(InputFd, PendingInput.data(), PendingInput.size());
        if (Put > 0)
            PendingInput.erase(0, static_cast<size_t>(Put));
        else if (Put < 0 && errno != EAGAIN && errno != EINTR)
            PendingInput.clear(); // the program closed its input
    }
    if (PendingInput.empty() && InputClosing)
        CloseFd(&InputFd);
}

void Program::Collect()
{
    // A program that closed its input must not end the test with SIGPIPE.
    sigset_t Pipe;
    sigemptyset(&Pipe);
    sigaddset(&Pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &Pipe, nullptr);
    char Chunk[65536];
    for (;;) {
        bool Feeding, LookForLeader;
        {
            std::lock_guard<std::mutex> Guard(Lock);
            if (Quit)
                break;
            // An idle pipe is always writable, so it is polled only with bytes to write or a close
            // to do; otherwise the loop would spin.
            Feeding = InputFd >= 0 && (!PendingInput.empty() || InputClosing);
            LookForLeader = LeaderFd < 0 && !Reaped;
        }
        pollfd P[5];
        int N = 0;
        P[N++] = {WakeFds[0], POLLIN, 0};
        const int OutAt = OutputFd >= 0 ? N : -1;
        if (OutAt >= 0)
            P[N++] = {OutputFd, POLLIN, 0};
        const int ErrAt = ErrorsFd >= 0 ? N : -1;
        if (ErrAt >= 0)
            P[N++] = {ErrorsFd, POLLIN, 0};
        const int InAt = Feeding ? N : -1;
        if (InAt >= 0)
            P[N++] = {InputFd, POLLOUT, 0};
        const int LeaderAt = LeaderFd >= 0 ? N : -1;
        if (LeaderAt >= 0)
            P[N++] = {LeaderFd, POLLIN, 0};
        // Without a time-out only the descriptors can end this wait, which is why each change from
        // outside needs Wake.
        if (poll(P, static_cast<nfds_t>(N), LookForLeader ? LeaderLook_ms : -1) < 0 && errno != EINTR)
            break;
        if (P[0].revents != 0) {
            char Drain[64];
            const ssize_t Drained = read(WakeFds[0], Drain, sizeof Drain);
            (void)Drained;
        }
        // Any event counts, not just POLLIN: a hang-up with no data left comes as POLLHUP, and
        // only the read in Pump turns it into a closed stream.
        if (OutAt >= 0 && P[OutAt].revents != 0)
            Pump(&OutputFd, &OutputBytes, &OutputOpen, Chunk, sizeof Chunk);
        if (ErrAt >= 0 && P[ErrAt].revents != 0)
            Pump(&ErrorsFd, &ErrorBytes, &ErrorsOpen, Chunk, sizeof Chunk);
        if (InAt >= 0 && P[InAt].revents != 0)
            Feed();
        {
            std::lock_guard<std::mutex> Guard(Lock);
            if (LeaderAt < 0 || P[LeaderAt].revents != 0)
                ReapLocked();
            // An ended leader's pidfd stays readable, and keeping it would make every poll return
            // at once.
            if (Reaped)
                CloseFd(&LeaderFd);
        }
        Changed.notify_all();
    }
    // A blocked SIGPIPE from Feed is still pending; the zero time-out takes it without waiting.
    sigset_t Pending;
    sigpending(&Pending);
    if (sigismember(&Pending, SIGPIPE)) {
        const timespec Now = {0, 0};
        sigtimedwait(&Pipe, nullptr, &Now);
    }
}

ProgramResult Program::Finish(int TimeOut_ms)
{
    const Clock::time_point Deadline = Clock::now() + std::chrono::milliseconds(TimeOut_ms);
    const auto Left_ms = [&Deadline] {
        return static_cast<int>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count()));
    };
    bool Ended = WaitUntil(TimeOut_ms, &Program::LeaderEnded, "");
    // The group may still write after its leader; output that only a process
    // outside it holds (a daemon) is not waited for.
    while (Ended && !WaitUntil(std::min(GroupLook_ms, Left_ms()), &Program::RunEnded, "")) {
        std::lock_guard<std::mutex> Guard(Lock);
        if (GroupGoneLocked())
            break;
        Ended = Left_ms() > 0;
    }
    return Close(!Ended);
}

ProgramResult Program::Stop()
{
    return Close(false);
}

void Program::EndGroup(ProgramResult* Result)
{
    std::unique_lock<std::mutex> Guard(Lock);
    if (GroupGoneLocked()) {
        Result->GroupEnded = true;
        return;
    }
    Result->LeftBehind = Reaped && !Result->TimedOut;
    Result->Leftovers = Descriptions(SessionMembers(Leader));
    const struct
    {
        int Signal;
        int Wait_ms;
    } Steps[] = {{SIGTERM, Launch.Grace_ms}, {SIGKILL, KillWait_ms}};
    for (const auto& Step : Steps) {
        Result->Killed = Step.Signal == SIGKILL;
        SignalAll(Leader, Step.Signal);
        SignalAll(Leader, SIGCONT); // a stopped process takes SIGTERM only once it runs
        const Clock::time_point Deadline = Clock::now() + std::chrono::milliseconds(Step.Wait_ms);
        while (!(Result->GroupEnded = GroupGoneLocked()) && Clock::now() < Deadline) {
            Guard.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Guard.lock();
        }
        if (Result->GroupEnded)
            return;
    }
}

// A process of another session that still holds a pipe of the run, a daemon
// started from the program, goes too.
void Program::EndPipeHolders(ProgramResult* Result)
{
    const std::vector<pid_t> Found = Holders(PipeLinks);
    if (Found.empty())
        return;
    const std::vector<std::string> Names = Descriptions(Found);
    Result->Leftovers.insert(Result->Leftovers.end(), Names.begin(), Names.end());
    {
        std::lock_guard<std::mutex> Guard(Lock);
        Result->LeftBehind = Result->LeftBehind || (Reaped && !Result->TimedOut);
    }
    Result->GroupEnded = EndEach(Found, Launch.Grace_ms) && Result->GroupEnded;
}

ProgramResult Program::Close(bool TimedOut)
{
    ProgramResult Result;
    if (!Running)
        return Result;
    Result.TimedOut = TimedOut;
    EndGroup(&Result);
    EndPipeHolders(&Result);
    if (Result.LeftBehind)
        TellLeftovers(Launch.Argv[0], Result.Leftovers);
    WaitUntil(OutputCloseWait_ms, &Program::RunEnded, "");
    {
        std::lock_guard<std::mutex> Guard(Lock);
        Quit = true;
    }
    Wake();
    Collector.join();
    for (int* Fd : {&InputFd, &OutputFd, &ErrorsFd, &LeaderFd, &WakeFds[0], &WakeFds[1]})
        CloseFd(Fd);
    Running = false;
    Result.Output = OutputBytes;
    Result.Errors = ErrorBytes;
    Result.StartProblem = StartProblem;
    const bool Known = Reaped && !StatusLost;
    if (Known && WIFEXITED(LeaderStatus))
        Result.ExitStatus = WEXITSTATUS(LeaderStatus);
    if (Known && WIFSIGNALED(LeaderStatus))
        Result.Signal = WTERMSIG(LeaderStatus);
    return Result;
}

ProgramResult RunProgram(const ProgramLaunch& Launch)
{
    Program Run;
    if (!Run.Start(Launch)) {
        ProgramResult Result;
        Result.StartProblem = Run.Problem();
        return Result;
    }
    return Run.Finish(Launch.TimeOut_ms);
}

// The statuses reaped here are dropped, so on a Program still running this could take the leader's
// status from it.
bool GroupGone(pid_t Group)
{
    while (waitpid(-Group, nullptr, WNOHANG) > 0) {
    }
    return Gone(Group);
}

std::vector<pid_t> SessionMembers(pid_t Session)
{
    std::vector<pid_t> Alive, Dead;
    ScanSession(Session, &Alive, &Dead);
    return Alive;
}

std::vector<std::string> EndLeftovers(pid_t Group, int Grace_ms)
{
    std::vector<pid_t> Left;
    if (!GroupGone(Group)) {
        Left = SessionMembers(Group);
        for (const pid_t Pid : SessionMembers(getsid(0)))
            if (getpgid(Pid) == Group && std::find(Left.begin(), Left.end(), Pid) == Left.end())
                Left.push_back(Pid);
    }
    const std::vector<std::string> Names = Descriptions(Left);
    if (!Left.empty() && !EndEach(Left, Grace_ms))
        kill(-Group, SIGKILL);
    return Names;
}

} // namespace TestHarness
