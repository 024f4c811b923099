#ifndef TESTS_HARNESS_PROGRAM_RUNNER_H
#define TESTS_HARNESS_PROGRAM_RUNNER_H

#include <sys/resource.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Runs a program under test so that nothing it starts outlives the test: it
// leads a process group and a session of its own, and whatever is left of that
// group or session when the run ends, by itself or by its time-out, gets
// SIGTERM, a grace period, then SIGKILL, and is reaped. So is a process of
// another session (a daemon) that still holds a pipe the run gave the program.
// What was left behind is named in the result and on the test's standard error.
namespace TestHarness {

enum class Stream
{
    Capture, // into the result
    Inherit, // the test's own
    Discard, // /dev/null
};

struct ProgramLaunch
{
    std::vector<std::string> Argv; // Argv[0] is the program's path; no shell, no PATH search
    std::string WorkingDirectory;  // empty: the test's own
    std::vector<std::pair<std::string, std::string>> Environment; // set over the test's own

    // Standard input: /dev/null, unless there is Input to feed or it stays open
    // for Program::Send. It is closed once Input has been written, unless it stays open.
    std::string Input;
    bool InputStaysOpen = false;

    Stream Output = Stream::Capture;
    Stream Errors = Stream::Capture;
    // Standard output and error both on one new pseudo-terminal (cooked, as a
    // terminal comes), captured as Output; it is the session's controlling terminal.
    bool OnTerminal = false;

    // As another user (its primary group, no supplementary ones), when User is set;
    // the test runs as root for that.
    uid_t User = static_cast<uid_t>(-1);
    gid_t Group = static_cast<gid_t>(-1);
    rlim_t OpenFiles = 0; // RLIMIT_NOFILE for the program, 0 to leave it

    int TimeOut_ms = 60000; // from the start, for RunProgram
    int Grace_ms = 2000;    // between SIGTERM and SIGKILL
};

struct ProgramResult
{
    std::string Output;
    std::string Errors;
    int ExitStatus = -1; // exit code, or -1 when it did not exit normally
    int Signal = 0;      // the signal that ended it, or 0
    bool TimedOut = false;
    bool Killed = false;       // the group needed SIGKILL
    bool LeftBehind = false;   // processes of its group or session, or holding its pipes, outlived it and were ended
    std::vector<std::string> Leftovers; // "pid (name)" of each process ended after the leader
    bool GroupEnded = false;   // nothing of either is left (false only when it resisted SIGKILL)
    std::string StartProblem;  // why it could not be started, or empty
};

// One program under test, running in the background from Start until Finish
// or Stop; the destructor stops it if the test did not.
class Program
{
public:
    Program() = default;
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Start(const ProgramLaunch& Launch); // false with Problem() when it cannot run
    const std::string& Problem() const { return StartProblem; }
    pid_t Group() const { return Leader; }

    // Standard input while it stays open.
    void Send(const std::string& Bytes);
    void CloseInput();
    // To the leader only, while it has not been reaped.
    bool Signal(int Number);

    // What it wrote so far.
    std::string Output() const;
    std::string Errors() const;
    bool WaitForOutput(const std::string& Text, int TimeOut_ms);
    bool WaitForErrors(const std::string& Text, int TimeOut_ms);
    // True once the leader has ended (its group may live on).
    bool WaitForExit(int TimeOut_ms);

    // Waits up to TimeOut_ms for the leader to end and its output to close,
    // then ends whatever is left of the group.
    ProgramResult Finish(int TimeOut_ms);
    // Ends the group now.
    ProgramResult Stop();

private:
    void Collect();
    void Pump(int* Fd, std::string* Into, bool* Open, char* Chunk, size_t Size);
    void Feed();
    void ReapLocked();
    bool GroupGoneLocked();
    bool OutputsClosedLocked() const;
    bool WaitUntil(int TimeOut_ms, bool (Program::*Done)(const std::string&) const, const std::string& Text);
    bool HasOutput(const std::string& Text) const;
    bool HasErrors(const std::string& Text) const;
    bool LeaderEnded(const std::string&) const;
    bool RunEnded(const std::string&) const;
    void EndGroup(ProgramResult* Result);
    void EndPipeHolders(ProgramResult* Result);
    ProgramResult Close(bool TimedOut);
    void Wake();

    ProgramLaunch Launch;
    std::string StartProblem;
    pid_t Leader = -1;
    int LeaderFd = -1; // a pidfd: readable once the leader has ended
    int InputFd = -1, OutputFd = -1, ErrorsFd = -1; // the collector's own
    int WakeFds[2] = {-1, -1};
    std::vector<std::string> PipeLinks; // "pipe:[inode]" of the pipes the program was given
    std::thread Collector;

    mutable std::mutex Lock;
    std::condition_variable Changed;
    std::string OutputBytes, ErrorBytes, PendingInput;
    bool InputClosing = false;
    bool OutputOpen = false, ErrorsOpen = false;
    bool Quit = false;
    bool Reaped = false;
    bool StatusLost = false; // another wait of the test took the leader's status
    int LeaderStatus = 0;
    bool Running = false;
};

// Runs Launch to its end or its time-out.
ProgramResult RunProgram(const ProgramLaunch& Launch);

// Nothing of the process group Group is left, nor of the session it leads
// (the group's zombies that are the test's children are reaped first).
bool GroupGone(pid_t Group);

// The live processes of a session, as /proc lists them.
std::vector<pid_t> SessionMembers(pid_t Session);

// Ends what is left of the process group Group and of the session it leads
// (SIGTERM, Grace_ms, SIGKILL), for a test that started a program on its own;
// returns "pid (name)" of each process that was left.
std::vector<std::string> EndLeftovers(pid_t Group, int Grace_ms = 2000);

} // namespace TestHarness

#endif
