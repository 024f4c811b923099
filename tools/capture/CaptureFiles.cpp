/*
 * Loads a raw depth map or a coloured point cloud into the object's fixed buffers, accepting a
 * file only when its length is exactly what its header implies. Each reader zeroes its own count
 * or dimensions, opens the file, checks the length, reads and checks the header, then reads the
 * data. The count or dimensions are filled in last, so they stay zero after a failure even if the
 * buffers were partly overwritten. Failures pass through Unreadable, which keeps an errno, or
 * Refuse, which keeps a text.
 */
#include "CaptureFiles.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const char DepthMagic[8] = {'D', 'E', 'P', 'T', 'H', 'R', 'A', 'W'};
const char CloudMagic[8] = {'C', 'L', 'O', 'U', 'D', '3', 'D', '_'};
const uint64_t DepthHeaderSize = 16;
const uint64_t CloudHeaderSize = 12;
const uint64_t CloudPointSize = sizeof(XnPoint3D) + sizeof(XnRGB24Pixel);

// A descriptor opened without waiting (a FIFO nobody writes to, a device) and
// read through stdio only when it is a regular file.
FILE* Open_Regular(const char* Path, bool* Regular)
{
    *Regular = false;
    // Without O_NONBLOCK, opening a FIFO for reading waits until a writer comes. O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const int Fd = open(Path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (Fd < 0)
        return nullptr;
    struct stat Info;
    const int Flags = fcntl(Fd, F_GETFL);
    if (fstat(Fd, &Info) == 0 && S_ISREG(Info.st_mode) && Flags != -1 && fcntl(Fd, F_SETFL, Flags & ~O_NONBLOCK) == 0)
        *Regular = true;
    // The stream takes over the descriptor, so it is closed by hand only when fdopen fails.
    // Anything but a regular file gets a stream too, but its Length of -2 turns it away before a
    // read.
    FILE* Stream = fdopen(Fd, "rb");
    if (Stream == nullptr)
        close(Fd);
    return Stream;
}

// One open file, closed on every path out of the reader.
class InputFile
{
public:
    explicit InputFile(const char* Path) : Stream(Open_Regular(Path, &Regular)) {}
    ~InputFile()
    {
        if (Stream != nullptr)
            fclose(Stream);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool IsOpen() const { return Stream != nullptr; }
    // Length of a regular file; -1 when fstat fails (errno set), -2 for anything but a regular file.
    long long Length()
    {
        struct stat Info;
        if (!Regular)
            return -2;
        if (fstat(fileno(Stream), &Info) != 0)
            return -1;
        return static_cast<long long>(Info.st_size);
    }
    // fread returns 0 for a size of 0, so a cloud without points needs the shortcut to count as
    // read.
    bool Read(void* Data, size_t Size) { return Size == 0 || fread(Data, Size, 1, Stream) == 1; }

private:
    // Stays above Stream, whose initialiser writes it through a pointer.
    bool Regular;
    FILE* Stream;
};

}

CaptureFiles::CaptureFiles() : NbPoints(0), DepthWidth(0), DepthHeight(0), LastError(0)
{
    Reason[0] = '\0';
}

// A short read with no errno is a file that changed under us.
char CaptureFiles::Unreadable()
{
    LastError = errno != 0 ? errno : EIO;
    return Cannot_Read;
}

char CaptureFiles::Refuse(const char* Format, ...)
{
    va_list Arguments;
    va_start(Arguments, Format);
    // A text longer than the buffer is cut, still with its terminating zero.
    vsnprintf(Reason, sizeof Reason, Format, Arguments);
    va_end(Arguments);
    return Not_Its_Format;
}

// Length as InputFile::Length gives it: a regular file holding at least its header.
char CaptureFiles::CheckLength(long long Length, uint64_t HeaderSize, const char* Header)
{
    if (Length == -2)
        return Refuse("not a regular file");
    if (Length < 0)
        return Unreadable();
    if (static_cast<uint64_t>(Length) < HeaderSize)
        return Refuse("%lld bytes, shorter than %s", Length, Header);
    return Done;
}

char CaptureFiles::ReadCloud(const char* Path)
{
    NbPoints = 0;
    // A short read at end of file sets no errno, so a stale value would be reported instead of
    // EIO.
    errno = 0;
    InputFile File(Path);
    if (!File.IsOpen())
        return Unreadable();
    const long long Length = File.Length();
    const char Sized = CheckLength(Length, CloudHeaderSize, "a point cloud header");
    if (Sized != Done)
        return Sized;
    char Magic[sizeof CloudMagic];
    int32_t Count = 0;
    if (!File.Read(Magic, sizeof Magic) || !File.Read(&Count, sizeof Count))
        return Unreadable();
    if (memcmp(Magic, CloudMagic, sizeof Magic) != 0)
        return Refuse("not a point cloud file (no CLOUD3D_ magic)");
    if (Count < 0 || Count > Capacity)
        return Refuse("point count %d outside 0 to %d", static_cast<int>(Count), Capacity);
    // All points come first, then all colours, 12 and 3 bytes each: 2 points take 12 + 2 * 15 = 42
    // bytes.
    const uint64_t Expected = CloudHeaderSize + CloudPointSize * static_cast<uint64_t>(Count);
    if (static_cast<uint64_t>(Length) != Expected)
        return Refuse("%lld bytes, but %d points take %llu", Length, static_cast<int>(Count),
                      static_cast<unsigned long long>(Expected));
    const size_t N = static_cast<size_t>(Count);
    if (!File.Read(Points, N * sizeof(XnPoint3D)) || !File.Read(Colours, N * sizeof(XnRGB24Pixel)))
        return Unreadable();
    NbPoints = Count;
    return Done;
}

char CaptureFiles::ReadDepth(const char* Path)
{
    DepthWidth = 0;
    DepthHeight = 0;
    errno = 0;
    InputFile File(Path);
    if (!File.IsOpen())
        return Unreadable();
    const long long Length = File.Length();
    const char Sized = CheckLength(Length, DepthHeaderSize, "a depth file header");
    if (Sized != Done)
        return Sized;
    char Magic[sizeof DepthMagic];
    uint32_t Width = 0, Height = 0;
    if (!File.Read(Magic, sizeof Magic) || !File.Read(&Width, sizeof Width) || !File.Read(&Height, sizeof Height))
        return Unreadable();
    if (memcmp(Magic, DepthMagic, sizeof Magic) != 0)
        return Refuse("not a raw depth file (no DEPTHRAW magic)");
    // Multiplied in 64 bits: 65536 x 65536 would wrap to 0 in 32. The capacity check then keeps
    // the read inside Depth.
    const uint64_t Pixels = static_cast<uint64_t>(Width) * Height;
    if (Pixels == 0 || Pixels > static_cast<uint64_t>(Capacity))
        return Refuse("depth map of %u x %u pixels, not 1 to %d pixels", Width, Height, Capacity);
    const uint64_t Expected = DepthHeaderSize + Pixels * sizeof(XnDepthPixel);
    if (static_cast<uint64_t>(Length) != Expected)
        return Refuse("%lld bytes, but a %u x %u map takes %llu", Length, Width, Height,
                      static_cast<unsigned long long>(Expected));
    if (!File.Read(Depth, static_cast<size_t>(Pixels) * sizeof(XnDepthPixel)))
        return Unreadable();
    DepthWidth = Width;
    DepthHeight = Height;
    return Done;
}
