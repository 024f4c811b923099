#ifndef ALLOCATION_COUNTER_H
#define ALLOCATION_COUNTER_H

// Counts heap allocations made by the calling thread while counting is on.
// Unavailable (Available() false) in sanitizer builds, which own malloc.
namespace AllocationCounter {
bool Available();
void Begin();
long End(); // allocations since Begin
} // namespace AllocationCounter

#endif
