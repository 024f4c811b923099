// The harness itself: what a run captures, and that nothing of it is left.
#include "ProgramRunner.h"
#include "TestFiles.h"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace TestHarness;

// One minute bounds the waits that should end early, so a loaded machine does not fail a test and
// a hang still does.
const int Generous_ms = 60000;

ProgramLaunch Shell(const std::string& Script)
{
    ProgramLaunch Launch;
    Launch.Argv = {"/bin/sh", "-c", Script};
    Launch.TimeOut_ms = Generous_ms;
    return Launch;
}

bool Exists(const std::string& Path)
{
    struct stat Info;
    // lstat looks at the path itself, so a symbolic link whose target is gone still counts as
    // existing.
    return lstat(Path.c_str(), &Info) == 0;
}

bool Gone(pid_t Pid)
{
    // Signal 0 delivers nothing and only checks the target. A refusal with EPERM would mean that
    // the process is there, so only ESRCH counts as gone. A process that has ended but is not yet
    // reaped still counts as present.
    return kill(Pid, 0) != 0 && errno == ESRCH;
}

// Pid has become Name and ignores every signal of Ignored, as /proc tells.
bool Ignores(pid_t Pid, const std::string& Name, unsigned long long Ignored)
{
    const std::string Dir = "/proc/" + std::to_string(Pid);
    // Until exec replaces it, a forked child still bears its parent's name, so this comparison
    // holds back the answer until the program has really changed.
    if (ReadFile(Dir + "/comm") != Name + "\n")
        return false;
    const std::string Status = ReadFile(Dir + "/status");
    const size_t At = Status.find("SigIgn:\t");
    // The label with its tab is 8 characters long and the mask follows as 16 hexadecimal digits.
    // All bits of Ignored must be set; further ignored signals do no harm.
    return At != std::string::npos && (std::stoull(Status.substr(At + 8, 16), nullptr, 16) & Ignored) == Ignored;
}

bool WaitFor(const std::function<bool()>& Condition)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Generous_ms);
    // The condition is tried before the deadline is looked at, so it is evaluated at least once.
    while (!Condition()) {
        if (std::chrono::steady_clock::now() > Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

unsigned long long Bit(int Signal)
{
    // The kernel's masks keep signal n in bit n - 1: SIGHUP, 1, gives 0x1 and SIGTERM, 15, gives
    // 0x4000.
    return 1ull << (Signal - 1);
}

TEST(RunProgram, CapturesEachStreamByteForByteAndTheExitCode)
{
    const ProgramResult Run = RunProgram(Shell("printf 'out\\000\\377put'; printf 'err\\n' >&2; exit 3"));
    // The length is given because a plain literal would end at its NUL: 3 letters, the NUL, the
    // byte 0xFF and 3 letters make 8.
    EXPECT_EQ(Run.Output, std::string("out\0\377put", 8));
    EXPECT_EQ(Run.Errors, "err\n");
    EXPECT_EQ(Run.ExitStatus, 3);
    EXPECT_EQ(Run.Signal, 0);
    EXPECT_FALSE(Run.TimedOut);
    EXPECT_FALSE(Run.LeftBehind);
    EXPECT_TRUE(Run.GroupEnded);
    EXPECT_EQ(Run.StartProblem, "");
}

// More than a pipe holds each way: input is fed while output is read.
TEST(RunProgram, FeedsInputWhileReadingOutput)
{
    std::string Input;
    // The shift binds tighter than the comparison, so the loop runs to 1048576 bytes. Counting
    // numbers, each ended by a NUL, make lost, repeated or reordered pieces show up in the
    // comparison.
    for (int i = 0; Input.size() < 1 << 20; ++i)
        Input += std::to_string(i) + '\0';
    ProgramLaunch Launch;
    Launch.Argv = {"/bin/cat"};
    Launch.Input = Input;
    Launch.TimeOut_ms = Generous_ms;
    const ProgramResult Run = RunProgram(Launch);
    EXPECT_FALSE(Run.TimedOut);
    EXPECT_EQ(Run.ExitStatus, 0);
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not a megabyte of input.
    EXPECT_TRUE(Run.Output == Input) << Run.Output.size() << " of " << Input.size() << " bytes came back";
}

TEST(RunProgram, StartsInItsDirectoryWithItsEnvironmentAndNoneOfTheTestsDescriptors)
{
    TempDirectory Dir;
    // dup gives a descriptor without close-on-exec, which a plain fork and exec would hand on. It
    // would then appear in the listing of /proc/self/fd.
    const int Extra = dup(STDERR_FILENO);
    ASSERT_GE(Extra, 0);
    ProgramLaunch Launch = Shell("pwd; printf '%s|%s\\n' \"$HARNESS_SETTING\" \"$HOME\"; ls /proc/self/fd");
    Launch.WorkingDirectory = Dir.Path();
    Launch.Environment = {{"HARNESS_SETTING", "a b"}, {"HOME", "/nowhere"}};
    const ProgramResult Run = RunProgram(Launch);
    close(Extra);
    char Real[PATH_MAX];
    // The temporary path may lead through a symbolic link, so it is resolved before it is compared
    // with what pwd prints.
    ASSERT_NE(realpath(Dir.Path().c_str(), Real), nullptr);
    // ls's own directory descriptor is the only one past the standard three.
    EXPECT_EQ(Run.Output, std::string(Real) + "\na b|/nowhere\n0\n1\n2\n3\n");
    EXPECT_EQ(Run.ExitStatus, 0);
}

// A program that cannot be executed still yields a normal result: the status a shell would use,
// 127, and the system's error text in StartProblem.
TEST(RunProgram, MissingProgramExitsWith127AndSaysWhy)
{
    ProgramLaunch Launch;
    Launch.Argv = {"/nonexistent/program"};
    const ProgramResult Run = RunProgram(Launch);
    EXPECT_EQ(Run.ExitStatus, 127);
    EXPECT_EQ(Run.StartProblem, "cannot run /nonexistent/program: No such file or directory");
}

TEST(RunProgram, TerminalTakesBothStreamsAsATerminalWould)
{
    // The tests are chained with &&, so a wrong kind of descriptor leaves the output empty.
    // Standard input is expected not to be a terminal even here.
    ProgramLaunch Launch = Shell("test -t 1 && test -t 2 && ! test -t 0 && printf 'a\\n' && printf 'b\\n' >&2");
    Launch.OnTerminal = true;
    const ProgramResult Run = RunProgram(Launch);
    // The terminal's output processing turns each \n into \r\n. Both streams arrive through the
    // one terminal, so all text is in Output and Errors stays empty.
    EXPECT_EQ(Run.Output, "a\r\nb\r\n");
    EXPECT_EQ(Run.Errors, "");
    EXPECT_EQ(Run.ExitStatus, 0);
}

// One way for a child to resist the time-out. Name also becomes the last part of the test's name.
struct StubbornCase
{
    const char* Name;
    bool OnTerminal;
    std::vector<std::string> Argv; // prints the grandchild's pid, then waits for it
    unsigned long long Ignored;    // by the grandchild
    bool OwnGroup;                 // the grandchild leaves the group, as a supervised model does
};

class StubbornGrandchild : public ::testing::TestWithParam<StubbornCase>
{
};

// The leader's child ignores SIGTERM (and on a terminal the hang-up too), and
// may have left the group for one of its own: the time-out has to end it with
// SIGKILL, and then nothing of the group or its session is left.
TEST_P(StubbornGrandchild, TimeOutEndsTheWholeGroup)
{
    const StubbornCase& Case = GetParam();
    ProgramLaunch Launch;
    Launch.Argv = Case.Argv;
    Launch.OnTerminal = Case.OnTerminal;
    Program Run;
    // Started step by step and not through RunProgram, because the grandchild has to be inspected
    // while it still runs.
    ASSERT_TRUE(Run.Start(Launch)) << Run.Problem();
    ASSERT_TRUE(Run.WaitForOutput("\n", Generous_ms));
    const pid_t Grandchild = std::stoi(Run.Output());
    // The pid can be printed before the child has set its signals and become sleep. A time-out in
    // that gap would meet a child that still heeds SIGTERM, and the test would prove nothing.
    ASSERT_TRUE(WaitFor([&] { return Ignores(Grandchild, "sleep", Case.Ignored); }));
    EXPECT_EQ(getpgid(Grandchild) != Run.Group(), Case.OwnGroup);

    // The sleep lasts 600 s, so 100 ms is sure to run out. The leader then dies of SIGTERM while
    // the grandchild needs SIGKILL, which is why Signal and Killed differ below.
    const ProgramResult Result = Run.Finish(100);
    EXPECT_TRUE(Result.TimedOut);
    EXPECT_TRUE(Result.Killed);
    EXPECT_TRUE(Result.GroupEnded);
    EXPECT_EQ(Result.Signal, SIGTERM) << "the leader itself heeds SIGTERM";
    // A negative number addresses the whole group; ESRCH then says that it has no member left.
    EXPECT_EQ(kill(-Run.Group(), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(Gone(Grandchild));
    // The session is looked at as well, since a grandchild in a group of its own would not show up
    // in the check of the leader's group.
    EXPECT_TRUE(SessionMembers(Run.Group()).empty());
}

// An ignored signal stays ignored across exec, unlike a handler. The exec also keeps the
// subshell's pid, so the number echoed is that of the sleep itself.
const char IgnoringChild[] = "(trap '' TERM; exec sleep 600) & echo $!; wait";
const char IgnoringChildOnATerminal[] = "(trap '' TERM HUP; exec sleep 600) & echo $!; wait";
// Setting $| flushes the print at once; otherwise the pid would stay in perl's buffer while
// waitpid blocks, and the test would never see its line.
const char IgnoringChildInItsOwnGroup[] =
    "$| = 1; my $Child = fork; if ($Child == 0) { setpgrp(0, 0); $SIG{TERM} = 'IGNORE'; exec 'sleep', '600'; }"
    "print \"$Child\\n\"; waitpid($Child, 0);";

INSTANTIATE_TEST_SUITE_P(
    Children, StubbornGrandchild,
    ::testing::Values(StubbornCase{"Pipes", false, {"/bin/sh", "-c", IgnoringChild}, Bit(SIGTERM), false},
                      StubbornCase{"Terminal", true, {"/bin/sh", "-c", IgnoringChildOnATerminal},
                                   Bit(SIGTERM) | Bit(SIGHUP), false},
                      StubbornCase{"OwnGroup", false, {"/usr/bin/perl", "-e", IgnoringChildInItsOwnGroup}, Bit(SIGTERM),
                                   true}),
    [](const ::testing::TestParamInfo<StubbornCase>& Info) { return Info.param.Name; });

// With a minute of grace, an unset Killed shows that SIGKILL waits for the grace to pass and does
// not follow SIGTERM directly.
TEST(Program, TimeOutGivesSigtermItsGraceBeforeSigkill)
{
    ProgramLaunch Launch;
    Launch.Argv = {"/bin/sleep", "600"};
    Launch.Grace_ms = Generous_ms; // long enough for any load: SIGTERM alone ends it
    Program Run;
    ASSERT_TRUE(Run.Start(Launch));
    const ProgramResult Result = Run.Finish(100);
    EXPECT_TRUE(Result.TimedOut);
    EXPECT_EQ(Result.Signal, SIGTERM);
    EXPECT_FALSE(Result.Killed);
    EXPECT_TRUE(GroupGone(Run.Group()));
}

TEST(Program, WhatOutlivesTheLeaderIsEndedAndReported)
{
    // The sleep's streams all go to /dev/null, so it holds none of the run's pipes. The shell
    // exits right after the echo, and only group membership gives the sleep away.
    const ProgramLaunch Launch = Shell("sleep 600 </dev/null >/dev/null 2>&1 & echo $!");
    Program Run;
    ASSERT_TRUE(Run.Start(Launch));
    const ProgramResult Result = Run.Finish(Generous_ms);
    EXPECT_FALSE(Result.TimedOut);
    EXPECT_EQ(Result.ExitStatus, 0);
    EXPECT_TRUE(Result.LeftBehind);
    EXPECT_TRUE(Result.GroupEnded);
    EXPECT_TRUE(Gone(std::stoi(Result.Output)));
    EXPECT_TRUE(GroupGone(Run.Group()));
}

TEST(Program, TakesInputAndSignalsWhileItRuns)
{
    // Signalled once the sleep it leaves behind has been started, not before.
    ProgramLaunch Launch = Shell("trap 'echo signalled; exit 5' USR1; read Line; echo \"read $Line\"; "
                                 "sleep 600 >/dev/null 2>&1 & echo waiting; wait");
    Launch.InputStaysOpen = true;
    Program Run;
    ASSERT_TRUE(Run.Start(Launch));
    Run.Send("first\n");
    ASSERT_TRUE(Run.WaitForOutput("read first\nwaiting\n", Generous_ms));
    // A trapped signal interrupts the shell's wait, so the handler runs at once and exits with 5
    // without waiting for the sleep.
    EXPECT_TRUE(Run.Signal(SIGUSR1));
    EXPECT_TRUE(Run.WaitForExit(Generous_ms));
    const ProgramResult Result = Run.Finish(Generous_ms);
    EXPECT_EQ(Result.Output, "read first\nwaiting\nsignalled\n");
    EXPECT_EQ(Result.ExitStatus, 5);
    EXPECT_TRUE(Result.LeftBehind) << "the sleep outlived its shell";
    EXPECT_EQ(Result.Leftovers.size(), 1u);
    EXPECT_FALSE(Run.Signal(SIGUSR1)) << "a reaped leader's number may be someone else's";
}

// A daemon started from the program, in a session of its own, still holds the
// program's output: the run ends it rather than wait for it, and names it.
TEST(Program, EndsADaemonThatHoldsItsPipes)
{
    // As a background job of a script the command leads no group, so setsid need not fork and $!
    // stays the pid of the sleep. The new session puts it out of reach of a signal to the leader's
    // group.
    const ProgramResult Result = RunProgram(Shell("setsid sleep 600 & echo $!"));
    const pid_t Daemon = atoi(Result.Output.c_str());
    // atoi gives 0 for text without a number, and kill with 0 would address the test's own group.
    ASSERT_GT(Daemon, 1) << Result.Output;
    EXPECT_EQ(Result.ExitStatus, 0);
    EXPECT_TRUE(Result.LeftBehind);
    ASSERT_EQ(Result.Leftovers.size(), 1u);
    // rfind with position 0 can match only at the start, which makes this a prefix test for "pid
    // (".
    EXPECT_EQ(Result.Leftovers[0].rfind(std::to_string(Daemon) + " (", 0), 0u) << Result.Leftovers[0];
    EXPECT_TRUE(Result.GroupEnded);
    EXPECT_NE(kill(Daemon, 0), 0) << "the daemon outlived the run";
}

// A program started without the runner gets its leftovers ended all the same.
TEST(TestHarness, EndsWhatAProgramStartedElsewhereLeft)
{
    const pid_t Leader = fork();
    if (Leader == 0) {
        // Parent and child both set the group, so it exists whichever runs first. The parent's
        // call may fail once the child has called exec, and by then the group is already set.
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", "sleep 600 & exit 0", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(Leader, 0);
    setpgid(Leader, Leader);
    int Status = 0;
    // Reaping the leader leaves the sleep as the group's only member, hence exactly one leftover
    // on the first call and none on the second.
    ASSERT_EQ(waitpid(Leader, &Status, 0), Leader);
    EXPECT_EQ(EndLeftovers(Leader).size(), 1u);
    EXPECT_TRUE(EndLeftovers(Leader).empty()) << "the sleep outlived its ending";
}

// These are globals because the statement given to EXPECT_FATAL_FAILURE cannot use the test's
// local variables.
std::string MadeThere;
pid_t StartedThere = -1;

void FailHalfway()
{
    TempDirectory Dir;
    MadeThere = Dir.Path();
    ASSERT_TRUE(Dir.WriteFile("file", "bytes"));
    Program Run;
    ProgramLaunch Launch;
    Launch.Argv = {"/bin/sleep", "600"};
    ASSERT_TRUE(Run.Start(Launch));
    StartedThere = Run.Group();
    // FAIL returns from the function, so the destructors run in reverse order: Run ends the sleep
    // before Dir removes its directory.
    FAIL() << "on purpose";
}

TEST(TestHarness, AFailedTestLeavesNoDirectoryAndNoProcess)
{
    EXPECT_FATAL_FAILURE(FailHalfway(), "on purpose");
    // An empty path would not exist either, so without this check the next one could pass with
    // nothing having been made. The check of StartedThere serves the same end.
    ASSERT_FALSE(MadeThere.empty());
    EXPECT_FALSE(Exists(MadeThere));
    ASSERT_GT(StartedThere, 0);
    EXPECT_TRUE(GroupGone(StartedThere));
}

TEST(TempDirectory, RemovesAllItHoldsButNothingOutside)
{
    TempDirectory Outside("harness_outside");
    ASSERT_TRUE(Outside.WriteFile("kept", "x"));
    std::string Path;
    {
        TempDirectory Dir;
        Path = Dir.Path();
        ASSERT_FALSE(Path.empty());
        ASSERT_TRUE(Dir.MakeDirectory("a"));
        ASSERT_TRUE(Dir.MakeDirectory("a/locked"));
        ASSERT_TRUE(Dir.WriteFile("a/locked/file", "1"));
        ASSERT_TRUE(Dir.MakeDirectory("a/locked/inner"));
        // The inner directory is locked first: once its parent has mode 0, an unprivileged user
        // can no longer reach it.
        ASSERT_EQ(chmod(Dir.File("a/locked/inner").c_str(), 0), 0);
        ASSERT_EQ(chmod(Dir.File("a/locked").c_str(), 0), 0);
        ASSERT_EQ(symlink(Outside.Path().c_str(), Dir.File("a/to-outside").c_str()), 0);
        ASSERT_EQ(symlink(Outside.File("kept").c_str(), Dir.File("to-kept").c_str()), 0);
    }
    EXPECT_FALSE(Exists(Path));
    EXPECT_EQ(ReadFile(Outside.File("kept")), "x");
}

TEST(Files, WriteThenReadGivesEveryByteBack)
{
    TempDirectory Dir;
    std::string Bytes;
    // 7 shares no factor with 256, so the bytes run through all 256 values, NUL and line ends
    // included, before they repeat.
    for (int i = 0; i < 200000; ++i)
        Bytes += static_cast<char>(i * 7);
    ASSERT_TRUE(WriteFile(Dir.File("data"), Bytes));
    // The old content shows that a read replaces the string; further down, a failed read must
    // leave it empty.
    std::string Read = "stale";
    EXPECT_TRUE(ReadFile(Dir.File("data"), &Read));
    EXPECT_TRUE(Read == Bytes);
    EXPECT_FALSE(ReadFile(Dir.File("missing"), &Read));
    EXPECT_EQ(Read, "");
    EXPECT_FALSE(ReadFile(Dir.Path(), &Read)) << "a directory is no file";
    EXPECT_FALSE(WriteFile(Dir.File("missing/data"), Bytes));
}

} // namespace
