#include "platform_fakes.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

namespace fakes {

Clock TheClock;
Disk TheDisk;

void Reset()
{
    TheClock = Clock();
    TheDisk = Disk();
}

} // namespace fakes

extern "C" time_t time(time_t* Out)
{
    time_t Now;
    if (fakes::TheClock.Fixed) {
        Now = fakes::TheClock.Now;
    } else {
        timespec Real;
        clock_gettime(CLOCK_REALTIME, &Real);
        Now = Real.tv_sec;
    }
    if (Out != nullptr)
        *Out = Now;
    return Now;
}

// With 64-bit sizes on a 32-bit target the header renames the call: pass on to that one.
#if __SIZEOF_LONG__ == 4 && defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64
const char RealStatvfs[] = "statvfs64";
#else
const char RealStatvfs[] = "statvfs";
#endif

extern "C" int statvfs(const char* Path, struct statvfs* Stat)
{
    if (!fakes::TheDisk.Active) {
        using Real = int (*)(const char*, struct statvfs*);
        static const Real Next = reinterpret_cast<Real>(dlsym(RTLD_NEXT, RealStatvfs));
        return Next(Path, Stat);
    }
    fakes::TheDisk.LastPath = Path;
    if (fakes::TheDisk.Fails) {
        errno = EIO;
        return -1;
    }
    std::memset(Stat, 0, sizeof *Stat);
    Stat->f_bsize = fakes::TheDisk.BlockSize;
    Stat->f_frsize = fakes::TheDisk.BlockSize;
    Stat->f_bavail = fakes::TheDisk.Available;
    Stat->f_bfree = fakes::TheDisk.Available;
    return 0;
}
