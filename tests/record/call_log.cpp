/*
 * Takes the place of mkdir, fsync and rename for the program: each call is noted while logging is
 * on, then passed on to the next definition of the same name. Open() empties the log and starts
 * it, Close() stops it and returns a copy. The flag, the log and the pending rename action are
 * shared by the whole process.
 */
#include "call_log.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

bool Logging = false;
std::vector<std::string> Log;
std::function<void()> RenameAction;

// RTLD_NEXT skips the definition in this program, which would otherwise call itself without end.
template <typename Function> Function Next(const char* Name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, Name));
}

void Note(const std::string& Entry)
{
    if (Logging)
        Log.push_back(Entry);
}

std::string PathOf(int Fd)
{
    char Link[64];
    snprintf(Link, sizeof Link, "/proc/self/fd/%d", Fd);
    char Path[PATH_MAX];
    // readlink() writes no terminator, so the string is built from Length.
    const ssize_t Length = readlink(Link, Path, sizeof Path - 1);
    return Length < 0 ? "?" : std::string(Path, static_cast<size_t>(Length));
}

} // namespace

namespace calls {

void Open()
{
    Log.clear();
    Logging = true;
}

std::vector<std::string> Close()
{
    Logging = false;
    return Log;
}

void AtNextRename(std::function<void()> Action)
{
    RenameAction = std::move(Action);
}

} // namespace calls

extern "C" int mkdir(const char* Path, mode_t Mode)
{
    using Real = int (*)(const char*, mode_t);
    static const Real RealMkdir = Next<Real>("mkdir");
    Note(std::string("mkdir ") + Path);
    return RealMkdir(Path, Mode);
}

extern "C" int fsync(int Fd)
{
    using Real = int (*)(int);
    static const Real RealFsync = Next<Real>("fsync");
    Note("fsync " + PathOf(Fd));
    return RealFsync(Fd);
}

extern "C" int rename(const char* From, const char* To)
{
    using Real = int (*)(const char*, const char*);
    static const Real RealRename = Next<Real>("rename");
    Note(std::string("rename ") + From + " " + To);
    if (RenameAction) {
        const std::function<void()> Action = std::move(RenameAction);
        // Emptied before Action runs, so that a rename inside Action does not start it again.
        RenameAction = nullptr;
        Action();
    }
    return RealRename(From, To);
}
