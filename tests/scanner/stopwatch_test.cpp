// The scanner's stopwatch against a time of day the test sets.
#include "ScannerTestClock.h"
#include "ScannerTestKit.h"

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace
{
void SetClock(time_t Sec, suseconds_t Usec)
{
    TestClock::Freeze(timeval{Sec, Usec});
}

struct Lap
{
    const char* Name;
    time_t StartSec;
    suseconds_t StartUsec;
    time_t ReadSec;
    suseconds_t ReadUsec;
    long long Expected_ms; // Beyond: out of every range
};

const long long Beyond = LLONG_MAX;
const time_t Earliest = std::numeric_limits<time_t>::min();
const time_t Latest = std::numeric_limits<time_t>::max();
const long Day_s = 24 * 3600;

// An elapsed time that a long cannot hold reads as a time-out.
long AsRead(long long Elapsed_ms)
{
    return Elapsed_ms >= LONG_MIN && Elapsed_ms <= LONG_MAX ? static_cast<long>(Elapsed_ms) : LONG_MAX;
}

// ctest shows the case by its name.
void PrintTo(const Lap& C, std::ostream* Out)
{
    *Out << C.Name;
}

class StopwatchTest : public ::testing::TestWithParam<Lap>
{
protected:
    void TearDown() override { TestClock::Release(); }
};

TEST_P(StopwatchTest, WholeMillisecondsSinceTheStart)
{
    const Lap& L = GetParam();
    RangeScanner Scanner;
    SetClock(L.StartSec, L.StartUsec);
    EXPECT_EQ(0, RangeScannerInspector::TimeOut(Scanner, 1));
    SetClock(L.ReadSec, L.ReadUsec);
    EXPECT_EQ(AsRead(L.Expected_ms), RangeScannerInspector::TimeOut(Scanner, 0));
}

INSTANTIATE_TEST_SUITE_P(Laps, StopwatchTest,
                         ::testing::Values(Lap{"BorrowsASecond", 10, 900000, 12, 100000, 1200},
                                           Lap{"CutTowardZero", 10, 0, 10, 999, 0},
                                           Lap{"JustBelowOne", 10, 999, 10, 1998, 0},
                                           Lap{"ExactlyOne", 10, 999, 10, 1999, 1},
                                           Lap{"NoTime", 5, 500000, 5, 500000, 0},
                                           // the first time sync after booting with a wrong date
                                           Lap{"ClockStepOf25Days", 1000, 0, 1000 + 25 * Day_s, 0, 25LL * Day_s * 1000},
                                           Lap{"StepBackOf25Days", 1000 + 25 * Day_s, 0, 1000, 0, -25LL * Day_s * 1000},
                                           // the start time is zero until the first start
                                           Lap{"NeverStarted", 0, 0, 1700000000, 0, 1700000000LL * 1000},
                                           Lap{"WidestSeconds", Earliest, 0, Latest, 0, Beyond},
                                           Lap{"WidestSecondsBackwards", Latest, 0, Earliest, 0, Beyond},
                                           Lap{"LatestFromZero", 0, 0, Latest, 999999, Beyond},
                                           Lap{"BorrowBelowTheEarliest", 0, 1, Earliest, 0, Beyond},
                                           // only a 64-bit microsecond count can overflow its difference
                                           Lap{"WidestMicroseconds", 5, LONG_MIN, 5, 0,
                                               sizeof(long) == 8 ? Beyond : (-(long long)LONG_MIN) / 1000}),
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

// Line reads on a pipe against a clock that moves on by a fixed step at each
// query: the deadline falls at a known attempt, however busy the machine.
class ReadDeadline : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, pipe2(Pipe, O_NONBLOCK | O_CLOEXEC));
        RangeScannerInspector::UseFd(Scanner, Pipe[0]);
        TestClock::Tick(timeval{1000, 0}, Step_ms * 1000);
    }
    void TearDown() override
    {
        TestClock::Release();
        close(Pipe[0]);
        close(Pipe[1]);
    }
    void Send(const std::string& Bytes) { ASSERT_EQ(ssize_t(Bytes.size()), write(Pipe[1], Bytes.data(), Bytes.size())); }
    // Milliseconds the clock moved since the set-up, this query included.
    long ClockMoved_ms()
    {
        timeval Now;
        gettimeofday(&Now, nullptr);
        return (Now.tv_sec - 1000) * 1000 + Now.tv_usec / 1000;
    }

    static const long Step_ms = 10;
    int Pipe[2] = {-1, -1};
    RangeScanner Scanner;
    char Buffer[67];
};

TEST_F(ReadDeadline, SilenceEndsAtTheDeadline)
{
    EXPECT_EQ(-2, RangeScannerInspector::Read(Scanner, Buffer, sizeof Buffer, 200));
    EXPECT_STREQ("", Buffer);
    // the start, 20 attempts, and this query
    EXPECT_EQ(210, ClockMoved_ms());
}

// Bytes that keep coming do not push the deadline back: it covers the whole line.
TEST_F(ReadDeadline, CountsFromTheCallNotFromTheLastByte)
{
    Send(std::string(200, 'x'));
    EXPECT_EQ(-2, RangeScannerInspector::Read(Scanner, Buffer, sizeof Buffer, 200));
    EXPECT_EQ(std::string(200 / Step_ms, 'x'), Buffer) << "one byte per attempt until the deadline";
}
} // namespace
