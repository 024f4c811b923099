#include "FakeClock.h"

#include <deque>
#include <errno.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <time.h>

// With a 64-bit time_t on a 32-bit target the header renames the driver's
// call to __clock_gettime64: that is the one wrapped there.
#ifdef __USE_TIME_BITS64
#define WRAPPED_CLOCK __wrap___clock_gettime64
#define REAL_CLOCK __real___clock_gettime64
#else
#define WRAPPED_CLOCK __wrap_clock_gettime
#define REAL_CLOCK __real_clock_gettime
#endif

extern "C" int REAL_CLOCK(clockid_t Clock, timespec* Now);
extern "C" int __real_poll(pollfd* Fds, nfds_t Count, int TimeOut_ms);
extern "C" int WRAPPED_CLOCK(clockid_t Clock, timespec* Now);
extern "C" int __wrap_poll(pollfd* Fds, nfds_t Count, int TimeOut_ms);

namespace {

const long MicrosecondsPerSecond = 1000000;
const long NanosecondsPerMicrosecond = 1000;
// The real clock reads as this much later than any instant a test sets.
const time_t RealClockLater_s = 10L * 365 * 86400;

struct Instant
{
    timeval Time;
    bool Fails;
};

std::mutex Guard;
std::deque<Instant> Instants;
std::thread::id Owner;
bool Ticking = false;
timeval Last;
long Step = 0;
timeval CueTime;
std::function<void()> Cue;

bool NotBefore(const timeval& Instant, const timeval& Mark)
{
    return Instant.tv_sec > Mark.tv_sec || (Instant.tv_sec == Mark.tv_sec && Instant.tv_usec >= Mark.tv_usec);
}

timeval Advance(timeval From, long Step_us)
{
    long long Total = static_cast<long long>(From.tv_usec) + Step_us;
    From.tv_sec += static_cast<time_t>(Total / MicrosecondsPerSecond);
    From.tv_usec = static_cast<suseconds_t>(Total % MicrosecondsPerSecond);
    return From;
}

// Under the guard: whether this thread's waits run on the test clock.
bool FakedHere()
{
    return (Ticking || !Instants.empty()) && std::this_thread::get_id() == Owner;
}

void Arm()
{
    Owner = std::this_thread::get_id();
}

timespec AsTimespec(const timeval& Time)
{
    timespec Converted;
    Converted.tv_sec = Time.tv_sec;
    Converted.tv_nsec = static_cast<long>(Time.tv_usec * NanosecondsPerMicrosecond);
    return Converted;
}

} // namespace

void FakeClock::Queue(long Seconds, long Microseconds)
{
    std::lock_guard<std::mutex> Lock(Guard);
    Arm();
    Instants.push_back(Instant{timeval{Seconds, Microseconds}, false});
}

void FakeClock::QueueFailure()
{
    std::lock_guard<std::mutex> Lock(Guard);
    Arm();
    Instants.push_back(Instant{timeval{0, 0}, true});
}

void FakeClock::Tick(long Seconds, long Microseconds, long Step_us)
{
    std::lock_guard<std::mutex> Lock(Guard);
    Arm();
    Ticking = true;
    Last = Advance(timeval{Seconds, Microseconds}, -Step_us);
    Step = Step_us;
}

void FakeClock::At(long Seconds, long Microseconds, std::function<void()> Action)
{
    std::lock_guard<std::mutex> Lock(Guard);
    CueTime = timeval{Seconds, Microseconds};
    Cue = std::move(Action);
}

timeval FakeClock::Now()
{
    std::lock_guard<std::mutex> Lock(Guard);
    return Last;
}

timeval FakeClock::Read()
{
    timespec Now;
    WRAPPED_CLOCK(CLOCK_MONOTONIC, &Now);
    return timeval{Now.tv_sec, static_cast<suseconds_t>(Now.tv_nsec / NanosecondsPerMicrosecond)};
}

size_t FakeClock::Pending()
{
    std::lock_guard<std::mutex> Lock(Guard);
    return Instants.size();
}

void FakeClock::Clear()
{
    std::lock_guard<std::mutex> Lock(Guard);
    Instants.clear();
    Ticking = false;
    Cue = nullptr;
}

// Takes the place of the C library's function for the code linked into the
// test binary (the drivers); other clocks and other threads read the real one.
extern "C" int WRAPPED_CLOCK(clockid_t Clock, timespec* Now)
{
    if (Clock != CLOCK_MONOTONIC)
        return REAL_CLOCK(Clock, Now);
    std::function<void()> Due;
    bool Faked = false;
    {
        std::lock_guard<std::mutex> Lock(Guard);
        if (FakedHere() && !Instants.empty()) {
            Instant Next = Instants.front();
            Instants.pop_front();
            if (Next.Fails) {
                errno = EINVAL;
                return -1;
            }
            *Now = AsTimespec(Next.Time);
            return 0;
        }
        if (FakedHere() && Ticking) {
            Last = Advance(Last, Step);
            *Now = AsTimespec(Last);
            Faked = true;
            if (Cue && NotBefore(Last, CueTime))
                Due.swap(Cue);
        }
    }
    if (Due)
        Due(); // outside the lock: it may wait for the line
    if (Faked)
        return 0;
    int Result = REAL_CLOCK(CLOCK_MONOTONIC, Now);
    Now->tv_sec += RealClockLater_s;
    return Result;
}

// On the test clock a wait takes no time: the poll only looks.
extern "C" int __wrap_poll(pollfd* Fds, nfds_t Count, int TimeOut_ms)
{
    bool Faked;
    {
        std::lock_guard<std::mutex> Lock(Guard);
        Faked = FakedHere();
    }
    return __real_poll(Fds, Count, Faked ? 0 : TimeOut_ms);
}
