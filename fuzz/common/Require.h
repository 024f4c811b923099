#ifndef FUZZ_REQUIRE_H
#define FUZZ_REQUIRE_H

// Stops the run loudly (a crash to libFuzzer) when a driver breaks a promise
// of its interface, or when the rig itself cannot go on.
void Require(bool Ok, const char* What);

// With FUZZ_TRACE set, each operation and its result go to standard error:
// how a reproducer is read.
void Trace(const char* Operation, int Result);

#endif
