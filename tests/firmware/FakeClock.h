#ifndef FAKE_CLOCK_H
#define FAKE_CLOCK_H

#include <functional>
#include <stddef.h>
#include <sys/time.h>

// The test binary's gettimeofday: the real clock, unless a test queues
// instants for the next calls or sets the clock ticking.
namespace FakeClock {
// The next calls return these instants, in order.
void Queue(long Seconds, long Microseconds);
// Once the queue is empty, each call returns the previous instant (the first
// time, Seconds and Microseconds) plus Step_us: a wait then lasts a fixed
// number of polls, however busy the machine is.
void Tick(long Seconds, long Microseconds, long Step_us);
// While ticking: before the first instant at or after Seconds.Microseconds
// is handed out, Action runs once (on the caller's thread), so that something
// happens at an exact test time however slow the machine is.
void At(long Seconds, long Microseconds, std::function<void()> Action);
// The last instant handed out while ticking.
timeval Now();
// Queued instants not yet handed out.
size_t Pending();
// Back to the real clock.
void Clear();
} // namespace FakeClock

#endif
