#include "FakeClock.h"

#include <deque>
#include <mutex>
#include <time.h>

namespace {
std::mutex Guard;
std::deque<timeval> Instants;
} // namespace

void FakeClock::Queue(long Seconds, long Microseconds)
{
    std::lock_guard<std::mutex> Lock(Guard);
    Instants.push_back(timeval{Seconds, Microseconds});
}

void FakeClock::Clear()
{
    std::lock_guard<std::mutex> Lock(Guard);
    Instants.clear();
}

// Takes the place of the C library's function for the whole test binary.
extern "C" int gettimeofday(struct timeval* __restrict Now, void* __restrict) noexcept
{
    {
        std::lock_guard<std::mutex> Lock(Guard);
        if (!Instants.empty()) {
            *Now = Instants.front();
            Instants.pop_front();
            return 0;
        }
    }
    timespec Real;
    clock_gettime(CLOCK_REALTIME, &Real);
    Now->tv_sec = Real.tv_sec;
    Now->tv_usec = Real.tv_nsec / 1000;
    return 0;
}
