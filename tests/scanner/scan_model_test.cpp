// Scans from the scanner model: decoded values, every failure code, and the
// bound on what a reply may write.
#include "ScannerModel.h"
#include "ScannerTestKit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
using Values = std::vector<int>;

// Far from anything a scan stores: the end mark is -1 and a three-character value holds at most 18
// bits (262143), so a slot still equal to this was not written.
const int Guard = 0x5A5A5A5A;
// Room beyond the largest scan here (769 values and an end mark) and beyond 682 + 50 surplus
// values, so an overrun lands in checked slots, not outside the vector.
const int Slots = 2400;

// Runs a real RangeScanner against the model over a link. The three arrays start full of guards,
// so a test can check both the values a scan wrote and where it stopped writing.
class ModelScan : public ::testing::Test
{
protected:
    ModelScan() : Distance(Slots, Guard), Intensity(Slots, Guard), Agc(Slots, Guard) {}

    void SetUp() override
    {
        // The model must be running before Open, which needs its answers. Both checks are fatal,
        // so no test body runs without a connection.
        ASSERT_TRUE(Model.Start(Link.Path()));
        ASSERT_EQ(1, Scanner.Open(Link.Path().c_str()));
    }

    // Each scan lets the model finish its reply: a reply cut short by the host
    // would otherwise still be arriving when the next exchange flushes.
    int Plain(int Start, int End, int Cluster) { return Settled(Scanner.GetDistance(Start, End, Cluster, Distance.data())); }
    int Pairs(int Start, int End) { return Settled(Scanner.GetDistanceIntensity(Start, End, Distance.data(), Intensity.data())); }
    int Triples(int Start, int End)
    {
        return Settled(Scanner.GetDistanceIntensityAGC(Start, End, Distance.data(), Intensity.data(), Agc.data()));
    }
    // The scan runs first, as the argument; only then does this wait for the model. EXPECT is used
    // because a fatal ASSERT cannot return from a function that yields an int.
    int Settled(int Result)
    {
        EXPECT_TRUE(Model.WaitUntilIdle(2000));
        return Result;
    }

    // Members are destroyed in reverse order: the scanner goes before the model it talks to, and
    // the link goes last.
    TempLink Link;
    ScannerModel Model;
    RangeScanner Scanner;
    Values Distance, Intensity, Agc;
};

TEST_F(ModelScan, FullScanMatchesTheRoom)
{
    const int First = ScannerModel::FirstMeasuredStep, Last = ScannerModel::LastMeasuredStep;
    const int Steps = Last - First + 1;
    EXPECT_GE(Plain(First, Last, 1), 0);
    for (int i = 0; i < Steps; ++i)
        ASSERT_EQ(ScannerModel::Distance_mm(First + i), Distance[i]) << "step " << First + i;
    // Exactly one end mark follows the last value; the slot behind it keeps its guard.
    EXPECT_EQ(-1, Distance[Steps]);
    EXPECT_EQ(Guard, Distance[Steps + 1]);
}

TEST_F(ModelScan, ClustersCountAPartialLastGroup)
{
    // 0..768 in groups of 10: 76 whole groups and one of 9 steps.
    EXPECT_GE(Plain(0, ScannerModel::LastStep, 10), 0);
    // The min clamps the last group: g = 76 covers 760..768, not 760..769. The end mark then sits
    // at index 77.
    for (int g = 0; g < 77; ++g)
        ASSERT_EQ(ScannerModel::ClusterDistance(g * 10, std::min(g * 10 + 9, 768)), Distance[g]) << "group " << g;
    EXPECT_EQ(-1, Distance[77]);
}

TEST_F(ModelScan, PairsAndTriplesPerStep)
{
    EXPECT_GE(Pairs(100, 300), 0);
    for (int s = 100; s <= 300; ++s) {
        ASSERT_EQ(ScannerModel::Distance_mm(s), Distance[s - 100]);
        ASSERT_EQ(ScannerModel::Intensity(s), Intensity[s - 100]);
    }
    // Both ends are included, so 100..300 gives 201 values at 0..200 and the mark at 201.
    EXPECT_EQ(-1, Distance[201]);
    EXPECT_EQ(-1, Intensity[201]);

    // The arrays are not refilled: this longer scan starts at slot 0 again and must overwrite the
    // end marks left at 201.
    EXPECT_GE(Triples(0, ScannerModel::LastStep), 0);
    for (int s = 0; s <= ScannerModel::LastStep; ++s) {
        ASSERT_EQ(ScannerModel::Distance_mm(s), Distance[s]);
        ASSERT_EQ(ScannerModel::Intensity(s), Intensity[s]);
        ASSERT_EQ(ScannerModel::Agc(s), Agc[s]);
    }
    EXPECT_EQ(-1, Agc[769]);
}

TEST_F(ModelScan, TimeStampAdvances)
{
    // A successful scan returns the time stamp in milliseconds, so two results can be subtracted.
    const int First = Plain(44, 50, 1);
    usleep(30000);
    const int Second = Plain(44, 50, 1);
    // The pause is 30 ms; 25 leaves some slack below it, and the wide upper limit tolerates a busy
    // machine.
    EXPECT_GE(Second - First, 25);
    EXPECT_LT(Second - First, 5000);
}

struct FaultCase
{
    // Becomes part of the test's name, so it must be unique and hold only characters GoogleTest
    // accepts there.
    const char* Name;
    // Applied to a default ScannerFaults, so each case departs from a normal reply in one setting.
    std::function<void(ScannerFaults&)> Set;
    int Expected;
};

// ctest shows the case by its name.
void PrintTo(const FaultCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

class ScanFaults : public ModelScan, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(ScanFaults, EveryFormGivesTheCode)
{
    ScannerFaults F;
    GetParam().Set(F);
    // Stays in force for all three scans below, until it is replaced by a default set.
    Model.SetFaults(F);
    EXPECT_EQ(GetParam().Expected, Plain(44, 725, 1));
    EXPECT_EQ(GetParam().Expected, Pairs(44, 725));
    EXPECT_EQ(GetParam().Expected, Triples(44, 725));
    Model.SetFaults(ScannerFaults());
    EXPECT_GE(Plain(44, 725, 1), 0) << "the next scan flushes what the failed one left";
}

INSTANTIATE_TEST_SUITE_P(
    Model, ScanFaults,
    ::testing::Values(FaultCase{"Silence", [](ScannerFaults& F) { F.Silence = true; }, -2},
                      FaultCase{"WrongEcho", [](ScannerFaults& F) { F.WrongEcho = true; }, -2},
                      FaultCase{"OverlongDataLine", [](ScannerFaults& F) { F.OverlongDataLine = true; }, -2},
                      FaultCase{"ScanStatus", [](ScannerFaults& F) { F.ScanStatus = "10Q"; }, -3},
                      FaultCase{"BadTimeStampChecksum", [](ScannerFaults& F) { F.BadTimeStampChecksum = true; }, -4},
                      FaultCase{"EmptyTimeStamp", [](ScannerFaults& F) { F.EmptyTimeStamp = true; }, -4},
                      FaultCase{"BadFirstDataLine", [](ScannerFaults& F) { F.BadChecksumLine = 0; }, -4},
                      FaultCase{"BadLaterDataLine", [](ScannerFaults& F) { F.BadChecksumLine = 20; }, -4},
                      FaultCase{"ExtraValues", [](ScannerFaults& F) { F.ExtraValues = 1; }, -5}),
    [](const ::testing::TestParamInfo<FaultCase>& I) { return std::string(I.param.Name); });

TEST_F(ModelScan, MissingClosingLineTimesOut)
{
    ScannerFaults F;
    F.NoClosingLine = true;
    Model.SetFaults(F);
    // The data lines alone do not complete a reply; the scan still waits for the closing empty
    // line.
    EXPECT_EQ(-2, Plain(44, 725, 1));
    Model.SetFaults(ScannerFaults());
}

TEST_F(ModelScan, RequestsTheScannerRefuses)
{
    // 769 fits the four-digit field, so the request is sent and the refusal comes back as a
    // status. Numbers too wide for their field give -6 without being sent.
    EXPECT_EQ(-3, Plain(44, 769, 1)) << "beyond the last step";
    EXPECT_EQ(-3, Pairs(300, 200)) << "end before start";
    // Comes last, so that the two refusals above can only be due to their ranges.
    ASSERT_EQ(0, Scanner.Laser_Off());
    EXPECT_EQ(-3, Triples(44, 725)) << "laser off";
    // None of the three refused scans stored even a first value or an end mark.
    EXPECT_EQ(Guard, Distance[0]);
}

TEST_F(ModelScan, HungUpLineFailsTheWrite)
{
    // With the model gone the command itself cannot be written, hence -1 and not the time-out code
    // -2.
    Model.Stop();
    EXPECT_EQ(-1, Plain(44, 725, 1));
    EXPECT_EQ(-1, Pairs(44, 725));
    EXPECT_EQ(-1, Triples(44, 725));
}

// Names the scan to run, because the case table lies outside the fixture and cannot call its
// protected methods.
enum class Form
{
    Plain,
    Pairs,
    Triples
};

struct BoundCase
{
    const char* Name;
    Form Kind;
    int Cluster; // plain scans only
    // The 682 steps of 44..725 divided by the cluster, rounded up: by 3 gives 227 groups and one
    // step over, so 228; by 99 gives 6 groups and 88 steps over, so 7.
    int Bound;   // values each array may take before its end mark
};

// ctest shows the case by its name.
void PrintTo(const BoundCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

class ReplyBound : public ModelScan, public ::testing::WithParamInterface<BoundCase>
{
protected:
    int Scan()
    {
        switch (GetParam().Kind) {
        case Form::Plain:
            return Plain(44, 725, GetParam().Cluster);
        case Form::Pairs:
            return Pairs(44, 725);
        case Form::Triples:
            return Triples(44, 725);
        }
        return 0;
    }
};

// One value more than the request can produce: refused, nothing past the bound.
TEST_P(ReplyBound, NothingBeyondTheRequest)
{
    const int Bound = GetParam().Bound;
    ASSERT_GE(Scan(), 0);
    EXPECT_EQ(-1, Distance[Bound]) << "the full reply fits exactly";

    // The good scan left values and an end mark at Bound, which the guard check below would take
    // for an overrun.
    std::fill(Distance.begin(), Distance.end(), Guard);
    std::fill(Intensity.begin(), Intensity.end(), Guard);
    std::fill(Agc.begin(), Agc.end(), Guard);
    // One surplus value tests the edge itself; 50 tests a reply that runs well past it.
    for (int Extra : {1, 50}) {
        ScannerFaults F;
        F.ExtraValues = Extra;
        Model.SetFaults(F);
        EXPECT_EQ(-5, Scan());
        // Starts at Bound, the end mark's own slot: a refused reply must not write even that.
        for (const Values* A : {&Distance, &Intensity, &Agc})
            for (int i = Bound; i < Slots; ++i)
                ASSERT_EQ(Guard, (*A)[i]) << "slot " << i;
        // The last allowed slot was filled, so the reply was refused at the bound and not earlier.
        EXPECT_NE(Guard, Distance[Bound - 1]);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, ReplyBound,
                         ::testing::Values(BoundCase{"Steps", Form::Plain, 1, 682},
                                           // a cluster count of 0 merges nothing, like 1
                                           BoundCase{"Clusters0", Form::Plain, 0, 682},
                                           BoundCase{"Clusters3", Form::Plain, 3, 228},
                                           BoundCase{"Clusters99", Form::Plain, 99, 7},
                                           BoundCase{"Pairs", Form::Pairs, 0, 682},
                                           BoundCase{"Triples", Form::Triples, 0, 682}),
                         [](const ::testing::TestParamInfo<BoundCase>& I) { return std::string(I.param.Name); });
} // namespace
