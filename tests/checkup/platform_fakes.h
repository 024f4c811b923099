#ifndef TESTS_PLATFORM_FAKES_H
#define TESTS_PLATFORM_FAKES_H

// The clocks, the pauses and the file-system statistics as the checks see them.
// Linked into a test program, these replace the C library's time(),
// gettimeofday(), clock_gettime(), usleep() and statvfs() for all the code of
// that program; switched off, they pass through.

#include <pthread.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

namespace fakes {

// time() answers Now while Fixed is set.
struct Clock
{
    bool Fixed = false;
    time_t Now = 0;
};

// A step of the wall clock (time(), gettimeofday(), CLOCK_REALTIME), as NTP
// makes on a robot without a real-time clock; added to what they answer.
struct WallClock
{
    std::atomic<long long> Step_s{0};
};

// CLOCK_MONOTONIC, for the thread that froze it only: it answers Now_ns until
// unfrozen. Other threads see the real clock.
struct MonotonicClock
{
    std::atomic<bool> Frozen{false};
    std::atomic<long long> Now_ns{0};
    pthread_t Thread{};
    void Freeze(long long At_ns);
};

// The pauses asked for by the thread that started recording, in order.
// They still last as long as asked.
struct Pauses
{
    bool Recording = false;
    pthread_t Thread{};
    std::vector<useconds_t> Asked_us;
    void Record();
};

// statvfs() answers these values, or fails, while Active is set.
struct Disk
{
    bool Active = false;
    bool Fails = false;
    unsigned long BlockSize = 0;   // f_frsize, the unit of the counts
    unsigned long IoBlockSize = 0; // f_bsize when not 0, else BlockSize
    fsblkcnt_t Available = 0;
    std::string LastPath; // the path last asked about
};

extern Clock TheClock;
extern WallClock TheWallClock;
extern MonotonicClock TheMonotonicClock;
extern Pauses ThePauses;
extern Disk TheDisk;

void Reset();

} // namespace fakes

#endif
