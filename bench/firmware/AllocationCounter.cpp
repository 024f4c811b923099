/*
 * Counts a thread's heap allocations by standing in for the C library's malloc family and passing
 * each request on to glibc's own functions. Begin zeroes the calling thread's count and switches
 * counting on, Note adds to it from inside the allocator, and End switches it off and returns the
 * total. Without COUNT_MALLOC nothing is replaced and End returns 0, so callers must ask Available
 * before trusting a zero.
 */
#include "AllocationCounter.h"

#include <cstddef>

namespace {
// Constant initial values need no constructor, so malloc can read these even before main.
__thread bool Counting = false;
__thread long Allocations = 0;
} // namespace

#ifdef COUNT_MALLOC
namespace {
void Note()
{
    if (Counting)
        Allocations++;
}
} // namespace

// Interposed over the C library for this binary; operator new lands here too.
extern "C" {
void* __libc_malloc(size_t Size);
void* __libc_calloc(size_t Count, size_t Size);
void* __libc_realloc(void* Block, size_t Size);
void* __libc_memalign(size_t Alignment, size_t Size);
void __libc_free(void* Block);

void* malloc(size_t Size)
{
    Note();
    return __libc_malloc(Size);
}
void* calloc(size_t Count, size_t Size)
{
    Note();
    return __libc_calloc(Count, Size);
}
void* realloc(void* Block, size_t Size)
{
    Note();
    return __libc_realloc(Block, Size);
}
void* memalign(size_t Alignment, size_t Size)
{
    Note();
    return __libc_memalign(Alignment, Size);
}
void* aligned_alloc(size_t Alignment, size_t Size)
{
    Note();
    return __libc_memalign(Alignment, Size);
}
int posix_memalign(void** Block, size_t Alignment, size_t Size)
{
    Note();
    *Block = __libc_memalign(Alignment, Size);
    return *Block ? 0 : 12; // ENOMEM
}
void free(void* Block)
{
    __libc_free(Block);
}
}
#endif

bool AllocationCounter::Available()
{
#ifdef COUNT_MALLOC
    return true;
#else
    return false;
#endif
}

void AllocationCounter::Begin()
{
    Allocations = 0;
    Counting = true;
}

long AllocationCounter::End()
{
    Counting = false;
    return Allocations;
}
