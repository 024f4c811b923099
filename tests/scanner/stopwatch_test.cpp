// The scanner's stopwatch against a time of day the test sets.
#include "ScannerTestKit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <sys/time.h>
#include <time.h>

namespace
{
std::atomic<bool> Frozen{false};
timeval FrozenNow;
} // namespace

// Stands in for the C library's clock for the whole test binary; the real
// time of day while no test freezes it.
extern "C" int gettimeofday(struct timeval* __restrict Tv, void* __restrict) noexcept
{
    if (Frozen) {
        *Tv = FrozenNow;
        return 0;
    }
    timespec Now;
    clock_gettime(CLOCK_REALTIME, &Now);
    Tv->tv_sec = Now.tv_sec;
    Tv->tv_usec = Now.tv_nsec / 1000;
    return 0;
}

namespace
{
void SetClock(long Sec, long Usec)
{
    FrozenNow.tv_sec = Sec;
    FrozenNow.tv_usec = Usec;
    Frozen = true;
}

struct Lap
{
    const char* Name;
    long StartSec, StartUsec, ReadSec, ReadUsec;
    long Expected_ms;
};

// ctest shows the case by its name.
void PrintTo(const Lap& C, std::ostream* Out)
{
    *Out << C.Name;
}

class StopwatchTest : public ::testing::TestWithParam<Lap>
{
protected:
    void TearDown() override { Frozen = false; }
};

TEST_P(StopwatchTest, WholeMillisecondsSinceTheStart)
{
    const Lap& L = GetParam();
    RangeScanner Scanner;
    SetClock(L.StartSec, L.StartUsec);
    EXPECT_EQ(0, RangeScannerInspector::TimeOut(Scanner, 1));
    SetClock(L.ReadSec, L.ReadUsec);
    EXPECT_EQ(L.Expected_ms, RangeScannerInspector::TimeOut(Scanner, 0));
}

INSTANTIATE_TEST_SUITE_P(Laps, StopwatchTest,
                         ::testing::Values(Lap{"BorrowsASecond", 10, 900000, 12, 100000, 1200},
                                           Lap{"CutTowardZero", 10, 0, 10, 999, 0},
                                           Lap{"JustBelowOne", 10, 999, 10, 1998, 0},
                                           Lap{"ExactlyOne", 10, 999, 10, 1999, 1},
                                           Lap{"NoTime", 5, 500000, 5, 500000, 0}),
                         [](const ::testing::TestParamInfo<Lap>& I) { return std::string(I.param.Name); });

TEST_F(StopwatchTest, OneStartForEveryScanner)
{
    RangeScanner First, Second;
    SetClock(10, 900000);
    RangeScannerInspector::TimeOut(First, 1);
    SetClock(12, 100000);
    EXPECT_EQ(1200, RangeScannerInspector::TimeOut(Second, 0));
    EXPECT_EQ(0, RangeScannerInspector::TimeOut(Second, 2) - 1200) << "only 1 starts the stopwatch";
}
} // namespace
