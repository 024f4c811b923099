// The scanner's line deadlines against a monotonic clock the test sets.
#include "FakeClock.h"
#include "ScannerTestKit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
// Line reads on a pipe against a clock that moves on by a fixed step at each
// reading: the deadline falls at a known attempt, however busy the machine.
class ReadDeadline : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, pipe2(Pipe, O_NONBLOCK | O_CLOEXEC));
        RangeScannerInspector::UseFd(Scanner, Pipe[0]);
        FakeClock::Tick(1000, 0, Step_ms * 1000);
    }
    void TearDown() override
    {
        FakeClock::Clear();
        close(Pipe[0]);
        if (Pipe[1] >= 0)
            close(Pipe[1]);
    }
    void Send(const std::string& Bytes) { ASSERT_EQ(ssize_t(Bytes.size()), write(Pipe[1], Bytes.data(), Bytes.size())); }
    // Milliseconds the clock moved since the set-up, this reading included.
    long ClockMoved_ms()
    {
        timeval Now = FakeClock::Read();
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
    // the start, 20 attempts, and this reading
    EXPECT_EQ(210, ClockMoved_ms());
}

// Bytes that keep coming do not push the deadline back: it covers the whole line.
TEST_F(ReadDeadline, CountsFromTheCallNotFromTheLastByte)
{
    Send(std::string(200, 'x'));
    EXPECT_EQ(-2, RangeScannerInspector::Read(Scanner, Buffer, sizeof Buffer, 200));
    EXPECT_EQ(std::string(200 / Step_ms, 'x'), Buffer) << "one byte per attempt until the deadline";
}

// A stop, or a line whose other end is gone, ends the wait at the next
// attempt with what arrived, as the deadline would.
TEST_F(ReadDeadline, StopOrHangUpEndsTheLineAtOnce)
{
    volatile sig_atomic_t Stop = 1;
    Scanner.Set_StopFlag(&Stop);
    Send("ab");
    EXPECT_EQ(-2, RangeScannerInspector::Read(Scanner, Buffer, sizeof Buffer, 200));
    EXPECT_STREQ("ab", Buffer) << "bytes already there are still taken";
    EXPECT_EQ(40, ClockMoved_ms()) << "the start, three attempts, and this reading";

    Scanner.Set_StopFlag(nullptr);
    Send("cd");
    close(Pipe[1]);
    Pipe[1] = -1;
    EXPECT_EQ(-2, RangeScannerInspector::Read(Scanner, Buffer, sizeof Buffer, 200));
    EXPECT_STREQ("cd", Buffer) << "what was queued before the hang-up is still read";
    EXPECT_EQ(100, ClockMoved_ms()) << "the start, four attempts, and this reading";
}

// A time-out of 0 or less still tries one read, and only one.
TEST_F(ReadDeadline, NoTimeLeftStillTriesOnce)
{
    Send("\n78");
    EXPECT_EQ(0, RangeScannerInspector::Read(Scanner, Buffer, sizeof Buffer, 0));
    EXPECT_STREQ("\n", Buffer);
    EXPECT_EQ(-2, RangeScannerInspector::Read(Scanner, Buffer, sizeof Buffer, -5));
    EXPECT_STREQ("7", Buffer);
}
} // namespace
