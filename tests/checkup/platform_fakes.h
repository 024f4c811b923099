#ifndef TESTS_PLATFORM_FAKES_H
#define TESTS_PLATFORM_FAKES_H

// The calendar clock and the file-system statistics as the checks see them.
// Linked into a test program, these replace the C library's time() and
// statvfs() for all the code of that program; switched off, they pass through.

#include <sys/statvfs.h>

#include <ctime>
#include <string>

namespace fakes {

// time() answers Now while Fixed is set.
struct Clock
{
    bool Fixed = false;
    time_t Now = 0;
};

// statvfs() answers these values, or fails, while Active is set.
struct Disk
{
    bool Active = false;
    bool Fails = false;
    unsigned long BlockSize = 0;
    fsblkcnt_t Available = 0;
    std::string LastPath; // the path last asked about
};

extern Clock TheClock;
extern Disk TheDisk;

void Reset();

} // namespace fakes

#endif
