#include "TestClock.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace
{
// A quiet line stays quiet until the host writes again, so a wait on it ends
// the same way in big steps; only a device speaking on its own (see At) needs
// the fine step, to keep its timing against the host's short waits.
const long long QuietStep_us = 100000;
const long long FineStep_us = 1000;
const long long BusyStep_us = 1;
const long long MicrosecondsPerSecond = 1000000;
const long long NanosecondsPerMicrosecond = 1000;

long long Clock_us = 1700000000LL * MicrosecondsPerSecond;
int Line = -1;
long long Due = 0;
void (*Pending)() = nullptr;

bool BytesWaiting()
{
    int Count = 0;
    return Line >= 0 && ioctl(Line, FIONREAD, &Count) == 0 && Count > 0;
}

void RunDueAction()
{
    if (Pending == nullptr || Clock_us < Due)
        return;
    void (*Action)() = Pending;
    Pending = nullptr;
    Action();
}
} // namespace

void TestClock::WatchLine(int Fd)
{
    Line = Fd;
}

long long TestClock::Now_us()
{
    return Clock_us;
}

void TestClock::At(long long Due_us, void (*Action)())
{
    Due = Due_us;
    Pending = Action;
}

// With a 64-bit time_t on a 32-bit system the header names the C library's
// clock_gettime __clock_gettime64: the definition below takes that name, and the
// real one must be looked up under it too, or it fills a timespec of the other width.
#ifdef __USE_TIME_BITS64
const char RealClockName[] = "__clock_gettime64";
#else
const char RealClockName[] = "clock_gettime";
#endif

// Take the place of the C library's functions for the whole binary.
extern "C" int clock_gettime(clockid_t Clock, struct timespec* Now) noexcept
{
    using Real = int (*)(clockid_t, struct timespec*);
    static const Real RealClock = reinterpret_cast<Real>(dlsym(RTLD_NEXT, RealClockName));
    if (Clock != CLOCK_MONOTONIC)
        return RealClock(Clock, Now);
    RunDueAction();
    Now->tv_sec = static_cast<time_t>(Clock_us / MicrosecondsPerSecond);
    Now->tv_nsec = static_cast<long>(Clock_us % MicrosecondsPerSecond * NanosecondsPerMicrosecond);
    Clock_us += BytesWaiting() ? BusyStep_us : Pending != nullptr ? FineStep_us : QuietStep_us;
    return 0;
}

extern "C" int poll(struct pollfd* Fds, nfds_t Count, int)
{
    using Real = int (*)(struct pollfd*, nfds_t, int);
    static const Real RealPoll = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "poll"));
    return RealPoll(Fds, Count, 0);
}

extern "C" int usleep(useconds_t Pause_us)
{
    Clock_us += Pause_us;
    return 0;
}
