/*
 * Runs a serial line through one non-blocking descriptor, with reads that end on data, a time-out,
 * a stop or a line failure. Open must have returned 1 before anything is read or written. Read and
 * ReadChar first take what the line already holds, and only after an empty read do they wait
 * through SerialWait, which is built from StopFlag for that one call. ReadString goes through
 * ReadChar byte by byte and adds the end character and the terminator. For the read calls 0 means
 * a time-out or a stop, and a negative result a failure.
 */
#include "TtyLink.h"

#include "SerialWait.h"

#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace {

const int NoDescriptor = -1;

struct RateEntry
{
    unsigned int Bauds;
    speed_t Constant;
};

// The termios constants need not equal the number of bauds, hence the pairs. A rate that is not
// listed here makes Open return -4.
const RateEntry SupportedRates[] = {
    {110, B110},     {300, B300},     {600, B600},     {1200, B1200},
    {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200},
};

// On false *Constant is left unset, so the caller must not use it.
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

// What the wait after an empty read means: look again, 0 (a time-out, also
// on a stop) or -2 (the line failed or hung up).
enum class AfterWait { LookAgain, TimedOut, LineFailed };

AfterWait AwaitNextByte(SerialWait& Wait, int fd, unsigned long Left_ms)
{
    switch (Wait.AwaitByte(fd, Left_ms)) {
    case SerialWait::Stopped:
        return AfterWait::TimedOut;
    case SerialWait::HungUp:
    case SerialWait::Failed:
        return AfterWait::LineFailed;
    // Any other result leads back to the caller's loop, where TimeIsUp alone decides whether the
    // time is gone.
    default:
        return AfterWait::LookAgain;
    }
}

AfterWait PauseFor(const SerialWait& Wait, unsigned long Left_ms)
{
    return Wait.Pause(Left_ms) == SerialWait::Stopped ? AfterWait::TimedOut : AfterWait::LookAgain;
}

// Call it only after TimeIsUp gave false: Elapsed_ms is then below TimeOut_ms and the subtraction
// cannot wrap.
unsigned long TimeLeft_ms(unsigned int TimeOut_ms, unsigned long Elapsed_ms)
{
    return TimeOut_ms == TtyLink::NoTimeOut_ms ? SerialWait::LongestElapsed_ms : TimeOut_ms - Elapsed_ms;
}

// Whether TimeOut_ms whole milliseconds have passed; Elapsed_ms gets those
// passed so far, or 0 for a read without time-out (the clock is not read then).
bool TimeIsUp(const SerialWait& Wait, unsigned int TimeOut_ms, unsigned long* Elapsed_ms)
{
    *Elapsed_ms = 0;
    if (TimeOut_ms == TtyLink::NoTimeOut_ms)
        return false;
    *Elapsed_ms = Wait.ElapsedTime_ms();
    return *Elapsed_ms >= TimeOut_ms;
}

} // namespace

TtyLink::TtyLink() : fd(NoDescriptor), StopFlag(nullptr) {}

TtyLink::~TtyLink()
{
    Close();
}

// Only the pointer is kept, so the flag must outlive the reads that look at it.
void TtyLink::Set_StopFlag(const volatile sig_atomic_t* Flag)
{
    StopFlag = Flag;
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
    // All flags start from zero, which leaves echo, line editing and character translation off:
    // bytes pass as they are.
    memset(&Settings, 0, sizeof(Settings));

    speed_t Speed;
    if (!LookUpRate(Bauds, &Speed))
        return -4;
    cfsetispeed(&Settings, Speed);
    cfsetospeed(&Settings, Speed);
    Settings.c_cflag |= CLOCAL | CREAD | CS8;
    Settings.c_iflag |= IGNBRK | IGNPAR;
    // With VTIME and VMIN both 0 an empty read returns 0 at once. The read loops rely on this,
    // because they take a negative result for a failed line.
    Settings.c_cc[VTIME] = 0;
    Settings.c_cc[VMIN] = 0;
    tcsetattr(fd, TCSANOW, &Settings);
    return 1;
}

void TtyLink::Close()
{
    if (fd != NoDescriptor) {
        close(fd);
        // Forgetting the number makes a second Close harmless; it could otherwise close a
        // descriptor opened elsewhere since.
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
    // A non-blocking write may accept only part of the bytes. That also gives -1, though the
    // accepted part has gone out.
    return Written == static_cast<ssize_t>(NbBytes) ? 1 : -1;
}

char TtyLink::ReadChar(char* pByte, unsigned int TimeOut_ms)
{
    SerialWait Wait(StopFlag);
    Wait.InitTimer();
    unsigned long Elapsed_ms;
    while (!TimeIsUp(Wait, TimeOut_ms, &Elapsed_ms)) {
        ssize_t Got = read(fd, pByte, 1);
        if (Got < 0)
            return -2;
        if (Got == 1)
            return 1;
        AfterWait Next = AwaitNextByte(Wait, fd, TimeLeft_ms(TimeOut_ms, Elapsed_ms));
        if (Next == AfterWait::TimedOut)
            return 0;
        if (Next == AfterWait::LineFailed)
            return -2;
    }
    return 0;
}

// The final character is kept and counted: "OK" and a newline as FinalChar give 3, with the
// terminator in String[3]. String therefore needs room for MaxNbBytes + 1 characters. If
// MaxNbBytes characters come without FinalChar, the result is -3 and no terminator is written.
int TtyLink::ReadString(char* String, char FinalChar, unsigned int MaxNbBytes, unsigned int TimeOut_ms)
{
    if (TimeOut_ms == NoTimeOut_ms)
        return ReadStringNoTimeOut(String, FinalChar, MaxNbBytes);

    SerialWait Wait(StopFlag);
    Wait.InitTimer();
    unsigned int Count = 0;
    while (Count < MaxNbBytes) {
        unsigned long Elapsed_ms = Wait.ElapsedTime_ms();
        bool TimeWasLeft = Elapsed_ms < TimeOut_ms;
        if (TimeWasLeft) {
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
        // The deadline is passed only once more than TimeOut_ms whole
        // milliseconds have gone; until then the line is left alone.
        bool Exceeded = Wait.ElapsedTime_ms() > TimeOut_ms;
        // With a time-out of 100, no read is made at 100 ms elapsed; the short pause keeps the
        // loop from spinning until 101, when 0 is returned. The stop is also checked after each
        // byte, so a steady stream cannot hold it off.
        if (Exceeded || Wait.StopAsked() || (!TimeWasLeft && Wait.Pause(1) == SerialWait::Stopped)) {
            String[Count] = 0;
            return 0;
        }
    }
    return -3;
}

// Gathers a block of exactly MaxNbBytes over as many reads as it takes: for 10 bytes arriving as 4
// and 6, Count goes to 4, then 10, and the result is 1. After 0 or -2 the bytes already read are
// in Buffer, but their number is not reported.
int TtyLink::Read(void* Buffer, unsigned int MaxNbBytes, unsigned int TimeOut_ms)
{
    unsigned char* Bytes = static_cast<unsigned char*>(Buffer);
    SerialWait Wait(StopFlag);
    Wait.InitTimer();
    unsigned int Count = 0;
    unsigned long Elapsed_ms;
    while (!TimeIsUp(Wait, TimeOut_ms, &Elapsed_ms)) {
        ssize_t Got = read(fd, Bytes + Count, MaxNbBytes - Count);
        if (Got < 0)
            return -2;
        if (Got > 0) {
            Count += static_cast<unsigned int>(Got);
            if (Count == MaxNbBytes)
                return 1;
            continue;
        }
        // Only bytes complete the block, so a block of none waits out its time-out.
        unsigned long Left_ms = TimeLeft_ms(TimeOut_ms, Elapsed_ms);
        AfterWait Next = Count == MaxNbBytes ? PauseFor(Wait, Left_ms) : AwaitNextByte(Wait, fd, Left_ms);
        if (Next == AfterWait::TimedOut)
            return 0;
        if (Next == AfterWait::LineFailed)
            return -2;
    }
    return 0;
}

// Same buffer rule and results as the timed read, but the stop is noticed inside ReadChar, and
// only once the line has run empty.
int TtyLink::ReadStringNoTimeOut(char* String, char FinalChar, unsigned int MaxNbBytes)
{
    unsigned int Count = 0;
    while (Count < MaxNbBytes) {
        char Result = ReadChar(&String[Count], NoTimeOut_ms);
        if (Result < 0)
            return Result;
        if (Result == 0) { // only a stop ends this wait
            String[Count] = 0;
            return 0;
        }
        Count++;
        if (String[Count - 1] == FinalChar) {
            String[Count] = 0;
            return Count;
        }
    }
    return -3;
}
