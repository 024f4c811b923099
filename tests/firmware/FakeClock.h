#ifndef FAKE_CLOCK_H
#define FAKE_CLOCK_H

#include <functional>
#include <stddef.h>
#include <sys/time.h>

// The test binary's monotonic clock and serial waits (linked in with
// --wrap=clock_gettime and --wrap=poll): the real ones, unless a test queues
// instants for the next readings or sets the clock ticking. The fake bites only
// on the thread that set it, and there a poll only looks and never blocks: on
// a test clock only the readings move time on. Instants are seconds and
// microseconds of the monotonic clock.
namespace FakeClock {
// The next readings return these instants, in order.
void Queue(long Seconds, long Microseconds);
// The next reading fails (EINVAL), as on a system without the clock.
void QueueFailure();
// Once the queue is empty, each reading returns the previous instant (the
// first time, Seconds and Microseconds) plus Step_us: a wait then lasts a fixed
// number of polls, however busy the machine is.
void Tick(long Seconds, long Microseconds, long Step_us);
// While ticking: before the first instant at or after Seconds.Microseconds
// is handed out, Action runs once (on the caller's thread), so that something
// happens at an exact test time however slow the machine is.
void At(long Seconds, long Microseconds, std::function<void()> Action);
// The last instant handed out while ticking.
timeval Now();
// What the serial waits read now: a fake instant, or the real clock (read
// as years later than any instant a test sets).
timeval Read();
// Queued instants not yet handed out.
size_t Pending();
// Back to the real clock.
void Clear();
} // namespace FakeClock

#endif
