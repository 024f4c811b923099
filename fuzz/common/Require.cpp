/*
 * Reports a failed condition on standard error and aborts; traces results when an environment
 * variable, looked up once, is set.
 */
#include "Require.h"

#include <cstdio>
#include <cstdlib>

void Require(bool Ok, const char* What)
{
    if (Ok)
        return;
    std::fprintf(stderr, "broken promise: %s\n", What);
    std::abort();
}

void Trace(const char* Operation, int Result)
{
    static const bool Enabled = std::getenv("FUZZ_TRACE") != nullptr;
    if (Enabled)
        std::fprintf(stderr, "%s -> %d\n", Operation, Result);
}
