#include "ExportFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const char TempSuffix[] = ".partial-XXXXXX";

// mkstemp creates 0600; the finished file gets the mode fopen would have given it.
mode_t CreationMode()
{
    static mode_t Mode = 0;
    static bool Known = false;
    if (!Known) {
        const mode_t Mask = umask(0);
        umask(Mask);
        Mode = 0666 & ~Mask;
        Known = true;
    }
    return Mode;
}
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
        TempPath[0] = '\0';
        LastError = ENAMETOOLONG;
        return false;
    }
    fd = mkstemp(TempPath);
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
    if (fchmod(fd, CreationMode()) != 0)
        return Fail();
    const int Closed = close(fd);
    fd = -1;
    if (Closed != 0)
        return Fail();
    if (rename(TempPath, FinalPath) != 0)
        return Fail();
    TempPath[0] = '\0';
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
    LastError = errno;
    Abort();
    return false;
}
