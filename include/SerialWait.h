#ifndef SERIALWAIT_H
#define SERIALWAIT_H

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

// The one wait of both serial lines: whole milliseconds on the monotonic
// clock, so that setting the time of day moves no deadline, and a block on the
// descriptor until a byte comes, the time is up, the line hangs up or a stop is
// asked for. Inline, so that the delivered scanner object needs nothing else.
class SerialWait
{
public:
    enum Outcome {
        ByteReady, // a read now finds something (or learns that the line is gone)
        NoByteYet, // the slice passed (or a signal came): look at the time again
        Stopped,   // the stop flag is set
        HungUp,    // the other end is gone and the last read found nothing
        Failed     // the descriptor cannot be waited on
    };

    // What an unstarted, unreadable or stepped clock reads as: past every deadline.
    static constexpr unsigned long LongestElapsed_ms = ULONG_MAX;
    // No wait blocks longer than this before it looks at the stop flag again.
    static constexpr int Slice_ms = 50;

    explicit SerialWait(const volatile sig_atomic_t* Flag) : Start{0, 0}, Started(false), LineGone(false), StopFlag(Flag) {}

    void InitTimer() { Started = clock_gettime(CLOCK_MONOTONIC, &Start) == 0; }

    unsigned long ElapsedTime_ms() const
    {
        timespec Now;
        if (!Started || clock_gettime(CLOCK_MONOTONIC, &Now) != 0)
            return LongestElapsed_ms;
        return MillisecondsBetween(Start, Now);
    }

    bool StopAsked() const { return StopFlag != nullptr && *StopFlag != 0; }

    // Called after a read found nothing: blocks for at most Wait_ms (and at
    // most one slice) until Fd can be read. A hang-up first lets the caller
    // read what may still be queued, and is reported on the next call.
    Outcome AwaitByte(int Fd, unsigned long Wait_ms)
    {
        if (StopAsked())
            return Stopped;
        if (LineGone)
            return HungUp;
        pollfd Line = {Fd, POLLIN, 0};
        int Ready = poll(&Line, 1, SliceOf(Wait_ms));
        if (StopAsked())
            return Stopped;
        if (Ready <= 0) // nothing yet, or a signal: the caller looks again
            return NoByteYet;
        if (Line.revents & POLLNVAL)
            return Failed;
        if (Line.revents & (POLLHUP | POLLERR))
            LineGone = true;
        return ByteReady;
    }

    // Blocks for Wait_ms (at most one slice) whatever the line does.
    Outcome Pause(unsigned long Wait_ms) const
    {
        if (StopAsked())
            return Stopped;
        poll(nullptr, 0, SliceOf(Wait_ms));
        return StopAsked() ? Stopped : NoByteYet;
    }

    // Whole milliseconds from From to To, truncated. A span that runs
    // backwards or does not fit an unsigned long reads as the longest.
    static unsigned long MillisecondsBetween(const timespec& From, const timespec& To)
    {
        long long Seconds, Nanoseconds, Milliseconds;
        if (__builtin_sub_overflow(To.tv_sec, From.tv_sec, &Seconds) ||
            __builtin_sub_overflow(To.tv_nsec, From.tv_nsec, &Nanoseconds))
            return LongestElapsed_ms;
        // Rounded down, as borrowing a second from the seconds would give.
        long long WholeMilliseconds = Nanoseconds / NanosecondsPerMillisecond;
        if (Nanoseconds % NanosecondsPerMillisecond < 0)
            WholeMilliseconds--;
        unsigned long Elapsed;
        if (__builtin_mul_overflow(Seconds, MillisecondsPerSecond, &Milliseconds) ||
            __builtin_add_overflow(Milliseconds, WholeMilliseconds, &Elapsed))
            return LongestElapsed_ms;
        return Elapsed;
    }

private:
    static constexpr long long NanosecondsPerMillisecond = 1000000;
    static constexpr long long MillisecondsPerSecond = 1000;

    static int SliceOf(unsigned long Wait_ms) { return Wait_ms < static_cast<unsigned long>(Slice_ms) ? static_cast<int>(Wait_ms) : Slice_ms; }

    timespec Start;
    bool Started;
    bool LineGone;
    const volatile sig_atomic_t* StopFlag;
};

#endif
