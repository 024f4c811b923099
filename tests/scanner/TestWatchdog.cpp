// No test may hang: one that runs past the limit kills the process. The limit
// is re-armed for every test, so a long repeated run is not cut short.
#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
const unsigned WatchdogSeconds = 60;

class Watchdog : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo&) override { alarm(WatchdogSeconds); }
    void OnTestEnd(const ::testing::TestInfo&) override { alarm(0); }
};

const bool Armed = (::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog), true);
} // namespace
