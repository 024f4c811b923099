/*
 * Keeps one memfd and rewrites it for each input; truncating first leaves no tail of a longer
 * earlier input behind the new bytes.
 */
#include "MemoryFile.h"
#include "Require.h"

#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

MemoryFile::MemoryFile(const char* FileName) : Fd(memfd_create(FileName, MFD_CLOEXEC))
{
    Require(Fd >= 0, "memory file");
    snprintf(Name, sizeof Name, "/proc/self/fd/%d", Fd);
}

void MemoryFile::Hold(const uint8_t* Data, size_t Size)
{
    Require(ftruncate(Fd, 0) == 0 && (Size == 0 || pwrite(Fd, Data, Size, 0) == static_cast<ssize_t>(Size)),
            "memory file written");
}
