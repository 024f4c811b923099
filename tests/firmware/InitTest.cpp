// Connecting to the board: the drain, the greeting and what Init prints.

#include "BoardFixture.h"
#include "FakeClock.h"
#include "ProgramRunner.h"
#include "PtyPeer.h"
#include "TestFiles.h"

#include <csignal>
#include <fstream>
#include <thread>
#include <sys/stat.h>
#include <type_traits>

namespace {

static_assert(!std::is_copy_constructible<FirmWare>::value && !std::is_copy_assignable<FirmWare>::value,
              "a copy would close the port twice");

using SteadyClock = std::chrono::steady_clock;

// The scripted line counts and the expected times both come from this number. On a silent line,
// 150 reads of 2 ms each make a drain of 300 ms.
const int ConnectionDrainReads = 150;
// Test-clock step: every look at a stopwatch moves time on by this much.
const long Tick_us = 10;

// Only meaningful while the fake clock is still set, so callers read it before FakeClock::Clear.
// Whole milliseconds are kept: from 5000 s to 5010 s and 301500 us gives 10 * 1000 + 301 = 10301.
long TickedMilliseconds(long StartSeconds)
{
    timeval Now = FakeClock::Now();
    return (Now.tv_sec - StartSeconds) * 1000L + Now.tv_usec / 1000L;
}

// The board's side played by hand: whatever Init will read is already waiting
// on the line when it opens it, and the clock ticks with every look, so the
// outcome depends neither on timing nor on load.
class ScriptedGreeting : public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a pty
    // that could not be made.
    void SetUp() override
    {
        ASSERT_TRUE(Peer.Ready());
        Peer.Hold(); // keeps what waits on the line until the host opens it
    }
    // Connect already clears the clock on its way out; clearing again here keeps a ticking clock
    // from reaching the next test however this one ended.
    void TearDown() override { FakeClock::Clear(); }

    // Lines newline-only lines, then Greeting, waiting before the open.
    void Script(int Lines, const std::string& Greeting)
    {
        // Parentheses choose the count-and-value constructor, so Lines = 150 gives 150 newline
        // bytes rather than a two-element list.
        Bytes Text(static_cast<size_t>(Lines), '\n');
        Text.insert(Text.end(), Greeting.begin(), Greeting.end());
        // With no lines and no greeting nothing is written and the line simply stays silent. A
        // failed assertion here returns from Script alone: the test is marked failed, but its body
        // goes on.
        if (!Text.empty()) {
            ASSERT_TRUE(Peer.SendReadable(Text));
        }
    }

    // Init with the clock ticking; what it printed and returned.
    int Connect(FirmWare& Host, std::string* Printed)
    {
        // Ticking starts before Init, so the time measured from StartSeconds covers the drain and
        // the greeting wait together.
        FakeClock::Tick(StartSeconds, 0, Tick_us);
        ::testing::internal::CaptureStdout();
        int Result = Host.Init(Peer.Path());
        *Printed = ::testing::internal::GetCapturedStdout();
        // Has to come before Clear, after which the clock no longer counts from StartSeconds.
        Ticked_ms = TickedMilliseconds(StartSeconds);
        FakeClock::Clear();
        return Result;
    }

    static const long StartSeconds = 5000;
    PtyPeer Peer;
    // Filled by Connect: how much test-clock time Init used up.
    long Ticked_ms = 0;
};

// One scripted connection: what waits on the line, and what Init must return and print for it.
struct ScriptCase
{
    const char* Name;
    int Lines; // before the greeting
    const char* Greeting;
    // Init's result: 1 when connected, -7 when no complete greeting line came in, -8 when a
    // complete line came in but was not the greeting.
    int Expected;
    // Init prints the result of its greeting read: the length with the newline, so "OK\n" gives 3
    // and "K\n" gives 2, or 0 for a time-out, or a negative read error.
    const char* Printed;
};

// googletest finds this operator through the argument's namespace and uses it to name the case in
// failure messages; without it the struct would be shown as raw bytes.
std::ostream& operator<<(std::ostream& Out, const ScriptCase& Case)
{
    return Out << Case.Name;
}

// The fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring a second Test base and make the class ambiguous.
class ScriptedGreetingTest : public ScriptedGreeting, public ::testing::WithParamInterface<ScriptCase>
{
};

// The drain takes exactly 150 lines; the greeting read gets the next one.
// A failed greeting keeps the descriptor until destruction, silently.
TEST_P(ScriptedGreetingTest, DrainLinesThenGreeting)
{
    const ScriptCase& Case = GetParam();
    Script(Case.Lines, Case.Greeting);
    std::string Printed, AtDestruction;
    // Declared outside the block because the checks that need it run after Host is gone.
    int Result;
    {
        // The inner block sets the moment of destruction: Host dies at its closing brace, while
        // the second capture is running, so that capture holds only what the destructor prints.
        FirmWare Host;
        Result = Connect(Host, &Printed);
        // The peer's own held descriptor would make SlaveOpen true whatever the host does, so it
        // goes first; after that only the host's descriptor can keep the line open.
        Peer.LetGo();
        EXPECT_TRUE(Peer.SlaveOpen()) << "the port keeps its descriptor";
        ::testing::internal::CaptureStdout();
    }
    AtDestruction = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Result, Case.Expected);
    EXPECT_EQ(Printed, Case.Printed);
    // Only a link that reached "connected" announces its closing; after -7 or -8 the destructor
    // must be silent.
    EXPECT_EQ(AtDestruction, Result == 1 ? "Close Firmware connection\n" : "");
    // Even after a failed greeting, destruction must give the descriptor back.
    EXPECT_FALSE(Peer.SlaveOpen());
}

// With 149 lines the last drain read swallows "OK\n" and the greeting read finds silence: 0, so
// -7. With 151 lines one bare newline is left over, a complete line of length 1 that is not the
// greeting: -8. "OK\r\n" fills the three characters before its newline arrives, which the string
// read reports as -3, so Init gives -7.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptedGreetingTest,
    ::testing::Values(ScriptCase{"Ok", ConnectionDrainReads, "OK\n", 1, "3"},
                      ScriptCase{"GreetingTakenByTheLastDrainRead", ConnectionDrainReads - 1, "OK\n", -7, "0"},
                      ScriptCase{"OneLineMoreThanTheDrainTakes", ConnectionDrainReads + 1, "OK\n", -8, "1"},
                      ScriptCase{"CarriageReturn", ConnectionDrainReads, "OK\r\n", -7, "-3"},
                      ScriptCase{"No", ConnectionDrainReads, "NO\n", -8, "3"},
                      ScriptCase{"K", ConnectionDrainReads, "K\n", -8, "2"},
                      // Right first character, the rest not the greeting.
                      ScriptCase{"OnlyTheSecondCharacterWrong", ConnectionDrainReads, "Ok\n", -8, "3"},
                      ScriptCase{"OnlyTheFirstCharacter", ConnectionDrainReads, "O\n", -8, "2"},
                      ScriptCase{"Silence", ConnectionDrainReads, "", -7, "0"}),
    [](const ::testing::TestParamInfo<ScriptCase>& Info) { return std::string(Info.param.Name); });

// On a silent line: 150 drain reads, each ending once more than 1 whole ms
// has passed, then a greeting wait ending once more than 10000 have.
TEST_F(ScriptedGreeting, SilentLineCostsTheDrainAndTheGreetingWaitNoMore)
{
    FirmWare Host;
    std::string Printed;
    EXPECT_EQ(Connect(Host, &Printed), -7);
    EXPECT_EQ(Printed, "0");
    // "More than 1 whole ms" is first true at 2 ms and "more than 10000" at 10001 ms, hence 150 *
    // 2 = 300 and 10001.
    const long Drain_ms = ConnectionDrainReads * 2, GreetingWait_ms = 10001;
    // 150 reads * 2 looks * 10 us = 3000 us, or 3 ms of allowance, so the accepted range is 10301
    // to 10304 ms.
    const long Polls_ms = ConnectionDrainReads * 2 * Tick_us / 1000; // two looks past each drain read's 2 ms
    EXPECT_GE(Ticked_ms, Drain_ms + GreetingWait_ms);
    EXPECT_LE(Ticked_ms, Drain_ms + GreetingWait_ms + Polls_ms);
    // Puts the measured value into the test report, so that a drift inside the range can still be
    // seen.
    RecordProperty("ticked_ms", static_cast<int>(Ticked_ms));
}

// A second Init starts from "not connected": if it fails, nothing is closed at the end.
TEST_F(ScriptedGreeting, FailedSecondInitLeavesTheLinkDisconnected)
{
    Script(ConnectionDrainReads, "OK\n");
    std::string Printed, AtDestruction;
    {
        FirmWare Host;
        ASSERT_EQ(Connect(Host, &Printed), 1);
        // Init runs again on a link that is connected. The device cannot be opened, and the
        // earlier success must not survive that.
        EXPECT_EQ(Host.Init("/nonexistent/talvorn-board"), -2);
        ::testing::internal::CaptureStdout();
    }
    AtDestruction = ::testing::internal::GetCapturedStdout();
    // Had the first connection still counted, the destructor would have printed its closing
    // message here.
    EXPECT_EQ(AtDestruction, "");
}

// After CloseFirmWare the old descriptor number may be someone else's.
TEST_F(ScriptedGreeting, CloseLeavesNothingForTheDestructorToClose)
{
    Script(ConnectionDrainReads, "OK\n");
    // Lives outside the block, since the descriptor is examined after Host's destructor has run.
    int Reused = -1;
    std::string Printed;
    {
        FirmWare Host;
        ASSERT_EQ(Connect(Host, &Printed), 1);
        // DescriptorOn returns the first descriptor it finds on this device, so the peer's held
        // one must be closed or it could be taken for the host's. SlaveOpen below needs the same.
        Peer.LetGo();
        int Number = DescriptorOn(Peer.Path());
        ASSERT_GE(Number, 0);
        Host.CloseFirmWare();
        EXPECT_FALSE(Peer.SlaveOpen());
        int Other = open("/dev/null", O_RDONLY);
        ASSERT_GE(Other, 0);
        // Puts /dev/null on exactly the number the link used to hold. If open returned 5 and the
        // link had 7, dup2 occupies 7 and the spare 5 is closed; if open returned 7 itself,
        // closing it would undo the setup.
        Reused = Other == Number ? Other : dup2(Other, Number);
        if (Other != Number)
            close(Other);
        ASSERT_EQ(Reused, Number);
        ::testing::internal::CaptureStdout();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // F_GETFD fails with -1 on a closed descriptor, so any other result shows that the destructor
    // left this number alone.
    EXPECT_NE(fcntl(Reused, F_GETFD), -1) << "the link closed a descriptor it no longer held";
    close(Reused);
}

// The board model greets on cue at a test time on the ticking clock: after the
// host's drain (0.3 s on that clock), or inside it for the early greeting.
// The cue waits until the greeting can be read, so load cannot move it.
const long CueStartSeconds = 6000;
// The silent drain is over at about 300 ms and the greeting wait runs on past 10000 ms, so a cue
// at 1000 ms lands well inside the wait.
const long AfterTheDrain_ms = 1000;
// At 2 ms a read, 50 ms is roughly the 25th of the 150 drain reads, so a later drain read still
// takes the greeting.
const long InsideTheDrain_ms = 50;
const int ShortestGreeting = 2; // "K\n"

// Runs Init with the board's greeting tied to a moment on the test clock; an empty Greet means a
// board that stays silent. Output is not captured here, so callers start their own capture first.
int InitWithCue(FirmWare& Host, const std::string& Link, long Cue_ms, const std::function<void()>& Greet,
                long* Ticked_ms)
{
    FakeClock::Tick(CueStartSeconds, 0, Tick_us);
    // An empty std::function tests false, and calling one would throw, so no cue is set without a
    // greeting.
    if (Greet) {
        // The cue time is split into seconds and microseconds: 1000 ms becomes 6001 s and 0 us, 50
        // ms becomes 6000 s and 50000 us. The lambda holds Greet and Link by reference, which
        // works because it fires while Init is still running below.
        FakeClock::At(CueStartSeconds + Cue_ms / 1000, (Cue_ms % 1000) * 1000, [&] {
            Greet();
            WaitReadable(Link.c_str(), ShortestGreeting);
        });
    }
    int Result = Host.Init(Link.c_str());
    *Ticked_ms = TickedMilliseconds(CueStartSeconds);
    FakeClock::Clear();
    return Result;
}

// One greeting by the board model, with the result and printed read count that Init must give for
// it.
struct GreetingCase
{
    const char* Name;
    GreetingKind Greeting;
    int Expected;
    const char* Printed;
};

std::ostream& operator<<(std::ostream& Out, const GreetingCase& Case)
{
    return Out << Case.Name;
}

class GreetingTest : public ::testing::TestWithParam<GreetingCase>
{
protected:
    void TearDown() override { FakeClock::Clear(); }
};

TEST_P(GreetingTest, InitResultAndPrintedCount)
{
    const GreetingCase& Case = GetParam();
    BoardSettings Settings;
    Settings.Greeting = Case.Greeting;
    Settings.GreetOnCue = true;
    BoardModel Board(Settings);
    std::string Link = UniqueLinkPath("greeting");
    ASSERT_TRUE(Board.Start(Link));

    std::string Printed;
    int Result;
    long Ticked_ms = 0;
    {
        FirmWare Host;
        long Cue_ms = Case.Greeting == GreetingKind::Early ? InsideTheDrain_ms : AfterTheDrain_ms;
        // Left empty for GreetingKind::None, which InitWithCue takes as "no cue".
        std::function<void()> Greet;
        if (Case.Greeting != GreetingKind::None)
            Greet = [&] { Board.Greet(); };
        ::testing::internal::CaptureStdout();
        Result = InitWithCue(Host, Link, Cue_ms, Greet, &Ticked_ms);
        Printed = ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
    }
    std::string AtDestruction = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(Result, Case.Expected);
    EXPECT_EQ(Printed, Case.Printed);
    EXPECT_EQ(AtDestruction, Result == 1 ? "Close Firmware connection\n" : "");
    EXPECT_GE(Ticked_ms, ConnectionDrainReads * 2);
    // A printed 0 means the greeting read timed out, so the full wait must have passed on top of
    // the drain: more than 10300 ms.
    if (std::string(Case.Printed) == "0") {
        EXPECT_GT(Ticked_ms, 10000 + ConnectionDrainReads * 2);
    }
}

// InsideTheDrain must look just like Silence: the greeting was sent, but a drain read consumed it
// and nothing was left for the greeting read.
INSTANTIATE_TEST_SUITE_P(Greetings, GreetingTest,
                         ::testing::Values(GreetingCase{"Ok", GreetingKind::Ok, 1, "3"},
                                           GreetingCase{"CarriageReturn", GreetingKind::CrLf, -7, "-3"},
                                           GreetingCase{"No", GreetingKind::No, -8, "3"},
                                           GreetingCase{"K", GreetingKind::K, -8, "2"},
                                           GreetingCase{"Silence", GreetingKind::None, -7, "0"},
                                           GreetingCase{"InsideTheDrain", GreetingKind::Early, -7, "0"}),
                         [](const ::testing::TestParamInfo<GreetingCase>& Info) { return std::string(Info.param.Name); });

TEST(FirmWareInit, MissingDevicePrintsNothing)
{
    FirmWare Host;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Host.Init("/nonexistent/talvorn-board"), -2);
    // Closing a link that never opened must also be harmless and silent.
    Host.CloseFirmWare();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(FirmWareInit, ConnectedLinkClosesSilentlyWhenAskedAndWorksUntilThen)
{
    BoardSettings Settings;
    Settings.GreetOnCue = true;
    BoardModel Board(Settings);
    std::string Link = UniqueLinkPath("close");
    ASSERT_TRUE(Board.Start(Link));
    std::string Printed;
    {
        FirmWare Host;
        long Ticked_ms;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(InitWithCue(Host, Link, AfterTheDrain_ms, [&] { Board.Greet(); }, &Ticked_ms), 1);
        EXPECT_EQ(Host.GetButtonStatus(), 0);
        Host.CloseFirmWare();
        // The same command that gave 0 a moment ago now fails with -1, because the port is closed.
        EXPECT_EQ(Host.GetButtonStatus(), -1);
        Printed = ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
    }
    // The 3 comes from the greeting read; CloseFirmWare adds nothing, unlike the destructor of a
    // link that is still connected.
    EXPECT_EQ(Printed, "3");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Board.Stats().Greetings, 1);
}

// A stop or a lost board ends the connection within half a second wherever
// it lands, in the drain or in the 10 s greeting wait: both end at once, as a
// time-out (the greeting read prints 0) or as a read failure (-2).
struct InterruptionCase
{
    const char* Name;
    bool Stops; // else the board hangs up
    int After_ms; // after the host is seen opening the line; where it lands does not matter
    const char* Printed;
};

std::ostream& operator<<(std::ostream& Out, const InterruptionCase& Case)
{
    return Out << Case.Name;
}

class InterruptedInit : public ::testing::TestWithParam<InterruptionCase>
{
};

// Runs on the real clock, since the interruption comes from another thread while Init is blocked.
TEST_P(InterruptedInit, EndsWithinHalfASecond)
{
    const InterruptionCase& Case = GetParam();
    BoardSettings Settings;
    Settings.GreetOnCue = true; // never greets by itself
    BoardModel Board(Settings);
    std::string Link = UniqueLinkPath("interrupted");
    ASSERT_TRUE(Board.Start(Link));
    // Zero means "go on"; the interrupter stores a signal number, as a handler would. Declared
    // before Host, it outlives the link that keeps looking at it.
    volatile sig_atomic_t Stop = 0;
    SteadyClock::time_point Interrupted;
    std::thread Interrupter([&] {
        // The thread starts before Init does, so it first waits for the host to open the line;
        // After_ms counts from there.
        Board.WaitForHost(30000);
        SleepMs(Case.After_ms);
        // Taken just before the interruption, so the measured span includes all of the host's
        // reaction.
        Interrupted = SteadyClock::now();
        if (Case.Stops)
            Stop = SIGTERM;
        else
            Board.HangUp();
    });
    FirmWare Host;
    Host.Set_StopFlag(&Stop);
    ::testing::internal::CaptureStdout();
    int Result = Host.Init(Link.c_str());
    // Taken before the join, so that waiting for the thread is not charged to Init.
    SteadyClock::time_point Ended = SteadyClock::now();
    std::string Printed = ::testing::internal::GetCapturedStdout();
    // The join must come before Interrupted is read: it orders the thread's write before the read
    // below. A thread still joinable at its destruction would end the whole test program.
    Interrupter.join();
    EXPECT_EQ(Result, -7);
    EXPECT_EQ(Printed, Case.Printed);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Ended - Interrupted).count(), 500);
}

// A silent drain lasts about 300 ms, so 1500 ms after opening falls in the greeting wait and 0 ms
// falls early in the drain.
INSTANTIATE_TEST_SUITE_P(Interruptions, InterruptedInit,
                         ::testing::Values(InterruptionCase{"StopInTheDrain", true, 0, "0"},
                                           InterruptionCase{"StopInTheGreetingWait", true, 1500, "0"},
                                           InterruptionCase{"HangUpInTheDrain", false, 0, "-2"},
                                           InterruptionCase{"HangUpInTheGreetingWait", false, 1500, "-2"}),
                         [](const ::testing::TestParamInfo<InterruptionCase>& Info) { return std::string(Info.param.Name); });

// The program, as the simulated robot starts it.
class BoardProgram : public ::testing::Test
{
protected:
    // The program is stopped before its files are removed, so it is no longer there to use them.
    // Paths already gone just make unlink fail, which is ignored.
    void TearDown() override
    {
        FakeClock::Clear();
        Board.Stop();
        unlink(Stats.c_str());
        unlink(Control.c_str());
        unlink(Link.c_str());
    }

    // The program's path goes first as argv[0], then the test's options: Launch({"--help"}) gives
    // two entries.
    static TestHarness::ProgramLaunch Launch(const std::vector<std::string>& Arguments)
    {
        TestHarness::ProgramLaunch Launch;
        Launch.Argv = {TALVORN_BOARD_SIM};
        Launch.Argv.insert(Launch.Argv.end(), Arguments.begin(), Arguments.end());
        Launch.TimeOut_ms = ProgramTimeOut_ms;
        return Launch;
    }

    // The condition is tested before the deadline, so it runs at least once, and then about every
    // 10 ms. Time spent inside the condition can carry the wait past TimeOut_ms.
    bool WaitFor(const std::function<bool()>& Condition, int TimeOut_ms)
    {
        auto Deadline = SteadyClock::now() + std::chrono::milliseconds(TimeOut_ms);
        while (!Condition()) {
            if (SteadyClock::now() > Deadline)
                return false;
            SleepMs(10);
        }
        return true;
    }

    // The stream is closed on return, which flushes the line, so each command is an open, a write
    // and a close of its own.
    void Command(const std::string& Line)
    {
        std::ofstream Fifo(Control);
        Fifo << Line << '\n';
    }

    static const int ProgramTimeOut_ms = 30000;
    TestHarness::Program Board;
    // Members are initialised in declaration order, so Link must stay above Control and Stats,
    // which are built from it.
    std::string Link = UniqueLinkPath("program");
    std::string Control = Link + ".control";
    std::string Stats = Link + ".stats";
};

TEST_F(BoardProgram, RunsControlsAndCountsThenRemovesItsLink)
{
    ASSERT_TRUE(Board.Start(Launch({"--link", Link, "--control", Control, "--stats", Stats, "--battery-power", "18500",
                                  "--greet-on-cue"})))
        << Board.Problem();
    // Both paths appear some time after the launch. Init on a missing link would fail to open, and
    // an output stream on a missing control path would create a plain file there.
    ASSERT_TRUE(WaitFor([&] { return access(Link.c_str(), F_OK) == 0 && access(Control.c_str(), F_OK) == 0; }, 5000));

    FirmWare Host;
    long Ticked_ms;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(InitWithCue(Host, Link, AfterTheDrain_ms, [&] { Command("greet"); }, &Ticked_ms), 1);
    unsigned short Elec, Power;
    EXPECT_EQ(Host.GetBatteryVoltage_mV(&Elec, &Power), 1);
    EXPECT_EQ(Power, 18500);

    Command("press");
    // The program picks up a command in its own time, so the status is polled until it changes
    // rather than read once.
    EXPECT_TRUE(WaitFor([&] { return Host.GetButtonStatus() == 1; }, 3000));
    Command("release");
    EXPECT_TRUE(WaitFor([&] { return Host.GetButtonStatus() == 0; }, 3000));
    Command("fault bad-checksum");
    EXPECT_TRUE(WaitFor([&] { return Host.GetButtonStatus() == -3; }, 3000));
    Command("healthy");
    EXPECT_TRUE(WaitFor([&] { return Host.GetButtonStatus() == 0; }, 3000));
    Command("hang-up");
    EXPECT_TRUE(WaitFor([&] { return Host.GetButtonStatus() == -1; }, 3000)) << "the line is gone";
    // The newline in the searched text makes the count exactly 1; without it "10" would match too.
    EXPECT_TRUE(WaitFor([&] { return TestHarness::ReadFile(Stats).find("GetBatteryVoltage_mV 1\n") != std::string::npos; },
                        3000))
        << TestHarness::ReadFile(Stats);

    EXPECT_TRUE(Board.Signal(SIGTERM));
    // The program must have ended before the checks below, which look at what it removed and at
    // its final counts.
    const TestHarness::ProgramResult Ended = Board.Finish(ProgramTimeOut_ms);
    EXPECT_FALSE(Ended.TimedOut);
    EXPECT_EQ(Ended.ExitStatus, 0) << Ended.Errors;
    EXPECT_NE(access(Link.c_str(), F_OK), 0);
    EXPECT_NE(access(Control.c_str(), F_OK), 0);
    EXPECT_NE(TestHarness::ReadFile(Stats).find("invalid_frames 0\n"), std::string::npos);
    EXPECT_NE(TestHarness::ReadFile(Stats).find("hang_ups 1\n"), std::string::npos);
    ::testing::internal::GetCapturedStdout();
}

TEST_F(BoardProgram, HelpAndBadOptions)
{
    const TestHarness::ProgramResult Help = TestHarness::RunProgram(Launch({"--help"}));
    EXPECT_EQ(Help.ExitStatus, 0);
    EXPECT_NE(Help.Output.find("--greet-on-cue"), std::string::npos) << Help.Output;
    EXPECT_NE(Help.Output.find("--hang-up-after N"), std::string::npos) << Help.Output;
    EXPECT_NE(Help.Output.find("hang-up (close the line now"), std::string::npos) << Help.Output;
    // "flat" is refused as a value for --roll: exit status 2, and the link must not be left
    // behind.
    const TestHarness::ProgramResult Bad = TestHarness::RunProgram(Launch({"--link", Link, "--roll", "flat"}));
    EXPECT_EQ(Bad.ExitStatus, 2);
    EXPECT_NE(access(Link.c_str(), F_OK), 0);
}

} // namespace
