/*
 * Makes or takes over one directory for a run, keeps a descriptor open on it and works on the
 * files through that descriptor. Make_Dated or Make_Out must succeed first, since the file calls
 * need Fd. Files go one at a time: Create_File leaves its descriptor in Pending, and Keep_File
 * syncs and closes it. Fail records errno as it stands, so nothing that may change errno can come
 * before it.
 */
#include "RunDirectory.h"

#include "RunDirectoryName.h"
#include "DurableFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const mode_t FileMode = 0666; // less the umask, as fopen would make it

// True when the directory open at Fd holds nothing but "." and "..".
bool Is_Empty(int Fd, int* Error)
{
    // closedir also closes the descriptor given to fdopendir, so the listing works on a duplicate
    // and Fd stays open.
    const int Copy = dup(Fd);
    DIR* Listing = Copy < 0 ? nullptr : fdopendir(Copy);
    if (Listing == nullptr) {
        *Error = errno;
        if (Copy >= 0)
            close(Copy);
        return false;
    }
    *Error = 0;
    bool Empty = true;
    while (const dirent* Entry = readdir(Listing))
        if (strcmp(Entry->d_name, ".") != 0 && strcmp(Entry->d_name, "..") != 0) {
            Empty = false;
            break;
        }
    closedir(Listing);
    return Empty;
}

} // namespace

RunDirectory::RunDirectory() : Fd(-1), Pending(-1), Made(false), LastError(0), Call(""), Free(0)
{
    Where[0] = '\0';
}

RunDirectory::~RunDirectory()
{
    Close_Pending();
    if (Fd >= 0)
        close(Fd);
}

char RunDirectory::Fail(const char* Step)
{
    LastError = errno;
    Call = Step;
    return Failed;
}

void RunDirectory::Close_Pending()
{
    if (Pending >= 0)
        close(Pending);
    Pending = -1;
}

char RunDirectory::Open_Made(bool Made_Here)
{
    Made = Made_Here;
    Fd = open(Where, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return Fd < 0 ? Fail("open") : Done;
}

// Where made new; Taken when something of that name is there already.
char RunDirectory::Make_New(bool* Taken)
{
    // Make_Directory returns an errno value, 0 when made. A taken name leaves EEXIST in LastError
    // even if the caller goes on to return Done.
    const int Result = DurableFile::Make_Directory(Where, Mode);
    *Taken = Result == EEXIST;
    if (Result == 0)
        return Open_Made(true);
    errno = Result;
    return Fail("mkdir");
}

char RunDirectory::Make_Dated(const char* Data_directory, int Robot_ID, time_t When)
{
    struct tm Local;
    if (When == static_cast<time_t>(-1) || localtime_r(&When, &Local) == nullptr) {
        errno = EOVERFLOW; // no date to name the directory after
        return Fail("localtime");
    }
    char Base[PATH_MAX];
    const int Length = RunDirectoryName::Format(Base, sizeof Base, Data_directory, Robot_ID, &Local);
    if (Length < 0 || Length >= static_cast<int>(sizeof Base))
        return Too_Long;
    if (snprintf(Base + Length, sizeof Base - Length, "%s", RunDirectoryName::CaptureSuffix) >=
        static_cast<int>(sizeof Base) - Length)
        return Too_Long;
    for (int Suffix = 1; Suffix <= Max_Suffix; Suffix++) {
        const int Made_Length = RunDirectoryName::FormatRun(Where, sizeof Where, Base, Suffix);
        if (Made_Length < 0 || Made_Length >= static_cast<int>(sizeof Where))
            return Too_Long;
        bool Taken = false;
        const char Made_Now = Make_New(&Taken);
        if (!Taken)
            return Made_Now;
    }
    return No_Free_Name;
}

char RunDirectory::Make_Out(const char* Path)
{
    if (snprintf(Where, sizeof Where, "%s", Path) >= static_cast<int>(sizeof Where))
        return Too_Long;
    bool Taken = false;
    const char Made_Now = Make_New(&Taken);
    if (!Taken)
        return Made_Now;
    // O_DIRECTORY makes this fail with ENOTDIR when Path is a plain file. Made stays false, so
    // Remove_If_Unused leaves a directory that was there before.
    if (Open_Made(false) != Done)
        return Failed;
    int Error = 0;
    if (Is_Empty(Fd, &Error))
        return Done;
    if (Error == 0)
        return Not_Empty;
    errno = Error;
    return Fail("read");
}

char RunDirectory::Check_Space(unsigned long long Needed_bytes)
{
    struct statvfs Info;
    if (fstatvfs(Fd, &Info) != 0)
        return Fail("statvfs");
    // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
    // give 4096000 bytes.
    Free = static_cast<unsigned long long>(Info.f_bavail) * Info.f_frsize;
    return Free < Needed_bytes ? Too_Small : Done;
}

void RunDirectory::Remove_If_Unused()
{
    if (!Made || Fd < 0)
        return;
    close(Fd);
    Fd = -1;
    // rmdir refuses a directory that has entries, which is what keeps a run with files.
    if (rmdir(Where) == 0)
        DurableFile::Sync_Parent(Where);
}

char RunDirectory::Create_File(const char* Name, char* Driver_Path)
{
    Close_Pending();
    Pending = openat(Fd, Name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FileMode);
    if (Pending < 0)
        return Fail("open");
    // Good only while Pending is open: descriptor 7 gives /proc/self/fd/7, and once closed that
    // number may come to mean another file.
    snprintf(Driver_Path, PATH_MAX, "/proc/self/fd/%d", Pending);
    return Done;
}

char RunDirectory::Keep_File()
{
    // The file is closed even when fsync fails, and the earlier error is the one reported.
    const int Synced = fsync(Pending) == 0 ? 0 : errno;
    const int Closed = close(Pending) == 0 ? 0 : errno;
    Pending = -1;
    errno = Synced != 0 ? Synced : Closed;
    return errno != 0 ? Fail("fsync") : Done;
}

bool RunDirectory::Remove(const char* Name)
{
    Close_Pending();
    return unlinkat(Fd, Name, 0) == 0 || errno == ENOENT;
}

char RunDirectory::Sync()
{
    return fsync(Fd) == 0 ? Done : Fail("fsync");
}

bool RunDirectory::Still_There() const
{
    struct stat Made, Named;
    // lstat looks at the name itself, so a link at Where fails S_ISDIR even when it leads to the
    // same directory. Device and inode together identify a directory.
    return Fd >= 0 && fstat(Fd, &Made) == 0 && lstat(Where, &Named) == 0 && S_ISDIR(Named.st_mode) &&
           Made.st_dev == Named.st_dev && Made.st_ino == Named.st_ino;
}
