/*
 * Defines gettimeofday for the binary it is linked into and answers it in one of four ways: real
 * time, a fixed time, one jump, or a steady step. The setters in TestClock all go through Set,
 * which replaces the mode and its times together under the mutex that a query also takes, so a
 * query from another thread never sees half a change.
 */
#include "ScannerTestClock.h"

#include <mutex>
#include <time.h>

namespace
{
enum class Mode { Real, Frozen, Leaping, Ticking };

std::mutex Lock;
Mode Current = Mode::Real;
timeval Next;
timeval Later;
long Step = 0;

const long UsecPerSec = 1000000;

void Advance(timeval& T, long Step_us)
{
    T.tv_usec += Step_us % UsecPerSec;
    // The carry is taken before the remainder below discards it: 5 s 900000 us moved by 250000 us
    // becomes 1150000 us, hence 6 s 150000 us.
    T.tv_sec += Step_us / UsecPerSec + T.tv_usec / UsecPerSec;
    T.tv_usec %= UsecPerSec;
}

void Set(Mode M, const timeval& First, const timeval& Then, long Step_us)
{
    std::lock_guard<std::mutex> Guard(Lock);
    Current = M;
    Next = First;
    Later = Then;
    Step = Step_us;
}
} // namespace

extern "C" int gettimeofday(struct timeval* __restrict Tv, void* __restrict) noexcept
{
    std::lock_guard<std::mutex> Guard(Lock);
    switch (Current) {
    case Mode::Real: {
        timespec Now;
        clock_gettime(CLOCK_REALTIME, &Now);
        Tv->tv_sec = Now.tv_sec;
        Tv->tv_usec = Now.tv_nsec / 1000;
        return 0;
    }
    case Mode::Frozen:
        *Tv = Next;
        return 0;
    case Mode::Leaping:
        *Tv = Next;
        Next = Later;
        return 0;
    case Mode::Ticking:
        *Tv = Next;
        Advance(Next, Step);
        return 0;
    }
    return 0;
}

namespace TestClock
{
void Freeze(const timeval& Now)
{
    Set(Mode::Frozen, Now, Now, 0);
}

void Leap(const timeval& First, const timeval& Then)
{
    Set(Mode::Leaping, First, Then, 0);
}

void Tick(const timeval& Now, long Step_us)
{
    Set(Mode::Ticking, Now, Now, Step_us);
}

void Release()
{
    Set(Mode::Real, timeval(), timeval(), 0);
}
} // namespace TestClock
