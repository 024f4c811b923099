#include "DeviceLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char LockDirectory[] = "/run/lock";
const char LockPrefix[] = "LCK..";
const char DevicePrefix[] = "/dev/";
const mode_t LockMode = 0644; // others read the holder's pid
const int PidWidth = 10;
const int PidTextSize = PidWidth + 1; // and the newline
// Stale files replaced, at most, in one Take: a bound against a peer that keeps making them.
const int StaleRetries = 3;

// /run/lock/LCK..<device below /dev, '/' as '_'>; false when it does not fit.
bool Lock_File_Name(const char* Device, char* Path, size_t Size)
{
    char Real[PATH_MAX];
    // A device that is not there is locked by the name given, so two runs still meet.
    const char* Name = realpath(Device, Real) != nullptr ? Real : Device;
    if (strncmp(Name, DevicePrefix, sizeof DevicePrefix - 1) == 0)
        Name += sizeof DevicePrefix - 1;
    while (*Name == '/')
        Name++;
    const int Length = snprintf(Path, Size, "%s/%s%s", LockDirectory, LockPrefix, Name);
    if (Length < 0 || static_cast<size_t>(Length) >= Size)
        return false;
    for (char* c = Path + sizeof LockDirectory + sizeof LockPrefix - 1; *c != '\0'; c++)
        if (*c == '/')
            *c = '_';
    return true;
}

// The pid in a lock file's text: ASCII digits, space padded; 0 when there is none.
pid_t Parse_Pid(const char* Text)
{
    while (*Text == ' ')
        Text++;
    char* End = nullptr;
    errno = 0;
    const long Value = strtol(Text, &End, 10);
    if (End == Text || errno != 0 || Value <= 0 || Value > INT_MAX || (*End != '\n' && *End != '\0'))
        return 0;
    return static_cast<pid_t>(Value);
}

// The process's command name, printable characters only (it is shown).
void Command_Name(pid_t Pid, char* Name, size_t Size)
{
    Name[0] = '\0';
    char Path[64];
    snprintf(Path, sizeof Path, "/proc/%d/comm", static_cast<int>(Pid));
    const int Fd = open(Path, O_RDONLY | O_CLOEXEC);
    if (Fd < 0)
        return;
    const ssize_t Read = read(Fd, Name, Size - 1);
    close(Fd);
    size_t Length = Read > 0 ? static_cast<size_t>(Read) : 0;
    Name[Length] = '\0';
    for (size_t i = 0; i < Length; i++)
        if (Name[i] == '\n')
            Name[Length = i] = '\0';
        else if (Name[i] < 0x20 || Name[i] == 0x7f)
            Name[i] = '?';
}

// This process's pid as a lock file holds it.
void Own_Pid_Text(char (&Text)[PidTextSize + 1])
{
    snprintf(Text, sizeof Text, "%*d\n", PidWidth, static_cast<int>(getpid()));
}

// A lock file's text, never through a link: -1 and errno when it cannot be opened.
int Read_Lock_File(const char* Path, char* Text, size_t Size)
{
    Text[0] = '\0';
    const int Fd = open(Path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0)
        return -1;
    const ssize_t Read = read(Fd, Text, Size - 1);
    close(Fd);
    Text[Read > 0 ? Read : 0] = '\0';
    return 0;
}

bool Alive(pid_t Pid)
{
    return kill(Pid, 0) == 0 || errno == EPERM;
}

} // namespace

DeviceLock::DeviceLock() : Count(0), HolderPid(0), LastError(0), LastResult(Taken)
{
    HolderName[0] = '\0';
    LastPath[0] = '\0';
}

DeviceLock::~DeviceLock()
{
    Release();
}

char DeviceLock::Take(const char* Device)
{
    HolderPid = 0;
    HolderName[0] = '\0';
    LastError = 0;
    if (Device[0] == '\0')
        return LastResult = Taken; // no device to hold: its start-up fails on its own
    if (!Lock_File_Name(Device, LastPath, sizeof LastPath) || Count == MaxDevices)
        return LastResult = Too_Long;
    for (int i = 0; i < Count; i++)
        if (strcmp(Paths[i], LastPath) == 0)
            return LastResult = Taken; // both settings name one device
    for (int Attempt = 0; Attempt <= StaleRetries; Attempt++) {
        LastResult = Create(LastPath);
        if (LastResult != Held)
            return LastResult;
        bool Stale = false;
        const char Read = Read_Holder(LastPath, &Stale);
        if (Read != Held || !Stale)
            return LastResult = Read;
        // Its process is gone (a crash): the lock is free. A second remover
        // would find ENOENT, and both go on to the O_EXCL that decides.
        if (unlink(LastPath) != 0 && errno != ENOENT) {
            LastError = errno;
            return LastResult = Failed;
        }
    }
    return LastResult = Held;
}

char DeviceLock::Create(const char* Path)
{
    const int Fd = open(Path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, LockMode);
    if (Fd < 0) {
        LastError = errno;
        if (errno == ENOENT && access(LockDirectory, F_OK) != 0)
            return Taken; // a system with no lock directory (a bare root) has no one to meet there
        return errno == EEXIST ? Held : Failed;
    }
    // Made with the umask; others must read the pid whatever it is.
    fchmod(Fd, LockMode);
    char Text[PidTextSize + 1];
    Own_Pid_Text(Text);
    const bool Written = write(Fd, Text, PidTextSize) == PidTextSize;
    LastError = Written ? 0 : errno;
    if (close(Fd) != 0 && Written)
        LastError = errno;
    if (LastError != 0) {
        unlink(Path);
        return Failed;
    }
    snprintf(Paths[Count++], PathSize, "%s", Path);
    return Taken;
}

// Held with the holder known, Stale when its process is gone; Failed when the
// file cannot be read. A file that names no pid is held by an unknown program:
// it is not ours to remove.
char DeviceLock::Read_Holder(const char* Path, bool* Stale)
{
    *Stale = false;
    char Text[2 * PidTextSize];
    if (Read_Lock_File(Path, Text, sizeof Text) != 0) {
        if (errno == ENOENT) {
            *Stale = true; // released meanwhile: try again
            return Held;
        }
        LastError = errno;
        return Failed;
    }
    HolderPid = Parse_Pid(Text);
    if (HolderPid == 0)
        return Held;
    if (!Alive(HolderPid)) {
        *Stale = true;
        return Held;
    }
    Command_Name(HolderPid, HolderName, sizeof HolderName);
    return Held;
}

void DeviceLock::Release()
{
    char Mine[PidTextSize + 1];
    Own_Pid_Text(Mine);
    for (int i = 0; i < Count; i++) {
        // Only while it is still ours: a file that another replaced stays.
        char Text[sizeof Mine];
        if (Read_Lock_File(Paths[i], Text, sizeof Text) == 0 && strcmp(Text, Mine) == 0)
            unlink(Paths[i]);
    }
    Count = 0;
}

void DeviceLock::Describe(char* Text, size_t Size) const
{
    if (LastResult == Held && HolderPid != 0)
        snprintf(Text, Size, "the robot's devices are in use by %s (pid %d, lock file %s)",
                 HolderName[0] != '\0' ? HolderName : "another program", static_cast<int>(HolderPid), LastPath);
    else if (LastResult == Held)
        snprintf(Text, Size, "the robot's devices are in use by another program (lock file %s names no process)",
                 LastPath);
    else if (LastResult == Too_Long)
        snprintf(Text, Size, "the robot's devices cannot be locked: %s", strerror(ENAMETOOLONG));
    else
        snprintf(Text, Size, "the robot's devices cannot be locked: %s: %s", LastPath, strerror(LastError));
}
