/*
 * Writes a file through a temporary one that Commit moves into place. The calls run Open, Write as
 * often as needed, then Commit; a failing Write closes and deletes the temporary file, and the
 * destructor does the same for one never committed. fd and TempPath record what is still to be
 * cleaned up.
 */
#include "ExportFile.h"

#include "DurableFile.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const char TempSuffix[] = ".partial-XXXXXX";
bool Refusing_Existing = false;

// rename that fails with EEXIST when To exists; a link and an unlink where the
// file system has no such rename (link never replaces either).
int Rename_New(const char* From, const char* To)
{
    if (renameat2(AT_FDCWD, From, AT_FDCWD, To, RENAME_NOREPLACE) == 0)
        return 0;
    // Only these two errors mean that the kernel or file system lacks the flag; others, EEXIST
    // among them, are final.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (link(From, To) != 0)
        return -1;
    return unlink(From);
}

// mkstemp creates 0600; the finished file gets the mode fopen would have given it.
mode_t CreationMode()
{
    static mode_t Mode = 0;
    static bool Known = false;
    if (!Known) {
        // umask can be read only by setting it, so it is set and put back at once; a mask of 022
        // gives 0644.
        const mode_t Mask = umask(0);
        umask(Mask);
        Mode = 0666 & ~Mask;
        Known = true;
    }
    return Mode;
}
}

void ExportFile::Refuse_Existing(bool Refusing)
{
    Refusing_Existing = Refusing;
}

ExportFile::ExportFile() : fd(-1), LastError(0)
{
    FinalPath[0] = '\0';
    TempPath[0] = '\0';
}

ExportFile::~ExportFile()
{
    Abort();
}

bool ExportFile::Open(const char* Path)
{
    Abort();
    LastError = 0;
    if (snprintf(FinalPath, sizeof FinalPath, "%s", Path) >= static_cast<int>(sizeof FinalPath) ||
        snprintf(TempPath, sizeof TempPath, "%s%s", Path, TempSuffix) >= static_cast<int>(sizeof TempPath)) {
        // No temporary file exists yet, so the name is cleared to keep Abort from unlinking it.
        TempPath[0] = '\0';
        LastError = ENAMETOOLONG;
        return false;
    }
    fd = mkostemp(TempPath, O_CLOEXEC);
    if (fd < 0) {
        LastError = errno;
        TempPath[0] = '\0';
        return false;
    }
    return true;
}

bool ExportFile::Write(const void* Data, size_t Size)
{
    const char* Bytes = static_cast<const char*>(Data);
    while (Size > 0) {
        const ssize_t Written = write(fd, Bytes, Size);
        if (Written < 0 && errno == EINTR)
            continue;
        if (Written <= 0) {
            if (Written == 0)
                errno = ENOSPC;
            return Fail();
        }
        Bytes += Written;
        Size -= static_cast<size_t>(Written);
    }
    return true;
}

bool ExportFile::Commit()
{
    if (fchmod(fd, CreationMode()) != 0 || fsync(fd) != 0)
        return Fail();
    const int Closed = close(fd);
    // Cleared even when close fails, so that Abort does not close the descriptor a second time.
    fd = -1;
    if (Closed != 0)
        return Fail();
    if ((Refusing_Existing ? Rename_New(TempPath, FinalPath) : rename(TempPath, FinalPath)) != 0)
        return Fail();
    TempPath[0] = '\0';
    const int Synced = DurableFile::Sync_Parent(FinalPath);
    if (Synced != 0) {
        unlink(FinalPath); // said to be not written: it must not stay behind
        LastError = Synced;
        return false;
    }
    return true;
}

void ExportFile::Abort()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
    if (TempPath[0] != '\0')
        unlink(TempPath);
    TempPath[0] = '\0';
}

bool ExportFile::Fail()
{
    // errno is saved first because the close and unlink in Abort may overwrite it.
    LastError = errno;
    Abort();
    return false;
}
