#ifndef DEVICELOCK_H
#define DEVICELOCK_H

#include <sys/types.h>

// The robot's devices held by one program at a time, with UUCP lock files in
// /run/lock: LCK..<name> holds the holder's pid as 10 ASCII characters and a
// newline, is made with O_EXCL, and one whose process is gone is replaced.
// That is what minicom, picocom and lockdev honour, so a terminal program on
// a serial line is kept out as well as a second check-up or capture. Lock
// files, not flock and TIOCEXCL: they are checked before the device is opened
// (opening a serial line may already reset the board), they name the holder,
// and TIOCEXCL binds nothing for root.
//
// The name is the device's real path (links resolved, so a published link and
// /dev/pts/N meet) below /dev, with '/' as '_': LCK..ttyUSB0, LCK..pts_3.
//
// Results: Taken; Held, another living process holds a device (Holder_Pid(),
// Holder_Name(), Lock_Path() tell which); Failed, the lock file could not be
// made or read (Error() gives the errno, Lock_Path() names it); Too_Long, the
// lock file's name would not fit.
class DeviceLock
{
public:
    static constexpr char Taken = 1;
    static constexpr char Held = -1;
    static constexpr char Failed = -2;
    static constexpr char Too_Long = -3;

    static const int MaxDevices = 4;
    static const int PathSize = 4096;
    static const int NameSize = 64;

    DeviceLock();
    ~DeviceLock(); // releases every lock taken
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    // Locks one more device; a device already held by this object is kept as is.
    char Take(const char* Device);
    // Removes the lock files this process made.
    void Release();

    pid_t Holder_Pid() const { return HolderPid; } // 0 when the file names none
    const char* Holder_Name() const { return HolderName; } // "" when unknown
    const char* Lock_Path() const { return LastPath; }
    int Error() const { return LastError; }

    // One line for the operator on who holds the devices, after Held (or why
    // they could not be locked), into Text.
    void Describe(char* Text, size_t Size) const;

private:
    char Create(const char* Path);
    char Read_Holder(const char* Path, bool* Stale);

    char Paths[MaxDevices][PathSize];
    int Count;
    pid_t HolderPid;
    char HolderName[NameSize];
    char LastPath[PathSize];
    int LastError;
    char LastResult;
};

#endif
