#ifndef DURABLEFILE_H
#define DURABLEFILE_H

#include <sys/types.h>

#include <cstddef>

// Files and directories that are still there after a power cut once a program has
// said they are written: the data synced, renamed into place, and the directory
// that holds the name synced too. The robot runs on a battery.
// Each operation returns 0, or the errno of the call that failed.
class DurableFile
{
public:
    // Whole or not at all: a temporary file beside Path (created exclusively),
    // written, synced, renamed onto Path, then Path's directory synced.
    static int Write(const char* Path, const void* Data, size_t Size, mode_t Mode);
    // mkdir (an existing entry is EEXIST), then the new directory and its parent synced.
    static int Make_Directory(const char* Path, mode_t Mode);
    // fsync of a directory, so that the names made in it last.
    static int Sync_Directory(const char* Path);
    // fsync of the directory that holds Path.
    static int Sync_Parent(const char* Path);
    // Writes all of Data to Fd, going on after a signal's interruption.
    static int Write_All(int Fd, const void* Data, size_t Size);
};

#endif
