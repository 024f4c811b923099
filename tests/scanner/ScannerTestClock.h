#ifndef SCANNER_TEST_CLOCK_H
#define SCANNER_TEST_CLOCK_H

#include <sys/time.h>

// Linking scanner_test_clock replaces the time of day for the whole binary,
// so the driver's stopwatch reads what a test sets. Until a test sets it, and
// after Release, it is the real time of day.
namespace TestClock
{
// Every query gives Now.
void Freeze(const timeval& Now);
// The next query gives First, every later one Then.
void Leap(const timeval& First, const timeval& Then);
// Each query gives Now and then moves it on by Step_us: every wait ends
// after a known number of queries, whatever the machine's load.
void Tick(const timeval& Now, long Step_us);
// Back to the real time of day.
void Release();
} // namespace TestClock

#endif
