/*
 * Replaces a file by writing the content under a temporary name beside it, syncing that, renaming
 * it over the target and syncing the parent directory, so that opening the path finds either the
 * old content or the complete new one. Results are 0 or an errno value, and the first failure is
 * the one reported.
 */
#include "DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace {

const char TemporarySuffix[] = ".XXXXXX";

// The directory part of Path ("." for a bare name); false when it does not fit.
bool ParentOf(const char* Path, char* Parent, size_t Size)
{
    const char* Slash = strrchr(Path, '/');
    if (Slash == nullptr)
        return snprintf(Parent, Size, ".") < static_cast<int>(Size);
    // Repeated slashes count as one separator: "a//b" gives "a", and "//name" shrinks to the root
    // case below.
    while (Slash > Path && Slash[-1] == '/')
        Slash--;
    const size_t Length = Slash == Path ? 1 : static_cast<size_t>(Slash - Path); // "/name" is in "/"
    if (Length >= Size)
        return false;
    memcpy(Parent, Path, Length);
    Parent[Length] = '\0';
    return true;
}

// Failure is an errno value taken before the close, which could overwrite errno; an earlier
// failure outranks the close's own.
int CloseKeeping(int Fd, int Failure)
{
    const int Closed = close(Fd) == 0 ? 0 : errno;
    return Failure != 0 ? Failure : Closed;
}

} // namespace

int DurableFile::Write_All(int Fd, const void* Data, size_t Size)
{
    const char* Bytes = static_cast<const char*>(Data);
    size_t Done = 0;
    while (Done < Size) {
        const ssize_t n = write(Fd, Bytes + Done, Size - Done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // No progress and no errno: without this exit the loop would spin for ever.
        if (n == 0)
            return EIO;
        Done += static_cast<size_t>(n);
    }
    return 0;
}

int DurableFile::Sync_Directory(const char* Path)
{
    const int Fd = open(Path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Fd < 0)
        return errno;
    return CloseKeeping(Fd, fsync(Fd) == 0 ? 0 : errno);
}

int DurableFile::Sync_Parent(const char* Path)
{
    char Parent[PATH_MAX];
    if (!ParentOf(Path, Parent, sizeof Parent))
        return ENAMETOOLONG;
    return Sync_Directory(Parent);
}

int DurableFile::Make_Directory(const char* Path, mode_t Mode)
{
    if (mkdir(Path, Mode) != 0)
        return errno;
    const int Synced = Sync_Directory(Path);
    return Synced != 0 ? Synced : Sync_Parent(Path);
}

int DurableFile::Write(const char* Path, const void* Data, size_t Size, mode_t Mode)
{
    char Temporary[PATH_MAX];
    if (snprintf(Temporary, sizeof Temporary, "%s%s", Path, TemporarySuffix) >= static_cast<int>(sizeof Temporary))
        return ENAMETOOLONG;
    const int Fd = mkostemp(Temporary, O_CLOEXEC);
    if (Fd < 0)
        return errno;
    // mkostemp creates the file for its owner alone, and fchmod sets Mode without the umask
    // reducing it.
    int Failure = fchmod(Fd, Mode) == 0 ? 0 : errno;
    if (Failure == 0)
        Failure = Write_All(Fd, Data, Size);
    if (Failure == 0 && fsync(Fd) != 0)
        Failure = errno;
    Failure = CloseKeeping(Fd, Failure);
    if (Failure == 0 && rename(Temporary, Path) != 0)
        Failure = errno;
    if (Failure != 0) {
        unlink(Temporary);
        return Failure;
    }
    // The new name is directory data and needs its own sync; an error from here comes back with
    // the new content already in place.
    return Sync_Parent(Path);
}
