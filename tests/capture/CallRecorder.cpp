// Preloaded into talvorn-capture by the tests: records, in order, the calls that
// make its files durable and what it writes on standard output, to the file
// TALVORN_RECORD_LOG. On request it also plays the world around the program:
//   TALVORN_RECORD_TIME=SECONDS   time() gives that second
//   TALVORN_RECORD_STOP=NAME:SIG  signal SIG sent to itself once a file NAME is
//                                 renamed into place or synced; NAME "usb": once
//                                 the first USB request (the camera's LED) is done
//   TALVORN_RECORD_PLANT=NAME:TARGET  after the first directory it makes, a link
//                                 NAME in it pointing to TARGET
//   TALVORN_RECORD_SWAP=NAME:TARGET   once a file NAME is renamed into place, its
//                                 directory DIR is moved to DIR.moved and a link
//                                 DIR pointing to TARGET put in its place
#include <dlfcn.h>
#include <libusb.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Finds the definition after this preloaded library, normally the C library's; looking the name up
// from the start would give the wrapper here again.
template <class F>
F Real(const char* Name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, Name));
}

void Log(const char* Format, ...) __attribute__((format(printf, 1, 2)));
// Writes one line to the record file, opened at the first call. It may change errno, so a wrapper
// that logs after its real call saves errno first.
void Log(const char* Format, ...)
{
    // -2 means not tried yet, -1 that no log was asked for or it could not be opened; neither the
    // lookup nor the open is repeated.
    static int Fd = -2;
    if (Fd == -2) {
        const char* Path = getenv("TALVORN_RECORD_LOG");
        // A raw system call, because openat is wrapped below and would come back into Log.
        // O_APPEND lets several processes add to one file.
        Fd = Path == nullptr ? -1 : static_cast<int>(syscall(SYS_openat, AT_FDCWD, Path,
                                                             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    }
    if (Fd < 0)
        return;
    char Line[2 * PATH_MAX + 64];
    va_list Arguments;
    va_start(Arguments, Format);
    int Length = vsnprintf(Line, sizeof Line - 1, Format, Arguments);
    va_end(Arguments);
    if (Length < 0)
        return;
    // vsnprintf returns the length it wanted, not what it stored. With PATH_MAX 4096 the buffer
    // has 8256 bytes: at most 8254 characters are kept and the newline goes to index 8254, over
    // the terminating null.
    if (Length > static_cast<int>(sizeof Line) - 2)
        Length = sizeof Line - 2;
    Line[Length++] = '\n';
    syscall(SYS_write, Fd, Line, static_cast<size_t>(Length));
}

void PathOfFd(int Fd, char* Path, size_t Size)
{
    char Link[64];
    snprintf(Link, sizeof Link, "/proc/self/fd/%d", Fd);
    // readlink adds no null, hence the byte kept free; a failure gives an empty path.
    const ssize_t n = readlink(Link, Path, Size - 1);
    Path[n < 0 ? 0 : n] = '\0';
}

const char* BaseName(const char* Path)
{
    const char* Slash = strrchr(Path, '/');
    return Slash == nullptr ? Path : Slash + 1;
}

// NAME:VALUE of a request, NAME into Name; VALUE or nullptr.
const char* Request(const char* Variable, char* Name, size_t Size)
{
    const char* Text = getenv(Variable);
    const char* Colon = Text == nullptr ? nullptr : strchr(Text, ':');
    // The first colon splits: "frame0002.ply:15" puts frame0002.ply into Name and returns "15", a
    // pointer into the environment. A name that leaves no room for its null counts as no request.
    if (Colon == nullptr || static_cast<size_t>(Colon - Text) >= Size)
        return nullptr;
    memcpy(Name, Text, static_cast<size_t>(Colon - Text));
    Name[Colon - Text] = '\0';
    return Colon + 1;
}

// Only the last path component is compared. A temporary name such as scan.csv.partial-...
// therefore does not match when it is synced; its rename to scan.csv does.
void StopIfAsked(const char* Path)
{
    char Name[PATH_MAX];
    const char* Signal = Request("TALVORN_RECORD_STOP", Name, sizeof Name);
    if (Signal != nullptr && strcmp(BaseName(Path), Name) == 0) {
        // Logged before the raise, as the signal may end the process.
        Log("signal %s", Signal);
        raise(atoi(Signal)); // to this thread: taken before the call returns
    }
}

void PlantIfAsked(const char* Directory)
{
    static bool Planted = false;
    char Name[PATH_MAX], Link[2 * PATH_MAX + 2];
    const char* Target = Request("TALVORN_RECORD_PLANT", Name, sizeof Name);
    if (Planted || Target == nullptr)
        return;
    // Set before the link is tried, so a failed symlink is not tried again in a later directory.
    Planted = true;
    snprintf(Link, sizeof Link, "%s/%s", Directory, Name);
    if (symlink(Target, Link) == 0)
        Log("planted %s", Link);
}

void SwapIfAsked(const char* Path)
{
    static bool Swapped = false;
    char Name[PATH_MAX], Directory[PATH_MAX], Moved[PATH_MAX + 8];
    const char* Target = Request("TALVORN_RECORD_SWAP", Name, sizeof Name);
    if (Swapped || Target == nullptr || strcmp(BaseName(Path), Name) != 0 || BaseName(Path) == Path)
        return;
    Swapped = true;
    snprintf(Directory, sizeof Directory, "%.*s", static_cast<int>(BaseName(Path) - 1 - Path), Path);
    snprintf(Moved, sizeof Moved, "%s.moved", Directory);
    if (Real<int (*)(const char*, const char*)>("rename")(Directory, Moved) == 0 && symlink(Target, Directory) == 0)
        Log("swapped %s", Directory);
}

// Directory/Name as the log shows it: absolute for a name relative to a directory descriptor.
void FullName(int Directory, const char* Name, char* Path, size_t Size)
{
    if (Directory == AT_FDCWD || Name[0] == '/') {
        snprintf(Path, Size, "%s", Name);
        return;
    }
    char Where[PATH_MAX];
    PathOfFd(Directory, Where, sizeof Where);
    snprintf(Path, Size, "%s/%s", Where, Name);
}

int Renamed(int Result, int FromDirectory, const char* From, int ToDirectory, const char* To)
{
    const int Error = errno;
    char FromPath[2 * PATH_MAX], ToPath[2 * PATH_MAX];
    FullName(FromDirectory, From, FromPath, sizeof FromPath);
    FullName(ToDirectory, To, ToPath, sizeof ToPath);
    Log("rename %s %s %s", FromPath, ToPath, Result == 0 ? "done" : strerror(Error));
    if (Result == 0) {
        StopIfAsked(ToPath);
        SwapIfAsked(ToPath);
    }
    errno = Error;
    return Result;
}

} // namespace

extern "C" {

time_t time(time_t* Out)
{
    const char* Fixed = getenv("TALVORN_RECORD_TIME");
    struct timespec Now;
    // Only time() can be fixed; the other clock functions still give the real time.
    clock_gettime(CLOCK_REALTIME, &Now);
    const time_t Value = Fixed != nullptr ? static_cast<time_t>(atoll(Fixed)) : Now.tv_sec;
    if (Out != nullptr)
        *Out = Value;
    return Value;
}

int mkdir(const char* Path, mode_t Mode)
{
    const int Result = Real<int (*)(const char*, mode_t)>("mkdir")(Path, Mode);
    const int Error = errno;
    Log("mkdir %s %s", Path, Result == 0 ? "made" : strerror(Error));
    // The link is planted before mkdir returns, so it is there before the program can create
    // anything in its new directory.
    if (Result == 0)
        PlantIfAsked(Path);
    errno = Error;
    return Result;
}

// Only opens with O_CREAT are logged, in the form "create DIR/NAME excl nofollow made", with the
// error text in place of "made" on failure. Files made through open or fopen do not pass here.
int openat(int Directory, const char* Path, int Flags, ...)
{
    mode_t Mode = 0;
    if (Flags & (O_CREAT | O_TMPFILE)) {
        va_list Arguments;
        va_start(Arguments, Flags);
        Mode = static_cast<mode_t>(va_arg(Arguments, int));
        va_end(Arguments);
    }
    const int Result = Real<int (*)(int, const char*, int, ...)>("openat")(Directory, Path, Flags, Mode);
    const int Error = errno;
    if (Flags & O_CREAT) {
        char Where[PATH_MAX] = ".";
        if (Directory != AT_FDCWD)
            PathOfFd(Directory, Where, sizeof Where);
        Log("create %s/%s%s%s %s", Where, Path, (Flags & O_EXCL) ? " excl" : "", (Flags & O_NOFOLLOW) ? " nofollow" : "",
            Result >= 0 ? "made" : strerror(Error));
    }
    errno = Error;
    return Result;
}

int fsync(int Fd)
{
    char Path[PATH_MAX];
    PathOfFd(Fd, Path, sizeof Path);
    const int Result = Real<int (*)(int)>("fsync")(Fd);
    const int Error = errno;
    Log("fsync %s", Path);
    StopIfAsked(Path);
    errno = Error;
    return Result;
}

int rename(const char* From, const char* To)
{
    return Renamed(Real<int (*)(const char*, const char*)>("rename")(From, To), AT_FDCWD, From, AT_FDCWD, To);
}

int renameat(int FromDirectory, const char* From, int ToDirectory, const char* To)
{
    return Renamed(Real<int (*)(int, const char*, int, const char*)>("renameat")(FromDirectory, From, ToDirectory, To),
                   FromDirectory, From, ToDirectory, To);
}

int renameat2(int FromDirectory, const char* From, int ToDirectory, const char* To, unsigned Flags)
{
    return Renamed(Real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(FromDirectory, From,
                                                                                           ToDirectory, To, Flags),
                   FromDirectory, From, ToDirectory, To);
}

ssize_t write(int Fd, const void* Data, size_t Size)
{
    if (Fd == STDOUT_FILENO) {
        const char* Text = static_cast<const char*>(Data);
        // Log ends the line itself, so one trailing newline is dropped. A write that holds several
        // lines still gives several log lines, and only the first starts with "stdout".
        const size_t Shown = Size > 0 && Text[Size - 1] == '\n' ? Size - 1 : Size;
        Log("stdout %.*s", static_cast<int>(Shown), Text);
    }
    return Real<ssize_t (*)(int, const void*, size_t)>("write")(Fd, Data, Size);
}

// USB control requests, logged as "usb REQUEST VALUE" (hexadecimal) as they are
// sent, and the end of the device handle and of the library.
int libusb_submit_transfer(libusb_transfer* Transfer)
{
    const libusb_control_setup* Setup = libusb_control_transfer_get_setup(Transfer);
    Log("usb %02x %04x", Setup->bRequest, libusb_le16_to_cpu(Setup->wValue));
    static bool First = true;
    if (First) {
        First = false;
        StopIfAsked("usb");
    }
    static bool FirstTilt = true;
    if (FirstTilt && Setup->bRequest == 0x31) {
        FirstTilt = false;
        StopIfAsked("usb-tilt");
    }
    return Real<int (*)(libusb_transfer*)>("libusb_submit_transfer")(Transfer);
}

void libusb_close(libusb_device_handle* Handle)
{
    Log("usb close");
    Real<void (*)(libusb_device_handle*)>("libusb_close")(Handle);
}

void libusb_exit(libusb_context* Context)
{
    Log("usb exit %s", Context != nullptr ? "own context" : "default context");
    Real<void (*)(libusb_context*)>("libusb_exit")(Context);
}

} // extern "C"
