/*
 * Captures what CheckUp prints and compares it with the message, the expected number of tabs and
 * the coloured status. The first suite walks through message lengths around the tab stops; the
 * single test shows that a message is not used as a format string.
 */
#include <gtest/gtest.h>

#include <string>

#include "CheckUp.h"

namespace {

const std::string Ok = "\033[1;32m[OK]\033[0m\n";
const std::string Error = "\033[1;31m[ERROR]\033[0m\n";

struct TabCase
{
    size_t Length;
    // With a tab stop at each eighth column this is 9 - Length / 8, and 0 from 72 on: length 15
    // gives 9 - 1 = 8.
    size_t Tabs;
};

class ReportLineTabs : public ::testing::TestWithParam<TabCase>
{
};

TEST_P(ReportLineTabs, BringTheStatusToColumn72)
{
    const std::string Message(GetParam().Length, 'm');
    CheckUp Check;

    testing::internal::CaptureStdout();
    Check.DisplaySuccessMessage(Message.c_str());
    Check.DisplayErrorMessage(Message.c_str());
    const std::string Printed = testing::internal::GetCapturedStdout();

    const std::string Tabs(GetParam().Tabs, '\t');
    EXPECT_EQ(Printed, Message + Tabs + Ok + Message + Tabs + Error);
}

INSTANTIATE_TEST_SUITE_P(MessageLengths, ReportLineTabs,
                         ::testing::Values(TabCase{0, 9}, TabCase{7, 9}, TabCase{8, 8}, TabCase{15, 8},
                                           TabCase{16, 7}, TabCase{71, 1}, TabCase{72, 0}, TabCase{80, 0}),
                         [](const ::testing::TestParamInfo<TabCase>& Info) {
                             return "Length" + std::to_string(Info.param.Length);
                         });

TEST(ReportLine, PrintsAPerCentSignAsItStands)
{
    CheckUp Check;
    testing::internal::CaptureStdout();
    Check.DisplayErrorMessage("100% %d %s");
    // The message has 10 characters, so 9 - 10 / 8 = 8 tabs follow it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "100% %d %s\t\t\t\t\t\t\t\t" + Error);
}

} // namespace
