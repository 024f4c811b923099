// The line machinery: checksum, 6-bit decoding and the line reader on a pty.
#include "ScannerTestKit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
struct CheckSumCase
{
    const char* Line;
    int Expected;
};

void PrintTo(const CheckSumCase& C, std::ostream* Out)
{
    *Out << ::testing::PrintToString(std::string(C.Line));
}

class CheckSumTest : public ::testing::TestWithParam<CheckSumCase>
{
};

TEST_P(CheckSumTest, JudgesTheLastCharacterBeforeTheLf)
{
    RangeScanner Scanner;
    std::string Line = GetParam().Line;
    EXPECT_EQ(GetParam().Expected, RangeScannerInspector::CheckSum(Scanner, &Line[0])) << Line;
}

INSTANTIATE_TEST_SUITE_P(Lines, CheckSumTest,
                         ::testing::Values(CheckSumCase{"00P\n", 0}, CheckSumCase{"01Q\n", 0},
                                           CheckSumCase{"02R\n", 0}, CheckSumCase{"0Ee\n", 0},
                                           CheckSumCase{"00Q\n", -1}, CheckSumCase{"0\n", 0},
                                           CheckSumCase{"\n", -1}, CheckSumCase{"1Dh0=\n", 0},
                                           CheckSumCase{"1Dh000]\n", 0}, CheckSumCase{"1Dh000^\n", -1},
                                           // bytes above 0x7F count by their low 6 bits either way
                                           CheckSumCase{"\xC1" "1\n", 0}));

TEST(Decode, ThreeAndFourCharacters)
{
    RangeScanner Scanner;
    char Value1Dh[] = "1Dh";
    char Zero[] = "000";
    char Top[] = "ooo";
    char Stamp[] = "1Dh0";
    EXPECT_EQ(5432, RangeScannerInspector::Decode3c(Scanner, Value1Dh));
    EXPECT_EQ(0, RangeScannerInspector::Decode3c(Scanner, Zero));
    EXPECT_EQ((1 << 18) - 1, RangeScannerInspector::Decode3c(Scanner, Top));
    EXPECT_EQ(347648, RangeScannerInspector::Decode4c(Scanner, Stamp));
    // Out-of-range characters are not rejected: the same arithmetic, below zero here.
    char Low[] = "\x20" "00";
    EXPECT_EQ(-16 * 4096, RangeScannerInspector::Decode3c(Scanner, Low));
}

// A scanner connected through a raw peer, for reading lines the test sends.
class LineReader : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Peer.AnswerOpen();
        ASSERT_EQ(1, Scanner.Open(Peer.Path().c_str()));
        Peer.Answer("QT\n00P\n\n");
    }

    ScriptedPeer Peer;
    RangeScanner Scanner;
    char Buffer[5];
};

TEST_F(LineReader, CompleteLineFitsFiveBytes)
{
    Peer.Send("00P\n");
    EXPECT_EQ(0, RangeScannerInspector::Read(Scanner, Buffer, sizeof Buffer, 200));
    EXPECT_STREQ("00P\n", Buffer);
}

TEST_F(LineReader, FullBufferStopsBeforeTheLf)
{
    Peer.Send("0000\n");
    EXPECT_EQ(-3, RangeScannerInspector::Read(Scanner, Buffer, sizeof Buffer, 200));
    EXPECT_STREQ("0000", Buffer);
    EXPECT_EQ(0, RangeScannerInspector::Read(Scanner, Buffer, sizeof Buffer, 200)) << "the LF stays unread";
    EXPECT_STREQ("\n", Buffer);
}

TEST_F(LineReader, SilenceTimesOutWithAnEmptyString)
{
    std::memset(Buffer, 'x', sizeof Buffer);
    int Ret = 0;
    const long Took = Elapsed_ms([&] { Ret = RangeScannerInspector::Read(Scanner, Buffer, sizeof Buffer, 200); });
    EXPECT_EQ(-2, Ret);
    EXPECT_STREQ("", Buffer);
    EXPECT_GE(Took, 195);
    EXPECT_LT(Took, 2000);
}

TEST_F(LineReader, PartialLineAtTheDeadlineIsAProperString)
{
    Peer.Send("00");
    EXPECT_EQ(-2, RangeScannerInspector::Read(Scanner, Buffer, sizeof Buffer, 50));
    EXPECT_STREQ("00", Buffer);
}

TEST_F(LineReader, LineAlreadyWaitingIsTakenEvenWithNoTime)
{
    Peer.Send("\n");
    ASSERT_TRUE(WaitUntilReadable(RangeScannerInspector::Fd(Scanner), 1, 5000));
    EXPECT_EQ(0, RangeScannerInspector::Read(Scanner, Buffer, sizeof Buffer, 0));
    EXPECT_STREQ("\n", Buffer);
}
} // namespace
