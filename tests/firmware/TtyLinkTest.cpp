#include "FakeClock.h"
#include "PtyPeer.h"
#include "TtyLink.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using SteadyClock = std::chrono::steady_clock;

long MillisecondsSince(SteadyClock::time_point Start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - Start).count());
}

class TtyLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Peer.Ready());
        ASSERT_EQ(Port.Open(Peer.Path(), 115200), 1);
    }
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
    auto Start = SteadyClock::now();
    EXPECT_EQ(Port.ReadString(Line, '\n', 15, 10), 0);
    EXPECT_GT(MillisecondsSince(Start), 10);
    EXPECT_STREQ(Line, "");

    ASSERT_TRUE(Peer.Send({'O', 'K'}));
    EXPECT_EQ(Port.ReadString(Line, '\n', 15, 20), 0);
    EXPECT_STREQ(Line, "OK");
}

TEST_F(TtyLinkTest, ReadWithoutTimeOutWaitsForData)
{
    Peer.SendInPieces({'a', 'b', '\n'}, 1, 150);
    char Line[8];
    auto Start = SteadyClock::now();
    EXPECT_EQ(Port.ReadString(Line, '\n', 7, 0), 3);
    EXPECT_STREQ(Line, "ab\n");
    EXPECT_GE(MillisecondsSince(Start), 250);
    Peer.Received();

    Peer.SendInPieces({'q'}, 1, 0);
    char Byte = 0;
    EXPECT_EQ(Port.ReadChar(&Byte, 0), 1);
    EXPECT_EQ(Byte, 'q');
}

TEST_F(TtyLinkTest, ReadCollectsPiecesAndStopsAtTheCount)
{
    Peer.SendInPieces({1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, 30);
    unsigned char Block[9] = {};
    auto Start = SteadyClock::now();
    EXPECT_EQ(Port.Read(Block, 8, 2000), 1);
    EXPECT_GE(MillisecondsSince(Start), 55);
    EXPECT_LT(MillisecondsSince(Start), 1500);
    EXPECT_EQ(Bytes(Block, Block + 9), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 0}));
    char Ninth;
    EXPECT_EQ(Port.ReadChar(&Ninth, 500), 1); // never consumed beyond the block
    EXPECT_EQ(Ninth, 9);
}

TEST_F(TtyLinkTest, ReadOfAShortBlockTimesOutKeepingTheBytes)
{
    ASSERT_TRUE(Peer.Send({1, 2, 3, 4, 5}));
    unsigned char Block[8] = {};
    auto Start = SteadyClock::now();
    EXPECT_EQ(Port.Read(Block, 8, 50), 0);
    EXPECT_GE(MillisecondsSince(Start), 50);
    EXPECT_EQ(Bytes(Block, Block + 5), Bytes({1, 2, 3, 4, 5}));
    char Byte;
    EXPECT_EQ(Port.ReadChar(&Byte, 20), 0);
}

TEST_F(TtyLinkTest, WritesGoOutAsGiven)
{
    EXPECT_EQ(Port.WriteChar('\xFF'), 1);
    EXPECT_EQ(Port.WriteString("\x01\nA"), 1);
    EXPECT_EQ(Port.Write("\x00\x0D", 2), 1);
    EXPECT_EQ(Hex(Peer.Collect(6)), "FF 01 0A 41 00 0D");
}

struct ElapsedCase
{
    long StartSeconds, StartMicroseconds, NowSeconds, NowMicroseconds;
    unsigned long Expected_ms;
};

class ElapsedTimeTest : public ::testing::TestWithParam<ElapsedCase>
{
protected:
    void TearDown() override { FakeClock::Clear(); }
};

TEST_P(ElapsedTimeTest, CountsWholeMillisecondsAcrossSeconds)
{
    const ElapsedCase& Case = GetParam();
    TimeOut Watch;
    FakeClock::Queue(Case.StartSeconds, Case.StartMicroseconds);
    Watch.InitTimer();
    FakeClock::Queue(Case.NowSeconds, Case.NowMicroseconds);
    EXPECT_EQ(Watch.ElapsedTime_ms(), Case.Expected_ms);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, ElapsedTimeTest,
                         ::testing::Values(ElapsedCase{10, 999500, 11, 400, 0},
                                           ElapsedCase{10, 200000, 12, 100000, 1900},
                                           ElapsedCase{10, 999999, 11, 999, 1},
                                           ElapsedCase{5, 0, 5, 999, 0}));

} // namespace
