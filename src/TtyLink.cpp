/*
 * Serial port link with timed reads and writes on a descriptor that does not block. The read
 * methods poll the port and ask a TimeOut stopwatch after each try whether to go on, so a wait
 * keeps the processor busy. Open must succeed before data can pass; the descriptor belongs to the
 * object and is closed by Close, by the next Open or by the destructor.
 */
#include "TtyLink.h"

#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace {

const int NoDescriptor = -1;
const long long MicrosecondsPerMillisecond = 1000;
const long long MillisecondsPerSecond = 1000;
// What a span reads as when it is negative or too long for the result.
const unsigned long LongestElapsed_ms = ULONG_MAX;

// termios takes its own constants for the speeds, which need not equal the number of bauds.
struct RateEntry
{
    unsigned int Bauds;
    speed_t Constant;
};

const RateEntry SupportedRates[] = {
    {110, B110},     {300, B300},     {600, B600},     {1200, B1200},
    {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200},
};

// For a rate not in the table, Constant is left unset and must not be used.
bool LookUpRate(unsigned int Bauds, speed_t* Constant)
{
    for (const RateEntry& Entry : SupportedRates) {
        if (Entry.Bauds == Bauds) {
            *Constant = Entry.Constant;
            return true;
        }
    }
    return false;
}

bool TimeRemains(TimeOut& Timer, unsigned int TimeOut_ms)
{
    // The time is up as soon as the elapsed time equals the limit. NoTimeOut_ms skips the clock
    // altogether.
    return TimeOut_ms == TtyLink::NoTimeOut_ms || Timer.ElapsedTime_ms() < TimeOut_ms;
}

// Whole milliseconds from Start to Now, truncated. A clock step can make the
// span negative or longer than an unsigned long holds (32 bits on the robot):
// either reads as the longest wait, so a timed read gives up.
unsigned long MillisecondsBetween(const timeval& Start, const timeval& Now)
{
    long long Seconds, Microseconds, Milliseconds;
    if (__builtin_sub_overflow(Now.tv_sec, Start.tv_sec, &Seconds) ||
        __builtin_sub_overflow(Now.tv_usec, Start.tv_usec, &Microseconds))
        return LongestElapsed_ms;
    // Rounded down, as borrowing a second from the seconds would give.
    long long WholeMilliseconds = Microseconds / MicrosecondsPerMillisecond;
    // Division truncates towards zero, so a negative remainder needs one less: -1500 us gives -1,
    // then -2. With 1 second that makes 998 ms, the whole part of 998.5.
    if (Microseconds % MicrosecondsPerMillisecond < 0)
        WholeMilliseconds--;
    unsigned long Elapsed;
    // The sum is checked against an unsigned result, so a negative span counts as an overflow as
    // well.
    if (__builtin_mul_overflow(Seconds, MillisecondsPerSecond, &Milliseconds) ||
        __builtin_add_overflow(Milliseconds, WholeMilliseconds, &Elapsed))
        return LongestElapsed_ms;
    return Elapsed;
}

} // namespace

TimeOut::TimeOut() : PreviousTime{0, 0} {}

// Must be called before ElapsedTime_ms means anything: until then the start is zero, the beginning
// of the system's time count.
void TimeOut::InitTimer()
{
    gettimeofday(&PreviousTime, nullptr);
}

unsigned long TimeOut::ElapsedTime_ms()
{
    timeval Now;
    gettimeofday(&Now, nullptr);
    return MillisecondsBetween(PreviousTime, Now);
}

TtyLink::TtyLink() : fd(NoDescriptor) {}

TtyLink::~TtyLink()
{
    Close();
}

char TtyLink::Open(const char* Device, unsigned int Bauds)
{
    Close(); // a second Open must not leak the first descriptor
    fd = open(Device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd == NoDescriptor)
        return -2;
    fcntl(fd, F_SETFL, O_NONBLOCK);

    termios Settings;
    tcgetattr(fd, &Settings);
    // Clears the flags just read, so the port works raw whatever its earlier settings: no echo,
    // line editing or translation.
    memset(&Settings, 0, sizeof(Settings));

    speed_t Speed;
    if (!LookUpRate(Bauds, &Speed))
        return -4;
    cfsetispeed(&Settings, Speed);
    cfsetospeed(&Settings, Speed);
    Settings.c_cflag |= CLOCAL | CREAD | CS8;
    Settings.c_iflag |= IGNBRK | IGNPAR;
    // With both at 0 an idle port makes read return 0 at once. The read loops depend on this: they
    // take 0 as nothing yet and a negative result as an error.
    Settings.c_cc[VTIME] = 0;
    Settings.c_cc[VMIN] = 0;
    tcsetattr(fd, TCSANOW, &Settings);
    return 1;
}

void TtyLink::Close()
{
    if (fd != NoDescriptor) {
        close(fd);
        fd = NoDescriptor;
    }
}

char TtyLink::WriteChar(char Byte)
{
    return Write(&Byte, 1);
}

char TtyLink::WriteString(const char* String)
{
    return Write(String, strlen(String));
}

char TtyLink::Write(const void* Buffer, unsigned int NbBytes)
{
    ssize_t Written = write(fd, Buffer, NbBytes);
    // A partial write is a failure too, although some bytes may already be on their way.
    return Written == static_cast<ssize_t>(NbBytes) ? 1 : -1;
}

// Returns 1 with a byte, 0 on a time-out and -2 on a read error. With NoTimeOut_ms only a byte or
// an error ends the wait.
char TtyLink::ReadChar(char* pByte, unsigned int TimeOut_ms)
{
    TimeOut Timer;
    Timer.InitTimer();
    while (TimeRemains(Timer, TimeOut_ms)) {
        ssize_t Got = read(fd, pByte, 1);
        if (Got < 0)
            return -2;
        if (Got == 1)
            return 1;
    }
    return 0;
}

// Returns the length including FinalChar, 0 on a time-out, -3 when MaxNbBytes arrive without
// FinalChar, or ReadChar's error. String needs MaxNbBytes + 1 characters: with a limit of 4, "abc"
// and a final LF put the terminator at String[4]. It is not terminated on -3 or on an error.
int TtyLink::ReadString(char* String, char FinalChar, unsigned int MaxNbBytes, unsigned int TimeOut_ms)
{
    if (TimeOut_ms == NoTimeOut_ms)
        return ReadStringNoTimeOut(String, FinalChar, MaxNbBytes);

    TimeOut Timer;
    Timer.InitTimer();
    unsigned int Count = 0;
    while (Count < MaxNbBytes) {
        // One timer covers the whole string, so each byte gets only what is left: 120 ms into a
        // limit of 500, ReadChar may wait 380.
        unsigned long Elapsed_ms = Timer.ElapsedTime_ms();
        if (Elapsed_ms < TimeOut_ms) {
            // Never NoTimeOut_ms here: some time is left.
            char Result = ReadChar(&String[Count], TimeOut_ms - static_cast<unsigned int>(Elapsed_ms));
            if (Result < 0)
                return Result;
            if (Result == 1) {
                Count++;
                if (String[Count - 1] == FinalChar) {
                    String[Count] = 0;
                    return Count;
                }
            }
        }
        if (Timer.ElapsedTime_ms() > TimeOut_ms) {
            String[Count] = 0;
            return 0;
        }
    }
    return -3;
}

// Returns 1 only when the full block has arrived. On 0 or -2 the buffer may hold a first part,
// whose size is not reported.
int TtyLink::Read(void* Buffer, unsigned int MaxNbBytes, unsigned int TimeOut_ms)
{
    unsigned char* Bytes = static_cast<unsigned char*>(Buffer);
    TimeOut Timer;
    Timer.InitTimer();
    unsigned int Count = 0;
    while (TimeRemains(Timer, TimeOut_ms)) {
        // Asks only for the missing bytes and puts them after those already read, so a block may
        // arrive in pieces.
        ssize_t Got = read(fd, Bytes + Count, MaxNbBytes - Count);
        if (Got < 0)
            return -2;
        // Only bytes complete the block, so a block of none waits out its time-out.
        if (Got == 0)
            continue;
        Count += static_cast<unsigned int>(Got);
        if (Count == MaxNbBytes)
            return 1;
    }
    return 0;
}

int TtyLink::ReadStringNoTimeOut(char* String, char FinalChar, unsigned int MaxNbBytes)
{
    unsigned int Count = 0;
    while (Count < MaxNbBytes) {
        char Result = ReadChar(&String[Count], NoTimeOut_ms);
        // Without a time-out ReadChar does not return 0, so a result that is not negative means
        // one byte was stored.
        if (Result < 0)
            return Result;
        Count++;
        if (String[Count - 1] == FinalChar) {
            String[Count] = 0;
            return Count;
        }
    }
    return -3;
}
