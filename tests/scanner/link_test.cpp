// Opening, switching, laser on and off and closing, against the scanner model.
#include "ScannerModel.h"
#include "ScannerTestKit.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace
{
using Lines = std::vector<std::string>;

// A copy would close the descriptor twice.
static_assert(!std::is_copy_constructible<RangeScanner>::value && !std::is_copy_assignable<RangeScanner>::value,
              "a scanner has one owner");

class LinkTest : public ::testing::Test
{
protected:
    void Serve(const ScannerFaults& Faults = ScannerFaults())
    {
        // Set before the model starts, so that even the first command on the link meets the
        // faults.
        Model.SetFaults(Faults);
        ASSERT_TRUE(Model.Start(Link.Path()));
    }

    // Declared before the model, so the directory that holds the link outlives the model that
    // publishes it.
    TempLink Link;
    ScannerModel Model;
};

TEST_F(LinkTest, HealthyOpenSwitchesAndTurnsTheLaserOn)
{
    Serve();
    RangeScanner Scanner;
    EXPECT_EQ(1, Scanner.Open(Link.Path().c_str()));
    EXPECT_TRUE(RangeScannerInspector::Connected(Scanner));
    EXPECT_EQ((Lines{"SCIP2.0\n", "BM\n"}), Model.Received());
    EXPECT_TRUE(Model.LaserIsOn());
}

struct OpenCase
{
    const char* Name;
    ScannerFaults Faults;
    int Expected;
};

// ctest shows the case by its name.
void PrintTo(const OpenCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

// Lets a case in a Values list spell out its faults in one expression: it starts from the defaults
// and changes only what the lambda sets. Set is a plain function pointer, so the lambda cannot
// capture anything.
ScannerFaults With(void (*Set)(ScannerFaults&))
{
    ScannerFaults F;
    Set(F);
    return F;
}

class OpenFaults : public LinkTest, public ::testing::WithParamInterface<OpenCase>
{
};

TEST_P(OpenFaults, ResultAndDescriptor)
{
    Serve(GetParam().Faults);
    // Counted once the model runs, so the model's own descriptor is in the number and any
    // difference afterwards belongs to the scanner.
    const int Before = DescriptorsOn(Model.SlavePath());
    RangeScanner Scanner;
    EXPECT_EQ(GetParam().Expected, Scanner.Open(Link.Path().c_str()));
    if (GetParam().Expected == 1) {
        EXPECT_EQ(Before + 1, DescriptorsOn(Model.SlavePath()));
        return;
    }
    EXPECT_FALSE(RangeScannerInspector::Connected(Scanner));
    EXPECT_EQ(Before, DescriptorsOn(Model.SlavePath())) << "a failed Open keeps its descriptor";
    EXPECT_EQ(-1, RangeScannerInspector::Fd(Scanner));
}

// 00P carries a correct check character, yet it is refused as the answer to the switch. A bare 0
// passes, being the check character of an empty status. 00Q is garbled, since the check character
// for 00 is P, and it gives the same -3 as the well-formed refusal 01Q.
INSTANTIATE_TEST_SUITE_P(
    Replies, OpenFaults,
    ::testing::Values(
        OpenCase{"SwitchAlreadyScip2", ScannerFaults(), 1},
        OpenCase{"SwitchBareZero", With([](ScannerFaults& F) { F.SwitchStatus = "0"; }), 1},
        OpenCase{"SwitchStatusOfAScan", With([](ScannerFaults& F) { F.SwitchStatus = "00P"; }), -2},
        OpenCase{"WrongEcho", With([](ScannerFaults& F) { F.WrongEcho = true; }), -2},
        OpenCase{"NoClosingLine", With([](ScannerFaults& F) { F.NoClosingLine = true; }), -2},
        OpenCase{"LaserAlreadyOn", With([](ScannerFaults& F) { F.LaserOnStatus = "02R"; }), 1},
        OpenCase{"LaserRefuses", With([](ScannerFaults& F) { F.LaserOnStatus = "01Q"; }), -3},
        OpenCase{"LaserGarbled", With([](ScannerFaults& F) { F.LaserOnStatus = "00Q"; }), -3}),
    [](const ::testing::TestParamInfo<OpenCase>& I) { return std::string(I.param.Name); });

TEST_F(LinkTest, SilentLineFailsTheSwitchAfter200ms)
{
    Serve(With([](ScannerFaults& F) { F.Silence = true; }));
    RangeScanner Scanner;
    int Ret = 0;
    const long Took = Elapsed_ms([&] { Ret = Scanner.Open(Link.Path().c_str()); });
    EXPECT_EQ(-2, Ret);
    EXPECT_GE(Took, 195);
    EXPECT_LT(Took, 2000);
    EXPECT_EQ((Lines{"SCIP2.0\n"}), Model.Received()) << "the laser is never asked for";
}

// The temporary directory exists but nothing was published in it, so the path leads nowhere and
// Open stops at its first step with -1.
TEST(Link, MissingDeviceFailsAtOnce)
{
    TempLink Nowhere;
    RangeScanner Scanner;
    EXPECT_EQ(-1, Scanner.Open(Nowhere.Path().c_str()));
}

struct SwitchCase
{
    const char* Name;
    ScannerFaults Faults;
    int Expected;
};

// ctest shows the case by its name.
void PrintTo(const SwitchCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

class SwitchFaults : public LinkTest, public ::testing::WithParamInterface<SwitchCase>
{
};

// Open folds these into -2; the switch itself tells them apart.
TEST_P(SwitchFaults, Result)
{
    // The first Open meets a healthy model, and the faults come only afterwards, so the result
    // belongs to the repeated switch alone.
    Serve();
    RangeScanner Scanner;
    ASSERT_EQ(1, Scanner.Open(Link.Path().c_str()));
    Model.SetFaults(GetParam().Faults);
    EXPECT_EQ(GetParam().Expected, RangeScannerInspector::Switch_SCIP2(Scanner));
    // The scanner is still connected and sends QT when it goes out of scope; with the faults
    // cleared, that command gets a normal reply.
    Model.SetFaults(ScannerFaults());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SwitchFaults,
    ::testing::Values(SwitchCase{"WrongEcho", With([](ScannerFaults& F) { F.WrongEcho = true; }), -2},
                      SwitchCase{"StatusNotAccepted", With([](ScannerFaults& F) { F.SwitchStatus = "00P"; }), -3},
                      SwitchCase{"NoClosingLine", With([](ScannerFaults& F) { F.NoClosingLine = true; }), -4}),
    [](const ::testing::TestParamInfo<SwitchCase>& I) { return std::string(I.param.Name); });

TEST_F(LinkTest, LaserOnAndOffCodes)
{
    Serve();
    RangeScanner Scanner;
    ASSERT_EQ(1, Scanner.Open(Link.Path().c_str()));
    EXPECT_EQ(0, Scanner.Laser_Off());
    EXPECT_FALSE(Model.LaserIsOn());
    EXPECT_EQ(0, Scanner.Laser_On());
    // The laser is already lit here, so the model answers 02R instead of 00P; both count as
    // success.
    EXPECT_EQ(0, Scanner.Laser_On()) << "already on (02R)";

    Model.SetFaults(With([](ScannerFaults& F) { F.LaserOnStatus = "01Q"; }));
    // A refusal has its own code, -3, while a wrong echo or a lacking closing line gives -2.
    EXPECT_EQ(-3, Scanner.Laser_On());
    Model.SetFaults(With([](ScannerFaults& F) { F.WrongEcho = true; }));
    EXPECT_EQ(-2, Scanner.Laser_On());
    EXPECT_EQ(-2, Scanner.Laser_Off());
    Model.SetFaults(With([](ScannerFaults& F) { F.NoClosingLine = true; }));
    EXPECT_EQ(-2, Scanner.Laser_On());
    EXPECT_EQ(-2, Scanner.Laser_Off());
    Model.SetFaults(With([](ScannerFaults& F) { F.LaserOffStatus = "01Q"; }));
    // Unlike Laser_On, switching off has no separate code for a refusal: 01Q gives the same -2 as
    // a damaged reply.
    EXPECT_EQ(-2, Scanner.Laser_Off());

    Model.SetFaults(ScannerFaults());
    Model.Stop(); // the line hangs up: writes fail
    EXPECT_EQ(-1, RangeScannerInspector::Switch_SCIP2(Scanner));
    EXPECT_EQ(-1, Scanner.Laser_On());
    EXPECT_EQ(-1, Scanner.Laser_Off());
    // Close reports that QT could not be written but still gives up the descriptor, so the
    // destructor finds nothing left to close.
    EXPECT_EQ(-1, Scanner.Close());
    EXPECT_EQ(-1, RangeScannerInspector::Fd(Scanner)) << "released all the same";
}

TEST_F(LinkTest, CloseSwitchesTheLaserOffAndAlwaysReleasesTheLine)
{
    Serve();
    RangeScanner Scanner;
    ASSERT_EQ(1, Scanner.Open(Link.Path().c_str()));
    EXPECT_EQ(0, Scanner.Close());
    EXPECT_EQ("QT\n", Model.Received().back());
    EXPECT_FALSE(RangeScannerInspector::Connected(Scanner));
    EXPECT_EQ(1, DescriptorsOn(Model.SlavePath())) << "only the model's own";

    ASSERT_EQ(1, Scanner.Open(Link.Path().c_str()));
    Model.SetFaults(With([](ScannerFaults& F) { F.LaserOffStatus = "01Q"; }));
    // Close passes on the -2 of the refused laser-off, and the count below shows that the line is
    // released even so.
    EXPECT_EQ(-2, Scanner.Close());
    EXPECT_EQ(1, DescriptorsOn(Model.SlavePath()));
}

TEST_F(LinkTest, SecondOpenReplacesTheFirstLink)
{
    Serve();
    RangeScanner Scanner;
    ASSERT_EQ(1, Scanner.Open(Link.Path().c_str()));
    ASSERT_EQ(1, Scanner.Open(Link.Path().c_str()));
    // The QT in the middle shows the old link being closed in full before the new one is switched.
    EXPECT_EQ((Lines{"SCIP2.0\n", "BM\n", "QT\n", "SCIP2.0\n", "BM\n"}), Model.Received());
    // The model's own descriptor and the scanner's current one; if the first Open's had leaked
    // there would be three.
    EXPECT_EQ(2, DescriptorsOn(Model.SlavePath()));
}

struct ReopenCase
{
    const char* Name;
    bool MissingPath;
    ScannerFaults Faults; // for the second Open
    int Expected;
};

// ctest shows the case by its name.
void PrintTo(const ReopenCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

class FailedReopen : public LinkTest, public ::testing::WithParamInterface<ReopenCase>
{
};

// Each Open starts from "not connected": a failed one leaves nothing to close.
TEST_P(FailedReopen, LeavesTheScannerUnconnected)
{
    Serve();
    TempLink Nowhere;
    ::testing::internal::CaptureStdout();
    {
        // The inner block destroys the scanner while standard output is still captured, so a
        // message from its destructor would show up in the check below.
        RangeScanner Scanner;
        ASSERT_EQ(1, Scanner.Open(Link.Path().c_str()));
        // Set between the two calls, so the first Open succeeds. The QT that closes the old link
        // meets these faults as well, but the model records a command even when it stays silent.
        Model.SetFaults(GetParam().Faults);
        const std::string Path = GetParam().MissingPath ? Nowhere.Path() : Link.Path();
        EXPECT_EQ(GetParam().Expected, Scanner.Open(Path.c_str()));
        EXPECT_FALSE(RangeScannerInspector::Connected(Scanner));
        EXPECT_EQ(1, DescriptorsOn(Model.SlavePath())) << "only the model's own";
    }
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout()) << "no close line for an unconnected scanner";
    // Entries 0 and 1 are the SCIP2.0 and BM of the first Open. The QT follows them even when the
    // new path is missing, so the old link is given up before the new one is known to work.
    EXPECT_EQ("QT\n", Model.Received()[2]) << "the first link was closed";
}

INSTANTIATE_TEST_SUITE_P(
    SecondOpen, FailedReopen,
    ::testing::Values(ReopenCase{"MissingDevice", true, ScannerFaults(), -1},
                      ReopenCase{"Silence", false, With([](ScannerFaults& F) { F.Silence = true; }), -2},
                      ReopenCase{"LaserRefuses", false, With([](ScannerFaults& F) { F.LaserOnStatus = "01Q"; }), -3}),
    [](const ::testing::TestParamInfo<ReopenCase>& I) { return std::string(I.param.Name); });

TEST_F(LinkTest, CloseWithoutOpenTouchesNoDescriptor)
{
    Serve();
    RangeScanner Scanner;
    // Without a link both calls give -1, the same code as a failed write, and the model sees no
    // bytes.
    EXPECT_EQ(-1, Scanner.Close());
    EXPECT_EQ(-1, Scanner.Laser_On());
    EXPECT_TRUE(Model.Received().empty());
}

TEST_F(LinkTest, DestroyingAConnectedScannerClosesAndSaysSo)
{
    Serve();
    ::testing::internal::CaptureStdout();
    {
        RangeScanner Scanner;
        ASSERT_EQ(1, Scanner.Open(Link.Path().c_str()));
    }
    EXPECT_EQ("Close Lidar connection\n", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ((Lines{"SCIP2.0\n", "BM\n", "QT\n"}), Model.Received());
    EXPECT_FALSE(Model.LaserIsOn());
}

TEST_F(LinkTest, DestroyingAnUnconnectedScannerIsSilent)
{
    Serve(With([](ScannerFaults& F) { F.LaserOnStatus = "01Q"; }));
    ::testing::internal::CaptureStdout();
    {
        // Two ways of being unconnected: one scanner is never opened, the other is refused by the
        // laser after its line was already open. Neither may print when destroyed.
        RangeScanner Never;
        RangeScanner Failed;
        ASSERT_EQ(-3, Failed.Open(Link.Path().c_str()));
    }
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    EXPECT_FALSE(Model.WaitForReceived(3, 100)) << "nothing written after the failure";
    EXPECT_EQ((Lines{"SCIP2.0\n", "BM\n"}), Model.Received());
}
} // namespace
