#ifndef FAKE_CLOCK_H
#define FAKE_CLOCK_H

#include <sys/time.h>

// The test binary's gettimeofday: the real clock, unless a test queues
// instants for the next calls.
namespace FakeClock {
void Queue(long Seconds, long Microseconds);
void Clear();
} // namespace FakeClock

#endif
