/*
 * Defines time(), gettimeofday(), clock_gettime(), usleep() and statvfs() in the test program, so
 * calls bind here before the C library. Each consults one of the global fakes objects, which a
 * test sets up beforehand and Reset() switches off. Wall-clock readings funnel through
 * clock_gettime(), where the step is added once.
 */
#include "platform_fakes.h"

#include <dlfcn.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace fakes {

Clock TheClock;
WallClock TheWallClock;
MonotonicClock TheMonotonicClock;
Pauses ThePauses;
Disk TheDisk;

// Frozen is set last: a thread that sees it true also sees the Thread and Now_ns written before
// it.
void MonotonicClock::Freeze(long long At_ns)
{
    Thread = pthread_self();
    Now_ns = At_ns;
    Frozen = true;
}

void Pauses::Record()
{
    Thread = pthread_self();
    Asked_us.clear();
    Recording = true;
}

// The two clocks are reset field by field because their atomic members make them non-assignable.
void Reset()
{
    TheClock = Clock();
    TheWallClock.Step_s = 0;
    TheMonotonicClock.Frozen = false;
    ThePauses.Recording = false;
    ThePauses.Asked_us.clear();
    TheDisk = Disk();
}

} // namespace fakes

namespace {

// RTLD_NEXT looks past this program's own definition; a plain call by name would come back to the
// replacement and recurse.
template <typename Function> Function Next(const char* Name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, Name));
}

const long NanosecondsPerSecond = 1000000000L;

} // namespace

extern "C" int clock_gettime(clockid_t Clock, struct timespec* Time)
{
    using Real = int (*)(clockid_t, struct timespec*);
    static const Real RealClock = Next<Real>("clock_gettime");
    fakes::MonotonicClock& Monotonic = fakes::TheMonotonicClock;
    if (Clock == CLOCK_MONOTONIC && Monotonic.Frozen && pthread_equal(Monotonic.Thread, pthread_self())) {
        // One load, so seconds and nanoseconds come from the same value: 1500000000 gives 1 s and
        // 500000000 ns.
        const long long Now = Monotonic.Now_ns;
        Time->tv_sec = static_cast<time_t>(Now / NanosecondsPerSecond);
        Time->tv_nsec = static_cast<long>(Now % NanosecondsPerSecond);
        return 0;
    }
    const int Result = RealClock(Clock, Time);
    if (Result == 0 && Clock == CLOCK_REALTIME)
        Time->tv_sec += static_cast<time_t>(fakes::TheWallClock.Step_s.load());
    return Result;
}

extern "C" int gettimeofday(struct timeval* Time, void* Zone)
{
    timespec Now;
    clock_gettime(CLOCK_REALTIME, &Now);
    Time->tv_sec = Now.tv_sec;
    Time->tv_usec = static_cast<suseconds_t>(Now.tv_nsec / 1000);
    if (Zone != nullptr)
        std::memset(Zone, 0, sizeof(struct timezone));
    return 0;
}

extern "C" time_t time(time_t* Out)
{
    time_t Now;
    // A fixed time is answered as it stands, without the wall-clock step.
    if (fakes::TheClock.Fixed) {
        Now = fakes::TheClock.Now;
    } else {
        timespec Real;
        clock_gettime(CLOCK_REALTIME, &Real);
        Now = Real.tv_sec;
    }
    if (Out != nullptr)
        *Out = Now;
    return Now;
}

extern "C" int usleep(useconds_t Pause_us)
{
    using Real = int (*)(useconds_t);
    static const Real RealSleep = Next<Real>("usleep");
    fakes::Pauses& Pauses = fakes::ThePauses;
    // The thread test keeps other threads' pauses out of the list, which has no lock.
    if (Pauses.Recording && pthread_equal(Pauses.Thread, pthread_self()))
        Pauses.Asked_us.push_back(Pause_us);
    return RealSleep(Pause_us);
}

// With 64-bit sizes on a 32-bit target the header renames the call: pass on to that one.
#if __SIZEOF_LONG__ == 4 && defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64
const char RealStatvfs[] = "statvfs64";
#else
const char RealStatvfs[] = "statvfs";
#endif

extern "C" int statvfs(const char* Path, struct statvfs* Stat)
{
    if (!fakes::TheDisk.Active) {
        using Real = int (*)(const char*, struct statvfs*);
        static const Real RealStat = Next<Real>(RealStatvfs);
        return RealStat(Path, Stat);
    }
    // Noted before the failure branch, so a failing call also leaves its path.
    fakes::TheDisk.LastPath = Path;
    if (fakes::TheDisk.Fails) {
        errno = EIO;
        return -1;
    }
    std::memset(Stat, 0, sizeof *Stat);
    Stat->f_bsize = fakes::TheDisk.IoBlockSize != 0 ? fakes::TheDisk.IoBlockSize : fakes::TheDisk.BlockSize;
    Stat->f_frsize = fakes::TheDisk.BlockSize;
    // Counted in f_frsize units: 1000 blocks of 4096 are 4096000 bytes free.
    Stat->f_bavail = fakes::TheDisk.Available;
    Stat->f_bfree = fakes::TheDisk.Available;
    return 0;
}
