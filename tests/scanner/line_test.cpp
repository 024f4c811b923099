// The line machinery: checksum, 6-bit decoding and the line reader on a pty.
#include "ScannerModel.h"
#include "ScannerTestKit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <termios.h>
#include <vector>

namespace
{
using Values = std::vector<int>;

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

// The matching lines fit one sum: add the characters, keep the low 6 bits, add 0x30. For 0E that
// is 0x30 + 0x45 = 0x75, then 0x35, then 0x65, the letter e. With nothing before the check
// character the sum is 0, so it must be 0x30, the digit 0.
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
    // Each character counts as its code less 48, with 6 bits to a place: 1Dh is 1, 20 and 56, so
    // 4096 + 20 * 64 + 56 = 5432. The fourth character of the stamp moves that up one place: 5432
    // * 64 + 0 = 347648.
    EXPECT_EQ(5432, RangeScannerInspector::Decode3c(Scanner, Value1Dh));
    EXPECT_EQ(0, RangeScannerInspector::Decode3c(Scanner, Zero));
    EXPECT_EQ((1 << 18) - 1, RangeScannerInspector::Decode3c(Scanner, Top));
    EXPECT_EQ(347648, RangeScannerInspector::Decode4c(Scanner, Stamp));
    // Out-of-range characters are not rejected: the same arithmetic, below zero here.
    char Low[] = "\x20" "00";
    EXPECT_EQ(-16 * 4096, RangeScannerInspector::Decode3c(Scanner, Low));
}

struct DecodeCase
{
    const char* Name;
    const char* Characters;
    int Expected;
};

// ctest shows the case by its name.
void PrintTo(const DecodeCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

// Two fixtures, because each TEST_P runs with all the values instantiated for its fixture, and the
// cases for three characters do not suit the decoder for four.
class SignedDecode3c : public ::testing::TestWithParam<DecodeCase>
{
};
class SignedDecode4c : public ::testing::TestWithParam<DecodeCase>
{
};

// Bytes at or above 0x80 count as the negative numbers of a signed char.
TEST_P(SignedDecode3c, HighBytesCountBelowZero)
{
    RangeScanner Scanner;
    std::string Chars = GetParam().Characters;
    EXPECT_EQ(GetParam().Expected, RangeScannerInspector::Decode3c(Scanner, &Chars[0]));
}

TEST_P(SignedDecode4c, HighBytesCountBelowZero)
{
    RangeScanner Scanner;
    std::string Chars = GetParam().Characters;
    EXPECT_EQ(GetParam().Expected, RangeScannerInspector::Decode4c(Scanner, &Chars[0]));
}

// As signed chars 0xFF is -1 and 0x80 is -128, so less 48 they count as -49 and -176.
// JustAbove0x7F is 0 + 63 * 64 - 176 = 3856. The literals are split after \xFF because a hex
// escape would take the digits that follow as its own.
INSTANTIATE_TEST_SUITE_P(Characters, SignedDecode3c,
                         ::testing::Values(DecodeCase{"TopByteFirst", "\xFF" "00", -49 * 4096},
                                           DecodeCase{"TopByteMiddle", "0\xFF" "0", -49 * 64},
                                           DecodeCase{"TopByteLast", "00\xFF", -49},
                                           DecodeCase{"LowestBytes", "\x80\x80\x80", -176 * (4096 + 64 + 1)},
                                           DecodeCase{"JustAbove0x7F", "0o\x80", 63 * 64 - 176}),
                         [](const ::testing::TestParamInfo<DecodeCase>& I) { return std::string(I.param.Name); });

INSTANTIATE_TEST_SUITE_P(Characters, SignedDecode4c,
                         ::testing::Values(DecodeCase{"TopByteFirst", "\xFF" "000", -49 * (1 << 18)},
                                           DecodeCase{"LowestBytes", "\x80\x80\x80\x80", -176 * ((1 << 18) + 4096 + 64 + 1)},
                                           DecodeCase{"HighByteLast", "1Dh\x90", 347648 - 160}),
                         [](const ::testing::TestParamInfo<DecodeCase>& I) { return std::string(I.param.Name); });

// A scanner connected through a raw peer, for reading lines the test sends.
class LineReader : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Peer.AnswerOpen();
        ASSERT_EQ(1, Scanner.Open(Peer.Path().c_str()));
        // Left in the queue for the QT that the scanner sends when it is destroyed still
        // connected; without it that last command would get no reply.
        Peer.Answer("QT\n00P\n\n");
    }

    // Declared before the scanner, so it is destroyed after it and can still answer the closing
    // command.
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
    // Four characters and the NUL fill the five bytes, so there is no room for the LF and the
    // result is -3, not a time-out.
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
    // The lower bound sits 5 ms under the time-out of 200 ms; the upper one is wide so that a busy
    // machine does not fail the test.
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
    // With a time-out of 0 the reader cannot wait for the byte to cross the pty, so the test makes
    // sure it has arrived first.
    ASSERT_TRUE(WaitUntilReadable(RangeScannerInspector::Fd(Scanner), 1, 5000));
    EXPECT_EQ(0, RangeScannerInspector::Read(Scanner, Buffer, sizeof Buffer, 0));
    EXPECT_STREQ("\n", Buffer);
}
class LineLength : public LineReader, public ::testing::WithParamInterface<int>
{
protected:
    // As long as the largest size instantiated below; a larger parameter needs a larger array.
    char Wide[67];
};

// A buffer of N bytes holds a line of N-1 characters with its LF and its NUL;
// one character more fills it before the LF, which stays unread.
TEST_P(LineLength, LongestThatFitsAndShortestThatDoesNot)
{
    const int Size = GetParam();
    // For a size of 5 this is aaa and an LF, followed by bbbb. For a size of 2 it is a bare LF,
    // followed by a single b.
    const std::string Fits = std::string(Size - 2, 'a') + "\n";
    const std::string TooLong = std::string(Size - 1, 'b');
    const std::string Both = Fits + TooLong + "\n";
    Peer.Send(Both);
    ASSERT_TRUE(WaitUntilReadable(RangeScannerInspector::Fd(Scanner), int(Both.size()), 5000));
    EXPECT_EQ(0, RangeScannerInspector::Read(Scanner, Wide, Size, 200));
    EXPECT_EQ(Fits, Wide);
    EXPECT_EQ(-3, RangeScannerInspector::Read(Scanner, Wide, Size, 200));
    EXPECT_EQ(TooLong, Wide);
    EXPECT_EQ(0, RangeScannerInspector::Read(Scanner, Wide, Size, 200));
    EXPECT_STREQ("\n", Wide);
}

// The smallest buffer, the link commands' and the scans'.
INSTANTIATE_TEST_SUITE_P(BufferSizes, LineLength, ::testing::Values(2, 5, 9, 67));

// Bytes the terminal defaults would swallow, translate or strip, and the
// top bit; the values they make when decoded.
const std::string AwkwardData = "\r\x03\x11" "\x13\x7f\x04" "\x15\x17\x16" "\x12\xff\x80";
// Twelve characters make four values, each character again its signed code less 48: the first
// three are 13, 3 and 17, so -35, -45 and -31. The final -1 is not in the data; it is what the
// test expects in the element after the last value.
const Values AwkwardValues = {-35 * 4096 - 45 * 64 - 31, -29 * 4096 + 79 * 64 - 44, -27 * 4096 - 25 * 64 - 26,
                              -30 * 4096 - 49 * 64 - 176, -1};

// A line left cooked by whoever used it before: Open sets it up from nothing.
TEST(LineSetUp, CookedLineComesBackRaw)
{
    ScriptedPeer Peer(PeerLine::Cooked);
    Peer.AnswerOpen();
    RangeScanner Scanner;
    ASSERT_EQ(1, Scanner.Open(Peer.Path().c_str()));

    const termios Line = Peer.LineSettings();
    EXPECT_EQ(tcflag_t(IGNBRK | IGNPAR), Line.c_iflag);
    EXPECT_EQ(tcflag_t(0), Line.c_oflag);
    EXPECT_EQ(tcflag_t(0), Line.c_lflag);
    EXPECT_EQ(tcflag_t(CS8 | CREAD | CLOCAL), Line.c_cflag & ~CBAUD);
    EXPECT_EQ(speed_t(B115200), cfgetispeed(&Line));
    EXPECT_EQ(speed_t(B115200), cfgetospeed(&Line));
    // This covers VMIN and VTIME too: with both at 0, a read returns at once with whatever is
    // there.
    for (int i = 0; i < NCCS; ++i)
        EXPECT_EQ(0, Line.c_cc[i]) << "control character " << i << " survived";

    // Every byte passes unchanged both ways, and nothing is echoed.
    Peer.Answer("GD0044072501\n00P\n1Dh0=\n" + AwkwardData + ScannerModel::CheckSum(AwkwardData) + "\n\n");
    Values Distance(8, 0);
    EXPECT_EQ(347648, Scanner.GetDistance(44, 725, 1, Distance.data()));
    Distance.resize(AwkwardValues.size());
    EXPECT_EQ(AwkwardValues, Distance);
    Peer.Answer("QT\n00P\n\n");
    ASSERT_EQ(0, Scanner.Close());
    // An echoed reply would come back to the peer and be recorded here as extra lines.
    EXPECT_EQ((std::vector<std::string>{"SCIP2.0\n", "BM\n", "GD0044072501\n", "QT\n"}), Peer.Received());
}
} // namespace
