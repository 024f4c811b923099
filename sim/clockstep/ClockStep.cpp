// libtalvorn-clock-step.so: the wall clock of a program, stepped as NTP steps
// it on a robot with no real-time clock. Loaded with LD_PRELOAD, it shifts what
// gettimeofday(), time() and clock_gettime() of CLOCK_REALTIME answer; the
// monotonic clock stays as it is. Settings, from the environment:
//   TALVORN_CLOCK_STEP_S          the step in seconds, e.g. -3600 (default 0)
//   TALVORN_CLOCK_STEP_AFTER_MS   the step comes this long after the program
//                                 started, on the monotonic clock (default 0)
//   TALVORN_CLOCK_STEP_AFTER_CALLS  ... and not before this many wall-clock
//                                 readings have been answered unshifted (default 0)
// A setting that is not a whole number makes the library leave the clock alone
// and say so on standard error.

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

namespace {

using ClockReader = int (*)(clockid_t, timespec*);

const long long NanosecondsPerMillisecond = 1000000;
const long long NanosecondsPerSecond = 1000000000;
const long NanosecondsPerMicrosecond = 1000;

// The name the program's own calls reach: with a 64-bit time_t on a 32-bit
// system, the C library's clock_gettime is __clock_gettime64.
#ifdef __USE_TIME_BITS64
const char RealClockName[] = "__clock_gettime64";
#else
const char RealClockName[] = "clock_gettime";
#endif

struct Settings
{
    long long Step_s = 0;
    long long After_ms = 0;
    long long AfterCalls = 0;
};

Settings Wanted;
timespec Loaded;
std::atomic<long long> Readings{0};

ClockReader RealClock()
{
    static const ClockReader Real = reinterpret_cast<ClockReader>(dlsym(RTLD_NEXT, RealClockName));
    return Real;
}

bool ReadSetting(const char* Name, long long* Value)
{
    const char* Text = std::getenv(Name);
    if (Text == nullptr || *Text == '\0')
        return true;
    char* End = nullptr;
    errno = 0;
    const long long Parsed = std::strtoll(Text, &End, 10);
    if (errno != 0 || *End != '\0') {
        std::fprintf(stderr, "libtalvorn-clock-step: %s is not a whole number: the clock is left alone\n", Name);
        return false;
    }
    *Value = Parsed;
    return true;
}

__attribute__((constructor)) void Configure()
{
    Settings Read;
    if (!ReadSetting("TALVORN_CLOCK_STEP_S", &Read.Step_s) || !ReadSetting("TALVORN_CLOCK_STEP_AFTER_MS", &Read.After_ms) ||
        !ReadSetting("TALVORN_CLOCK_STEP_AFTER_CALLS", &Read.AfterCalls))
        return;
    if (RealClock() == nullptr || RealClock()(CLOCK_MONOTONIC, &Loaded) != 0) {
        std::fprintf(stderr, "libtalvorn-clock-step: no clock to step: the clock is left alone\n");
        return;
    }
    Wanted = Read;
}

bool StepIsDue()
{
    if (Wanted.Step_s == 0 || ++Readings <= Wanted.AfterCalls)
        return false;
    timespec Now;
    if (RealClock()(CLOCK_MONOTONIC, &Now) != 0)
        return false;
    const long long Since_ns = (static_cast<long long>(Now.tv_sec) - Loaded.tv_sec) * NanosecondsPerSecond +
                               (Now.tv_nsec - Loaded.tv_nsec);
    return Since_ns >= Wanted.After_ms * NanosecondsPerMillisecond;
}

bool IsWallClock(clockid_t Clock)
{
    return Clock == CLOCK_REALTIME || Clock == CLOCK_REALTIME_COARSE;
}

// The wall clock as the program sees it; false when it cannot be read.
bool SteppedWallClock(clockid_t Clock, timespec* Now)
{
    ClockReader Real = RealClock();
    if (Real == nullptr || Real(Clock, Now) != 0)
        return false;
    if (StepIsDue())
        Now->tv_sec = static_cast<time_t>(Now->tv_sec + Wanted.Step_s);
    return true;
}

} // namespace

extern "C" int clock_gettime(clockid_t Clock, timespec* Now) noexcept
{
    if (!IsWallClock(Clock)) {
        ClockReader Real = RealClock();
        if (Real == nullptr) {
            errno = ENOSYS;
            return -1;
        }
        return Real(Clock, Now);
    }
    return SteppedWallClock(Clock, Now) ? 0 : -1;
}

extern "C" int gettimeofday(timeval* __restrict Now, void* __restrict) noexcept
{
    timespec Wall;
    if (!SteppedWallClock(CLOCK_REALTIME, &Wall))
        return -1;
    Now->tv_sec = Wall.tv_sec;
    Now->tv_usec = static_cast<suseconds_t>(Wall.tv_nsec / NanosecondsPerMicrosecond);
    return 0;
}

extern "C" time_t time(time_t* Now) noexcept
{
    timespec Wall;
    if (!SteppedWallClock(CLOCK_REALTIME, &Wall))
        return static_cast<time_t>(-1);
    if (Now != nullptr)
        *Now = Wall.tv_sec;
    return Wall.tv_sec;
}
