/*
 * Writes a file so that its name appears only once the contents are complete. Either Open sets the
 * directory and final name and lets Make_Temporary create the file; Write then appends to it, and
 * Commit syncs, closes and renames it. A step that fails after the directory is set goes through
 * Fail or cleans up itself, which leaves the object ready for another Open. The descriptor, the
 * directory and the temporary name are the shared state: -1 or an empty name means there is
 * nothing to release.
 */
#include "ExportFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
const char TempSuffix[] = ".partial-";
const int TempRandomChars = 6;
const int TempAttempts = 100;
const char TempAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
bool Refusing_Existing = false;

// renameat that fails with EEXIST when To exists; a link and an unlink where
// the file system has no such rename (link never replaces either).
int Rename_New(int Dir, const char* From, const char* To)
{
    if (renameat2(Dir, From, Dir, To, RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL and ENOSYS mean that the file system or the kernel lacks this kind of rename. Other
    // errors, EEXIST among them, are the real answer and go to the caller.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (linkat(Dir, From, Dir, To, 0) != 0)
        return -1;
    return unlinkat(Dir, From, 0);
}

// The temporary file is made 0600; the finished file gets the mode fopen would have given it.
mode_t CreationMode()
{
    static mode_t Mode = 0;
    static bool Known = false;
    if (!Known) {
        // The mask can only be read by setting it, so it is put back at once and the result is
        // kept for later files. A mask of 022 gives mode 0644.
        const mode_t Mask = umask(0);
        umask(Mask);
        Mode = 0666 & ~Mask;
        Known = true;
    }
    return Mode;
}

// Path's directory ("." or "/" when it has none) and its last name; false when a part does not fit.
bool Split(const char* Path, char* Directory, char* Name)
{
    const char* Slash = strrchr(Path, '/');
    const char* Last = Slash == nullptr ? Path : Slash + 1;
    if (strlen(Last) > NAME_MAX)
        return false;
    memcpy(Name, Last, strlen(Last) + 1);
    if (Slash == nullptr)
        return snprintf(Directory, PATH_MAX, ".") > 0;
    // A slash at the very start is itself the directory, so one character is kept; otherwise the
    // slash is dropped. "/a/b.ply" splits into "/a" and "b.ply".
    const int Length = Slash == Path ? 1 : static_cast<int>(Slash - Path);
    return snprintf(Directory, PATH_MAX, "%.*s", Length, Path) < PATH_MAX;
}
}

void ExportFile::Refuse_Existing(bool Refusing)
{
    Refusing_Existing = Refusing;
}

ExportFile::ExportFile() : fd(-1), Dir(-1), OwnsDir(false), LastError(0)
{
    FinalName[0] = '\0';
    TempName[0] = '\0';
}

ExportFile::~ExportFile()
{
    Abort();
}

bool ExportFile::Open(const char* Path)
{
    Abort();
    char Directory[PATH_MAX];
    if (!Split(Path, Directory, FinalName)) {
        LastError = ENAMETOOLONG;
        return false;
    }
    Dir = open(Directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Dir < 0) {
        LastError = errno;
        return false;
    }
    OwnsDir = true;
    return Make_Temporary();
}

bool ExportFile::Open(int Directory, const char* Name)
{
    Abort();
    if (strlen(Name) > NAME_MAX || strchr(Name, '/') != nullptr) {
        LastError = strchr(Name, '/') != nullptr ? EINVAL : ENAMETOOLONG;
        return false;
    }
    memcpy(FinalName, Name, strlen(Name) + 1);
    Dir = Directory;
    OwnsDir = false;
    return Make_Temporary();
}

// NAME.partial-XXXXXX, made new (never through a link) in the directory.
bool ExportFile::Make_Temporary()
{
    LastError = 0;
    // The padded empty string reserves six places that the loop below overwrites. For "a.ply" the
    // length is 5 + 9 + 6 = 20 and the random characters go to places 14 to 19.
    const int Length = snprintf(TempName, sizeof TempName, "%s%s%*s", FinalName, TempSuffix, TempRandomChars, "");
    if (Length < 0 || Length >= static_cast<int>(sizeof TempName)) {
        TempName[0] = '\0';
        errno = ENAMETOOLONG;
        return Fail();
    }
    for (int Attempt = 0; Attempt < TempAttempts; Attempt++) {
        unsigned char Random[TempRandomChars];
        if (getrandom(Random, sizeof Random, 0) != static_cast<ssize_t>(sizeof Random)) {
            TempName[0] = '\0';
            return Fail();
        }
        for (int i = 0; i < TempRandomChars; i++)
            TempName[Length - TempRandomChars + i] = TempAlphabet[Random[i] % (sizeof TempAlphabet - 1)];
        fd = openat(Dir, TempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return true;
        // Only a name already taken is worth another draw. For other errors errno still holds
        // openat's reason when Fail reads it.
        if (errno != EEXIST)
            break;
    }
    TempName[0] = '\0'; // nothing of ours to remove
    return Fail();
}

bool ExportFile::Write(const void* Data, size_t Size)
{
    const char* Bytes = static_cast<const char*>(Data);
    // write may take only part of the data, so the loop moves on by what was taken; an interrupted
    // call is simply repeated.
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
    // Mode and data are settled on the open descriptor, before the file gets its final name.
    if (fchmod(fd, CreationMode()) != 0 || fsync(fd) != 0)
        return Fail();
    const int Closed = close(fd);
    // Cleared before the result is checked, so that Abort cannot close the same number a second
    // time.
    fd = -1;
    if (Closed != 0)
        return Fail();
    if ((Refusing_Existing ? Rename_New(Dir, TempName, FinalName) : renameat(Dir, TempName, Dir, FinalName)) != 0)
        return Fail();
    TempName[0] = '\0';
    if (fsync(Dir) != 0) {
        LastError = errno;
        unlinkat(Dir, FinalName, 0); // said to be not written: it must not stay behind
        Close_Directory();
        return false;
    }
    Close_Directory();
    return true;
}

void ExportFile::Abort()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
    // The removal needs the directory descriptor, so the directory is closed last.
    if (TempName[0] != '\0')
        unlinkat(Dir, TempName, 0);
    TempName[0] = '\0';
    Close_Directory();
}

void ExportFile::Close_Directory()
{
    if (OwnsDir && Dir >= 0)
        close(Dir);
    Dir = -1;
    OwnsDir = false;
}

bool ExportFile::Fail()
{
    // Saved first, because the calls in Abort may change errno.
    LastError = errno;
    Abort();
    return false;
}
