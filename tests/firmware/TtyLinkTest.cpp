#include "FakeClock.h"
#include "PtyPeer.h"
#include "SerialWait.h"
#include "TtyLink.h"

#include <chrono>
#include <csignal>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <type_traits>

namespace {

static_assert(!std::is_copy_constructible<TtyLink>::value && !std::is_copy_assignable<TtyLink>::value,
              "a copy would close the descriptor twice");

using SteadyClock = std::chrono::steady_clock;

long MillisecondsSince(SteadyClock::time_point Start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - Start).count());
}

// On the clock the port itself reads, so that its deadlines compare exactly.
long PortMillisecondsSince(const timeval& Start)
{
    timeval Now = FakeClock::Read();
    long long Microseconds = (Now.tv_sec - Start.tv_sec) * 1000000LL + (Now.tv_usec - Start.tv_usec);
    return static_cast<long>(Microseconds / 1000);
}

class TtyLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Peer.Ready());
        ASSERT_EQ(Port.Open(Peer.Path(), 115200), 1);
    }
    void TearDown() override { FakeClock::Clear(); }
    PtyPeer Peer;
    TtyLink Port;
};

TEST(TtyLinkOpen, UnsupportedRateKeepsTheDescriptorUntilClose)
{
    PtyPeer Peer;
    ASSERT_TRUE(Peer.Ready());
    TtyLink Port;
    EXPECT_EQ(Port.Open(Peer.Path(), 200), -4);
    EXPECT_TRUE(Peer.SlaveOpen());
    EXPECT_EQ(Port.WriteChar('x'), 1); // still a usable descriptor
    Port.Close();
    EXPECT_FALSE(Peer.SlaveOpen());
}

TEST(TtyLinkOpen, MissingDeviceAndClosedPort)
{
    TtyLink Port;
    EXPECT_EQ(Port.Open("/nonexistent/tty-for-test", 115200), -2);
    char Byte;
    EXPECT_EQ(Port.ReadChar(&Byte, 5), -2);
    EXPECT_EQ(Port.Read(&Byte, 1, 5), -2);
    EXPECT_EQ(Port.Write("a", 1), -1);
    EXPECT_EQ(Port.WriteString("abc"), -1);
}

TEST(TtyLinkOpen, DestructionReleasesTheLine)
{
    PtyPeer Peer;
    ASSERT_TRUE(Peer.Ready());
    {
        TtyLink Port;
        ASSERT_EQ(Port.Open(Peer.Path(), 9600), 1);
        EXPECT_TRUE(Peer.SlaveOpen());
    }
    EXPECT_FALSE(Peer.SlaveOpen());
}

TEST(TtyLinkOpen, SecondOpenReleasesTheFirstLine)
{
    PtyPeer First, Second;
    ASSERT_TRUE(First.Ready() && Second.Ready());
    TtyLink Port;
    ASSERT_EQ(Port.Open(First.Path(), 115200), 1);
    ASSERT_EQ(Port.Open(Second.Path(), 115200), 1);
    EXPECT_FALSE(First.SlaveOpen());
    EXPECT_TRUE(Second.SlaveOpen());
    EXPECT_EQ(Port.Open("/nonexistent/tty-for-test", 115200), -2);
    EXPECT_FALSE(Second.SlaveOpen());
}

// Once closed, the port's old descriptor number may belong to someone else.
TEST(TtyLinkOpen, CloseLeavesNothingForTheDestructorToClose)
{
    PtyPeer Peer;
    ASSERT_TRUE(Peer.Ready());
    int Reused;
    {
        TtyLink Port;
        ASSERT_EQ(Port.Open(Peer.Path(), 115200), 1);
        int Number = DescriptorOn(Peer.Path());
        ASSERT_GE(Number, 0);
        Port.Close();
        EXPECT_FALSE(Peer.SlaveOpen());
        int Other = open("/dev/null", O_RDONLY); // most likely Number itself
        ASSERT_GE(Other, 0);
        Reused = Other == Number ? Other : dup2(Other, Number);
        if (Other != Number)
            close(Other);
        ASSERT_EQ(Reused, Number);
        Port.Close();
    }
    EXPECT_NE(fcntl(Reused, F_GETFD), -1) << "the port closed a descriptor it no longer held";
    close(Reused);
}

TEST_F(TtyLinkTest, AllByteValuesPassUnchangedBothWays)
{
    Bytes Every(256);
    for (int i = 0; i < 256; i++)
        Every[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    ASSERT_TRUE(Peer.Send(Every));
    unsigned char In[256];
    ASSERT_EQ(Port.Read(In, sizeof(In), 1000), 1);
    EXPECT_EQ(Bytes(In, In + sizeof(In)), Every);

    ASSERT_EQ(Port.Write(Every.data(), 256), 1);
    EXPECT_EQ(Peer.Collect(256), Every);
}

TEST_F(TtyLinkTest, ReadStringStopsAtTheFinalByte)
{
    ASSERT_TRUE(Peer.Send({'O', 'K', '\n', 'Z'}));
    char Line[4];
    std::memset(Line, '#', sizeof(Line));
    EXPECT_EQ(Port.ReadString(Line, '\n', 3, 1000), 3);
    EXPECT_STREQ(Line, "OK\n");
    char Next;
    EXPECT_EQ(Port.ReadChar(&Next, 100), 1);
    EXPECT_EQ(Next, 'Z');
}

TEST_F(TtyLinkTest, ReadStringWithoutFinalByteGivesMinusThreeAndNoTerminator)
{
    for (unsigned int TimeOut_ms : {0u, 1000u}) {
        ASSERT_TRUE(Peer.Send({'O', 'K', '\r', '\n'}));
        char Line[4];
        std::memset(Line, '#', sizeof(Line));
        EXPECT_EQ(Port.ReadString(Line, '\n', 3, TimeOut_ms), -3) << TimeOut_ms;
        EXPECT_EQ(std::string(Line, 4), "OK\r#") << TimeOut_ms;
        char Rest;
        EXPECT_EQ(Port.ReadChar(&Rest, 100), 1);
    }
}

TEST_F(TtyLinkTest, ReadStringTimesOutWithWhatArrived)
{
    char Line[16];
    std::memset(Line, '#', sizeof(Line));
    timeval Start = FakeClock::Read();
    EXPECT_EQ(Port.ReadString(Line, '\n', 15, 10), 0);
    EXPECT_GT(PortMillisecondsSince(Start), 10);
    EXPECT_STREQ(Line, "");

    ASSERT_TRUE(Peer.SendReadable({'O', 'K'}));
    EXPECT_EQ(Port.ReadString(Line, '\n', 15, 20), 0);
    EXPECT_STREQ(Line, "OK");
}

TEST_F(TtyLinkTest, ReadWithoutTimeOutWaitsForData)
{
    auto Start = SteadyClock::now();
    Peer.SendInPieces({'a', 'b', '\n'}, 1, 150);
    char Line[8];
    EXPECT_EQ(Port.ReadString(Line, '\n', 7, 0), 3);
    EXPECT_STREQ(Line, "ab\n");
    EXPECT_GE(MillisecondsSince(Start), 300);
    Peer.Received();

    Peer.SendInPieces({'q'}, 1, 0);
    char Byte = 0;
    EXPECT_EQ(Port.ReadChar(&Byte, 0), 1);
    EXPECT_EQ(Byte, 'q');
}

TEST_F(TtyLinkTest, ReadCollectsPiecesAndStopsAtTheCount)
{
    auto Start = SteadyClock::now();
    Peer.SendInPieces({1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, 30);
    unsigned char Block[9] = {};
    EXPECT_EQ(Port.Read(Block, 8, 5000), 1);
    EXPECT_GE(MillisecondsSince(Start), 60);
    EXPECT_LT(MillisecondsSince(Start), 4000); // the count, not the time-out, ended it
    EXPECT_EQ(Bytes(Block, Block + 9), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 0}));
    char Ninth;
    EXPECT_EQ(Port.ReadChar(&Ninth, 1000), 1); // never consumed beyond the block
    EXPECT_EQ(Ninth, 9);
}

TEST_F(TtyLinkTest, ReadOfAShortBlockTimesOutKeepingTheBytes)
{
    ASSERT_TRUE(Peer.SendReadable({1, 2, 3, 4, 5}));
    unsigned char Block[8] = {};
    timeval Start = FakeClock::Read();
    EXPECT_EQ(Port.Read(Block, 8, 50), 0);
    EXPECT_GE(PortMillisecondsSince(Start), 50);
    EXPECT_EQ(Bytes(Block, Block + 5), Bytes({1, 2, 3, 4, 5}));
    char Byte;
    EXPECT_EQ(Port.ReadChar(&Byte, 20), 0);
}

// A stop ends every wait as its time-out would, with what had arrived; bytes
// already waiting are still taken, since taking them is no wait.
TEST_F(TtyLinkTest, StopEndsEveryWaitAsATimeOut)
{
    volatile sig_atomic_t Stop = SIGTERM;
    Port.Set_StopFlag(&Stop);
    char Byte;
    EXPECT_EQ(Port.ReadChar(&Byte, 10000), 0);
    EXPECT_EQ(Port.ReadChar(&Byte, TtyLink::NoTimeOut_ms), 0);
    char Line[8];
    std::memset(Line, '#', sizeof(Line));
    EXPECT_EQ(Port.ReadString(Line, '\n', 7, 10000), 0);
    EXPECT_STREQ(Line, "");
    ASSERT_TRUE(Peer.SendReadable({'O', 'K'}));
    EXPECT_EQ(Port.ReadString(Line, '\n', 7, TtyLink::NoTimeOut_ms), 0);
    EXPECT_STREQ(Line, "OK");
    ASSERT_TRUE(Peer.SendReadable({1, 2, 3}));
    unsigned char Block[8] = {};
    EXPECT_EQ(Port.Read(Block, 8, 10000), 0);
    EXPECT_EQ(Bytes(Block, Block + 4), Bytes({1, 2, 3, 0}));

    Stop = 0; // the flag is looked at on every wait, not once
    ASSERT_TRUE(Peer.SendReadable({'z'}));
    EXPECT_EQ(Port.ReadChar(&Byte, 1000), 1);
    EXPECT_EQ(Byte, 'z');
}

// A line whose other end is gone fails every read at once, as a read error,
// even one without a time-out; its writes fail too.
TEST_F(TtyLinkTest, HungUpLineFailsAtOnce)
{
    Peer.HangUp();
    char Byte;
    EXPECT_EQ(Port.ReadChar(&Byte, 10000), -2);
    char Line[8];
    EXPECT_EQ(Port.ReadString(Line, '\n', 7, 10000), -2);
    EXPECT_EQ(Port.ReadString(Line, '\n', 7, 1), -2);
    unsigned char Block[8];
    EXPECT_EQ(Port.Read(Block, 8, 10000), -2);
    EXPECT_EQ(Port.ReadChar(&Byte, TtyLink::NoTimeOut_ms), -2);
    EXPECT_EQ(Port.ReadString(Line, '\n', 7, TtyLink::NoTimeOut_ms), -2);
    EXPECT_EQ(Port.WriteChar('x'), -1);
}

TEST_F(TtyLinkTest, WritesGoOutAsGiven)
{
    EXPECT_EQ(Port.WriteChar('\xFF'), 1);
    EXPECT_EQ(Port.WriteString("\x01\nA"), 1);
    EXPECT_EQ(Port.Write("\x00\x0D", 2), 1);
    EXPECT_EQ(Hex(Peer.Collect(6)), "FF 01 0A 41 00 0D");
}

// Deadlines on the test clock. The stopwatch starts at Start; the first look
// at it comes At_us later, with data already waiting. Once the queued instants
// run out the real clock reads as years later, so any further wait times out.
const long StartSeconds = 1000, StartMicroseconds = 999500;

void QueueStartAndFirstLook(long long At_us)
{
    FakeClock::Queue(StartSeconds, StartMicroseconds);
    long long Look = StartMicroseconds + At_us;
    FakeClock::Queue(StartSeconds + static_cast<long>(Look / 1000000), static_cast<long>(Look % 1000000));
}

struct DeadlineCase
{
    unsigned int TimeOut_ms;
    long long At_us;
    int Expected; // 1 read at the first look, 0 timed out without reading
};

std::ostream& operator<<(std::ostream& Out, const DeadlineCase& Case)
{
    return Out << "time-out " << Case.TimeOut_ms << " ms, first look at " << Case.At_us << " us";
}

class ReadDeadlineTest : public ::testing::TestWithParam<DeadlineCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Peer.Ready());
        ASSERT_EQ(Port.Open(Peer.Path(), 115200), 1);
        ASSERT_TRUE(Peer.SendReadable({'a', 'b', 'c', 'd'}));
        QueueStartAndFirstLook(GetParam().At_us);
    }
    void TearDown() override
    {
        FakeClock::Clear();
        if (GetParam().Expected == 0) {
            EXPECT_EQ(ReadableOn(Peer.Path()), 4) << "nothing is read once the time is up";
        }
    }
    PtyPeer Peer;
    TtyLink Port;
};

TEST_P(ReadDeadlineTest, ReadCharStopsOnceTheTimeOutIsReached)
{
    char Byte = 0;
    EXPECT_EQ(Port.ReadChar(&Byte, GetParam().TimeOut_ms), GetParam().Expected);
    if (GetParam().TimeOut_ms != 0) {
        EXPECT_EQ(FakeClock::Pending(), 0u);
    }
}

TEST_P(ReadDeadlineTest, ReadStopsOnceTheTimeOutIsReached)
{
    unsigned char Block[4] = {};
    EXPECT_EQ(Port.Read(Block, 4, GetParam().TimeOut_ms), GetParam().Expected);
    if (GetParam().TimeOut_ms != 0) {
        EXPECT_EQ(FakeClock::Pending(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(AroundTheTimeOut, ReadDeadlineTest,
                         ::testing::Values(DeadlineCase{10, 9999, 1}, DeadlineCase{10, 10000, 0},
                                           DeadlineCase{10, 10001, 0}, DeadlineCase{1, 999, 1},
                                           DeadlineCase{1, 1000, 0}, DeadlineCase{1000, 999999, 1},
                                           DeadlineCase{1000, 1000000, 0},
                                           // No time-out: even a day later the data is read.
                                           DeadlineCase{0, 86400000000LL, 1}));

// A block of no bytes is not complete until its time-out: the loop only counts bytes.
TEST_F(TtyLinkTest, ReadOfNoBytesWaitsOutItsTimeOut)
{
    ASSERT_TRUE(Peer.SendReadable({'a'}));
    FakeClock::Queue(StartSeconds, 0);
    FakeClock::Queue(StartSeconds, 5000);
    FakeClock::Queue(StartSeconds, 10000);
    unsigned char Block[1] = {};
    EXPECT_EQ(Port.Read(Block, 0, 10), 0);
    EXPECT_EQ(FakeClock::Pending(), 0u);
    EXPECT_EQ(ReadableOn(Peer.Path()), 1);
}

// A string read hands each byte's wait only the time left: TimeOut_ms minus
// the whole milliseconds already spent.
struct TimeLeftCase
{
    long Spent_us;     // before the byte's wait starts
    long ByteWait_us;  // when the byte's wait first looks at its own stopwatch
    const char* Line;  // what the read stored ("x" if the byte's wait read it)
};

std::ostream& operator<<(std::ostream& Out, const TimeLeftCase& Case)
{
    return Out << "spent " << Case.Spent_us << " us, byte wait looks at " << Case.ByteWait_us << " us";
}

class TimeLeftTest : public ::testing::TestWithParam<TimeLeftCase>
{
protected:
    void TearDown() override { FakeClock::Clear(); }
};

TEST_P(TimeLeftTest, ReadStringPassesOnOnlyTheTimeLeft)
{
    const TimeLeftCase& Case = GetParam();
    PtyPeer Peer;
    ASSERT_TRUE(Peer.Ready());
    TtyLink Port;
    ASSERT_EQ(Port.Open(Peer.Path(), 115200), 1);
    ASSERT_TRUE(Peer.SendReadable({'x'}));

    FakeClock::Queue(StartSeconds, 0);                                   // the string's stopwatch
    FakeClock::Queue(StartSeconds, Case.Spent_us);                       // time left computed
    FakeClock::Queue(StartSeconds, Case.Spent_us);                       // the byte's stopwatch
    FakeClock::Queue(StartSeconds, Case.Spent_us + Case.ByteWait_us);    // the byte's first look
    char Line[16];
    std::memset(Line, '#', sizeof(Line));
    EXPECT_EQ(Port.ReadString(Line, '\n', 15, 10), 0);
    EXPECT_STREQ(Line, Case.Line);
    EXPECT_EQ(FakeClock::Pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Waits, TimeLeftTest,
                         ::testing::Values(TimeLeftCase{0, 9999, "x"}, TimeLeftCase{0, 10000, ""},
                                           TimeLeftCase{4900, 5999, "x"}, TimeLeftCase{4900, 6000, ""},
                                           TimeLeftCase{9999, 999, "x"}, TimeLeftCase{9999, 1000, ""}));

// The string read's own deadline is passed only once more than TimeOut_ms
// whole milliseconds have gone: at exactly TimeOut_ms it looks again.
TEST_F(TtyLinkTest, ReadStringEndsOnceTheTimeOutIsExceeded)
{
    FakeClock::Queue(StartSeconds, 0);       // stopwatch
    FakeClock::Queue(StartSeconds, 10000);   // no time left for a byte
    FakeClock::Queue(StartSeconds, 10999);   // 10 ms: not exceeded, looks again
    FakeClock::Queue(StartSeconds, 10999);   // still no time left
    FakeClock::Queue(StartSeconds, 11000);   // 11 ms: exceeded
    FakeClock::Queue(StartSeconds, 11000);   // never looked at
    char Line[16];
    std::memset(Line, '#', sizeof(Line));
    EXPECT_EQ(Port.ReadString(Line, '\n', 15, 10), 0);
    EXPECT_STREQ(Line, "");
    EXPECT_EQ(FakeClock::Pending(), 1u);
}

// A clock reading that runs backwards or leaps past any count (a broken
// clock) ends the wait as a time-out, whichever way it goes; so does a clock
// that cannot be read at all.
TEST_F(TtyLinkTest, ClockReadingsThatRunBackOrLeapReadAsTimeOuts)
{
    ASSERT_TRUE(Peer.SendReadable({'a'}));
    const long Steps[][2] = {{StartSeconds + 30L * 86400, 0}, {StartSeconds - 1, 0}, {LONG_MAX, 999999}};
    for (const auto& Step : Steps) {
        FakeClock::Queue(StartSeconds, 0);
        FakeClock::Queue(Step[0], Step[1]);
        char Byte;
        EXPECT_EQ(Port.ReadChar(&Byte, 1000), 0) << Step[0];
        FakeClock::Queue(StartSeconds, 0);
        FakeClock::Queue(Step[0], Step[1]);
        FakeClock::Queue(Step[0], Step[1]);
        char Line[4];
        EXPECT_EQ(Port.ReadString(Line, '\n', 3, 1000), 0) << Step[0];
        EXPECT_STREQ(Line, "");
        EXPECT_EQ(FakeClock::Pending(), 0u);
    }
    EXPECT_EQ(ReadableOn(Peer.Path()), 1);
}

// A clock that cannot be read leaves no start or no reading to compare: the
// wait gives up at once rather than reading a time left unset.
TEST_F(TtyLinkTest, UnreadableClockEndsTheWaitAsATimeOut)
{
    ASSERT_TRUE(Peer.SendReadable({'a'}));
    for (bool FailsAtTheStart : {true, false}) {
        if (FailsAtTheStart) {
            FakeClock::QueueFailure();
        } else {
            FakeClock::Queue(StartSeconds, 0);
            FakeClock::QueueFailure();
        }
        char Byte;
        EXPECT_EQ(Port.ReadChar(&Byte, 1000), 0) << FailsAtTheStart;
        EXPECT_EQ(FakeClock::Pending(), 0u);
    }
    EXPECT_EQ(ReadableOn(Peer.Path()), 1);
}

struct ElapsedCase
{
    long StartSeconds, StartMicroseconds, NowSeconds, NowMicroseconds;
    unsigned long long Exact_ms; // what the span is, when the result can hold it
};

std::ostream& operator<<(std::ostream& Out, const ElapsedCase& Case)
{
    return Out << Case.StartSeconds << "." << Case.StartMicroseconds << " to " << Case.NowSeconds << "."
               << Case.NowMicroseconds;
}

const unsigned long long OutOfRange = ULLONG_MAX;

class ElapsedTimeTest : public ::testing::TestWithParam<ElapsedCase>
{
protected:
    void TearDown() override { FakeClock::Clear(); }
};

TEST_P(ElapsedTimeTest, CountsWholeMillisecondsAndSaturates)
{
    const ElapsedCase& Case = GetParam();
    SerialWait Watch(nullptr);
    FakeClock::Queue(Case.StartSeconds, Case.StartMicroseconds);
    Watch.InitTimer();
    FakeClock::Queue(Case.NowSeconds, Case.NowMicroseconds);
    unsigned long Expected = Case.Exact_ms <= ULONG_MAX ? static_cast<unsigned long>(Case.Exact_ms) : ULONG_MAX;
    EXPECT_EQ(Watch.ElapsedTime_ms(), Expected);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, ElapsedTimeTest,
                         ::testing::Values(ElapsedCase{10, 999500, 11, 400, 0},
                                           ElapsedCase{10, 200000, 12, 100000, 1900},
                                           ElapsedCase{10, 999999, 11, 999, 1},
                                           ElapsedCase{5, 0, 5, 999, 0},
                                           ElapsedCase{10, 999, 10, 1998, 0},
                                           ElapsedCase{10, 999, 10, 1999, 1},
                                           ElapsedCase{5, 500000, 5, 500000, 0},
                                           // A suspend of 25 days, as a laptop bench might see.
                                           ElapsedCase{1000, 0, 1000 + 25 * 86400L, 0, 25ULL * 86400 * 1000},
                                           // Past what 32 bits of signed milliseconds hold.
                                           ElapsedCase{0, 0, 2160000, 500, 2160000000ULL},
                                           // Past what 32 bits of unsigned milliseconds hold.
                                           ElapsedCase{0, 0, 4294968, 0, 4294968000ULL},
                                           // Backwards, and spans no clock value can make fit.
                                           ElapsedCase{11, 0, 10, 0, OutOfRange},
                                           ElapsedCase{LONG_MIN, 0, LONG_MAX, 999999, OutOfRange},
                                           ElapsedCase{0, 0, LONG_MAX, 0, OutOfRange},
                                           ElapsedCase{LONG_MAX, 999999, LONG_MIN, 0, OutOfRange}));

} // namespace
