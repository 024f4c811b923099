/*
 * Answers the process's gettimeofday calls from state shared behind one mutex, trying queued
 * instants first, then the ticking clock, then the real one. Tests set that state through Queue,
 * Tick and At, and the code under test uses it up by asking for the time. A faked answer either
 * removes a queued instant or moves the ticking clock on, so the number of calls decides what
 * comes next, not the time that has passed.
 */
#include "FakeClock.h"

#include <deque>
#include <mutex>
#include <time.h>

namespace {

const long MicrosecondsPerSecond = 1000000;

std::mutex Guard;
std::deque<timeval> Instants;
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

} // namespace

void FakeClock::Queue(long Seconds, long Microseconds)
{
    std::lock_guard<std::mutex> Lock(Guard);
    Instants.push_back(timeval{Seconds, Microseconds});
}

void FakeClock::Tick(long Seconds, long Microseconds, long Step_us)
{
    std::lock_guard<std::mutex> Lock(Guard);
    Ticking = true;
    // One step back, since gettimeofday adds Step before it answers: Tick(5000, 0, 10) stores 5000
    // s and -10 us, and the first call returns 5000 s and 0 us.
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

// Takes the place of the C library's function for the whole test binary.
extern "C" int gettimeofday(struct timeval* __restrict Now, void* __restrict) noexcept
{
    std::function<void()> Due;
    bool Faked = false;
    {
        std::lock_guard<std::mutex> Lock(Guard);
        if (!Instants.empty()) {
            *Now = Instants.front();
            Instants.pop_front();
            return 0;
        }
        if (Ticking) {
            Last = Advance(Last, Step);
            *Now = Last;
            Faked = true;
            // The swap empties Cue under the lock, so no second caller can run it, and the action
            // may itself ask for the time.
            if (Cue && NotBefore(Last, CueTime))
                Due.swap(Cue);
        }
    }
    if (Due)
        Due(); // outside the lock: it may wait for the line
    if (Faked)
        return 0;
    timespec Real;
    clock_gettime(CLOCK_REALTIME, &Real);
    Now->tv_sec = Real.tv_sec;
    Now->tv_usec = Real.tv_nsec / 1000;
    return 0;
}
