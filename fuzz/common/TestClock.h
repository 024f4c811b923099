#ifndef FUZZ_TEST_CLOCK_H
#define FUZZ_TEST_CLOCK_H

// The fuzz binaries' monotonic clock, poll and usleep. The clock moves on its
// own at every reading: 1 us while bytes wait on the watched line (a wire of
// no delay), 100 ms while it is quiet (1 ms while a device action is due), so
// a time-out costs no real time and a run depends on its input alone. A poll
// only looks, and usleep only moves the clock. The other clocks are real: the
// rig bounds its own waits on CLOCK_BOOTTIME.
namespace TestClock
{
void WatchLine(int Fd);
long long Now_us();
// Runs Action once, at the first reading at or after Due_us (a device that
// speaks on its own, such as the board's greeting). Action 0 cancels.
void At(long long Due_us, void (*Action)());
} // namespace TestClock

#endif
