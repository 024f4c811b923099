#ifndef RUNDIRECTORY_H
#define RUNDIRECTORY_H

#include <climits>
#include <ctime>
#include <sys/types.h>

#include "RunDirectoryName.h"

// The directory one capture writes into, so that runs never mix: a new one
// (mkdir is the arbiter between two captures started in the same second) or an
// empty one named by --out. Files are made in it exclusively and never through
// a link; what it reports as made is durable.
//
// Results: Done; Failed, a system call failed (Error() gives the errno, Failed_Call()
// names the step); Not_Empty, --out names a directory that holds files;
// Too_Long, the path does not fit PATH_MAX; No_Free_Name, all Max_Suffix names
// of that second are taken; Too_Small, the free space is below the estimate.
class RunDirectory
{
public:
    static constexpr char Done = 1;
    static constexpr char Failed = -1;
    static constexpr char Not_Empty = -2;
    static constexpr char Too_Long = -3;
    static constexpr char No_Free_Name = -4;
    static constexpr char Too_Small = -5;

    static const mode_t Mode = RunDirectoryName::Mode;
    static const int Max_Suffix = RunDirectoryName::MaxSameSecond;

    RunDirectory();
    ~RunDirectory();
    RunDirectory(const RunDirectory&) = delete;
    RunDirectory& operator=(const RunDirectory&) = delete;

    // DATA_ROOT/Talvorn<id>_<date>_<time>_capture, as robot_checkup names its run
    // directory with "_capture" after it; "_2", "_3"... when that name is taken.
    char Make_Dated(const char* Data_directory, int Robot_ID, time_t When);
    // Path made new, or taken when it exists as an empty directory.
    char Make_Out(const char* Path);
    // Free space for the capture's Needed_bytes, Free_bytes() after the call.
    char Check_Space(unsigned long long Needed_bytes);
    // Removes the directory when it was made here and nothing was made in it.
    void Remove_If_Unused();

    // A new empty file Name, open until Keep_File; Driver_Path (PATH_MAX bytes) names
    // that very file for a driver that opens by name, with no link followed.
    char Create_File(const char* Name, char* Driver_Path);
    // The file the driver wrote since Create_File: synced, closed.
    char Keep_File();
    // Removes Name (a file of the run), if there; true when gone.
    bool Remove(const char* Name);
    // The directory's names made durable.
    char Sync();

    // True while Path still names the directory made or taken (not replaced, say by a link).
    bool Still_There() const;

    const char* Path() const { return Where; }
    int Descriptor() const { return Fd; }
    unsigned long long Free_bytes() const { return Free; }
    int Error() const { return LastError; }
    const char* Failed_Call() const { return Call; }

private:
    char Make_New(bool* Taken);
    char Open_Made(bool Made_Here);
    char Fail(const char* Step);
    void Close_Pending();

    int Fd;
    int Pending;
    bool Made;
    int LastError;
    const char* Call;
    unsigned long long Free;
    char Where[PATH_MAX];
};

#endif
