// Scans: command lines, exact replies from a raw peer, and the scanner model.
#include "ScannerModel.h"
#include "ScannerTestKit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
using Values = std::vector<int>;

const int Guard = 0x5A5A5A5A;
const int Slots = 2400;

// Caller arrays pre-filled with guard values.
struct Arrays
{
    Arrays() : Distance(Slots, Guard), Intensity(Slots, Guard), Agc(Slots, Guard) {}
    Values Distance, Intensity, Agc;
};

// The values up to and including the first -1 (or the first guard).
Values UpToEndMark(const Values& A)
{
    Values Out;
    for (int V : A) {
        if (V == Guard)
            break;
        Out.push_back(V);
        if (V == -1)
            break;
    }
    return Out;
}

// A scanner connected to a raw peer that plays exact replies.
class ExactReply : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Peer.AnswerOpen();
        ASSERT_EQ(1, Scanner.Open(Peer.Path().c_str()));
    }
    void TearDown() override { Peer.Answer("QT\n00P\n\n"); }

    // The reply to a GetDistance over 44..725 in single steps.
    int Distance(const std::string& Body)
    {
        Peer.Answer("GD0044072501\n" + Body);
        return Scanner.GetDistance(44, 725, 1, A.Distance.data());
    }

    ScriptedPeer Peer;
    RangeScanner Scanner;
    Arrays A;
};

TEST_F(ExactReply, SingleDataLine)
{
    EXPECT_EQ(347648, Distance("00P\n1Dh0=\n1Dh000]\n\n"));
    EXPECT_EQ((Values{5432, 0, -1}), UpToEndMark(A.Distance));
    EXPECT_EQ("GD0044072501\n", Peer.Received().back());
}

// A data line with its checksum character and LF.
std::string DataLine(const std::string& Data)
{
    int Sum = 0;
    for (char C : Data)
        Sum += C;
    return Data + static_cast<char>((Sum & 0x3F) + 0x30) + "\n";
}

struct CapacityCase
{
    const char* Name;
    size_t DataChars;
    int Expected;
};

void PrintTo(const CapacityCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

class LineCapacity : public ExactReply, public ::testing::WithParamInterface<CapacityCase>
{
};

// A scan reply line may hold the 64 characters a full data line carries, its
// checksum and its LF; a line one byte longer is refused, not decoded.
TEST_P(LineCapacity, FullDataLineIsTakenOneByteMoreIsNot)
{
    const CapacityCase& C = GetParam();
    std::string Data;
    while (Data.size() < C.DataChars)
        Data += "1Dh";
    Data.resize(C.DataChars);
    const std::string Line = DataLine(Data);
    ASSERT_EQ(C.DataChars + 2, Line.size());
    EXPECT_EQ(C.Expected, Distance("00P\n1Dh0=\n" + Line + "\n"));
    if (C.Expected >= 0) {
        Values Expected(C.DataChars / 3, 5432);
        Expected.push_back(-1);
        EXPECT_EQ(Expected, UpToEndMark(A.Distance));
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, LineCapacity,
                         ::testing::Values(CapacityCase{"ExactlyTheCapacity", 64, 347648},
                                           CapacityCase{"OneByteMore", 65, -2}),
                         [](const ::testing::TestParamInfo<CapacityCase>& I) { return std::string(I.param.Name); });

TEST_F(ExactReply, ValueRunsAcrossLines)
{
    EXPECT_EQ(347648, Distance("00P\n1Dh0=\n1De\nhX\n\n"));
    EXPECT_EQ((Values{5432, -1}), UpToEndMark(A.Distance));
}

TEST_F(ExactReply, NoDataLinesGiveOnlyTheEndMark)
{
    EXPECT_EQ(347648, Distance("00P\n1Dh0=\n\n"));
    EXPECT_EQ((Values{-1}), UpToEndMark(A.Distance));
}

TEST_F(ExactReply, LeftoverCharactersAreDropped)
{
    // '1Dh00' then its checksum 'm': one whole value and two spare characters.
    EXPECT_EQ(347648, Distance("00P\n1Dh0=\n1Dh00m\n\n"));
    EXPECT_EQ((Values{5432, -1}), UpToEndMark(A.Distance));
}

TEST_F(ExactReply, ZeroTimeStampIsASuccess)
{
    EXPECT_EQ(0, Distance("00P\n00000\n\n"));
}

TEST_F(ExactReply, PairsEndAtTheirOwnPositions)
{
    Peer.Answer("GD00001080FF\n00P\n1Dh0=\n1Dh0001Dh:\n\n");
    EXPECT_EQ(347648, Scanner.GetDistanceIntensity(0, 1080, A.Distance.data(), A.Intensity.data()));
    EXPECT_EQ((Values{5432, 5432, -1}), UpToEndMark(A.Distance));
    EXPECT_EQ((Values{0, -1}), UpToEndMark(A.Intensity));
}

TEST_F(ExactReply, TriplesCycleThroughTheThreeArrays)
{
    // d i a d: the second triple stops after its distance.
    Peer.Answer("GD00001080DF\n00P\n1Dh0=\n1Dh0000o01DhI\n\n");
    EXPECT_EQ(347648, Scanner.GetDistanceIntensityAGC(0, 1080, A.Distance.data(), A.Intensity.data(), A.Agc.data()));
    EXPECT_EQ((Values{5432, 5432, -1}), UpToEndMark(A.Distance));
    EXPECT_EQ((Values{0, -1}), UpToEndMark(A.Intensity));
    EXPECT_EQ((Values{(63 << 6), -1}), UpToEndMark(A.Agc));
}

TEST_F(ExactReply, RefusedStatusWritesNothing)
{
    EXPECT_EQ(-3, Distance("04T\n\n"));
    EXPECT_EQ(Guard, A.Distance[0]);
}

TEST_F(ExactReply, BadDataChecksumKeepsEarlierValuesWithoutEndMark)
{
    EXPECT_EQ(-4, Distance("00P\n1Dh0=\n1Dh000]\n1Dh000^\n\n"));
    EXPECT_EQ((Values{5432, 0}), UpToEndMark(A.Distance));
    EXPECT_EQ(Guard, A.Distance[2]);
}

TEST_F(ExactReply, BareLfTimeStampFails)
{
    EXPECT_EQ(-4, Distance("00P\n\n1Dh000]\n\n"));
    EXPECT_EQ(Guard, A.Distance[0]);
}

TEST_F(ExactReply, ShortTimeStampFailsInsteadOfDecodingMissingBytes)
{
    // "0" plus LF passes the checksum, but holds one of the four characters.
    EXPECT_EQ(-4, Distance("00P\n0\n\n"));
}

struct StalledReply
{
    const char* Name;
    const char* Body; // then nothing more
    int Expected;
};

void PrintTo(const StalledReply& C, std::ostream* Out)
{
    *Out << C.Name;
}

class Stalled : public ExactReply, public ::testing::WithParamInterface<StalledReply>
{
};

TEST_P(Stalled, LineThatNeverComesTimesOutAfter200ms)
{
    int Ret = 0;
    const long Took = Elapsed_ms([&] { Ret = Distance(GetParam().Body); });
    EXPECT_EQ(GetParam().Expected, Ret);
    EXPECT_GE(Took, 195);
    EXPECT_LT(Took, 2000);
    EXPECT_EQ(Guard, A.Distance[0]);
}

INSTANTIATE_TEST_SUITE_P(Lines, Stalled,
                         ::testing::Values(StalledReply{"Status", "", -3}, StalledReply{"PartialStatus", "00", -3},
                                           StalledReply{"TimeStamp", "00P\n", -4},
                                           StalledReply{"PartialTimeStamp", "00P\n1Dh", -4}),
                         [](const ::testing::TestParamInfo<StalledReply>& I) { return std::string(I.param.Name); });

struct TrickledReply
{
    const char* Name;
    const char* AtOnce;   // after the echo
    const char* Trickled; // one byte every Gap_ms: the line is whole only after its deadline
    int Gap_ms;
    int Expected;
};

void PrintTo(const TrickledReply& C, std::ostream* Out)
{
    *Out << C.Name;
}

class Trickled : public ExactReply, public ::testing::WithParamInterface<TrickledReply>
{
};

// Each byte comes well within the deadline of the one before; the whole line
// comes twice as late as its deadline or later.
TEST_P(Trickled, LineDeadlineCoversTheWholeLine)
{
    const TrickledReply& R = GetParam();
    Peer.AnswerThenTrickle(std::string("GD0044072501\n") + R.AtOnce, R.Trickled, R.Gap_ms);
    EXPECT_EQ(R.Expected, Scanner.GetDistance(44, 725, 1, A.Distance.data()));
}

INSTANTIATE_TEST_SUITE_P(Lines, Trickled,
                         ::testing::Values(TrickledReply{"TimeStamp", "00P\n", "1Dh0=\n\n", 100, -4},
                                           TrickledReply{"DataLine", "00P\n1Dh0=\n", "1Dh000]\n\n", 500, -2}),
                         [](const ::testing::TestParamInfo<TrickledReply>& I) { return std::string(I.param.Name); });

TEST_F(ExactReply, MissingClosingLineFailsAfterTwoSeconds)
{
    int Ret = 0;
    const long Took = Elapsed_ms([&] { Ret = Distance("00P\n1Dh0=\n1Dh000]\n"); });
    EXPECT_EQ(-2, Ret);
    EXPECT_GE(Took, 1990);
    EXPECT_LT(Took, 6000);
}

struct CommandCase
{
    const char* Name;
    std::function<int(RangeScanner&, Arrays&)> Scan;
    const char* Line;
};

// ctest shows the case by its name.
void PrintTo(const CommandCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

class CommandLine : public ExactReply, public ::testing::WithParamInterface<CommandCase>
{
};

// Each request is refused so the scan ends at once; the line sent is what counts.
TEST_P(CommandLine, IsSentZeroPadded)
{
    Peer.Answer(std::string(GetParam().Line) + "04T\n\n");
    EXPECT_EQ(-3, GetParam().Scan(Scanner, A));
    ASSERT_TRUE(Peer.WaitForReceived(3, 1000));
    EXPECT_EQ(GetParam().Line, Peer.Received()[2]);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CommandLine,
    ::testing::Values(
        CommandCase{"Distance", [](RangeScanner& S, Arrays& A) { return S.GetDistance(44, 725, 1, A.Distance.data()); },
                    "GD0044072501\n"},
        CommandCase{"Pairs",
                    [](RangeScanner& S, Arrays& A) {
                        return S.GetDistanceIntensity(0, 1080, A.Distance.data(), A.Intensity.data());
                    },
                    "GD00001080FF\n"},
        CommandCase{"Triples",
                    [](RangeScanner& S, Arrays& A) {
                        return S.GetDistanceIntensityAGC(0, 1080, A.Distance.data(), A.Intensity.data(),
                                                         A.Agc.data());
                    },
                    "GD00001080DF\n"},
        CommandCase{"ClusterZero", [](RangeScanner& S, Arrays& A) { return S.GetDistance(44, 725, 0, A.Distance.data()); },
                    "GD0044072500\n"},
        CommandCase{"WidestFields",
                    [](RangeScanner& S, Arrays& A) { return S.GetDistance(9999, 9999, 99, A.Distance.data()); },
                    "GD9999999999\n"}),
    [](const ::testing::TestParamInfo<CommandCase>& I) { return std::string(I.param.Name); });

struct BadRequest
{
    const char* Name;
    std::function<int(RangeScanner&, Arrays&)> Scan;
};

// ctest shows the case by its name.
void PrintTo(const BadRequest& C, std::ostream* Out)
{
    *Out << C.Name;
}

class Refused : public ExactReply, public ::testing::WithParamInterface<BadRequest>
{
};

TEST_P(Refused, BeforeAnythingIsSentOrWritten)
{
    EXPECT_EQ(-6, GetParam().Scan(Scanner, A));
    EXPECT_EQ(Guard, A.Distance[0]);
    // The next command is the first thing the peer sees after the Open.
    EXPECT_EQ(347648, Distance("00P\n1Dh0=\n\n"));
    EXPECT_EQ((std::vector<std::string>{"SCIP2.0\n", "BM\n", "GD0044072501\n"}), Peer.Received());
}

INSTANTIATE_TEST_SUITE_P(
    Fields, Refused,
    ::testing::Values(
        BadRequest{"StartTooLarge", [](RangeScanner& S, Arrays& A) { return S.GetDistance(10000, 10000, 1, A.Distance.data()); }},
        BadRequest{"EndTooLarge", [](RangeScanner& S, Arrays& A) { return S.GetDistance(0, 12345678, 1, A.Distance.data()); }},
        BadRequest{"ClusterTooLarge", [](RangeScanner& S, Arrays& A) { return S.GetDistance(44, 725, 100, A.Distance.data()); }},
        BadRequest{"NegativeStart", [](RangeScanner& S, Arrays& A) { return S.GetDistance(-1, 725, 1, A.Distance.data()); }},
        BadRequest{"PairsEndTooLarge",
                   [](RangeScanner& S, Arrays& A) {
                       return S.GetDistanceIntensity(0, 10000, A.Distance.data(), A.Intensity.data());
                   }},
        BadRequest{"TriplesStartTooLarge",
                   [](RangeScanner& S, Arrays& A) {
                       return S.GetDistanceIntensityAGC(-2000000000, 0, A.Distance.data(), A.Intensity.data(), A.Agc.data());
                   }}),
    [](const ::testing::TestParamInfo<BadRequest>& I) { return std::string(I.param.Name); });
} // namespace
