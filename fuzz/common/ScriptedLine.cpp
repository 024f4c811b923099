/*
 * Plays the far end of a serial line on a pseudo-terminal. Writes from the program's own objects
 * go through __wrap_write, which hands the accepted bytes to the one active line. HostWrote
 * ignores other descriptors, RequestEnds finds where a request stops, and Deliver puts the next
 * scripted reply in the slave's input queue before the host's write returns. Replies must
 * therefore be queued before their requests go out, and Reset belongs between runs, because the
 * script and a half-received request otherwise carry over.
 */
#include "ScriptedLine.h"

#include "Require.h"
#include "TestClock.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace
{
// The slave's input queue holds 4095 bytes; what it can read is all it is told.
const int LineCapacity = 4000;
const long long DeliveryBound_ns = 5000000000LL; // real time, only on a stalled kernel
const long DeliveryPoll_ns = 20000;
const unsigned BoardLenIndex = 2;
const unsigned BoardFrameOverhead = 4;

ScriptedLine* Active = nullptr;

// Real time for the rig's own bound: the monotonic clock is the drivers' test clock.
const clockid_t RealTime = CLOCK_BOOTTIME;

// long long: the robot's long is 32 bits.
long long Elapsed_ns(const timespec& Start)
{
    timespec Now;
    clock_gettime(RealTime, &Now);
    // The nanosecond difference may be negative and the sum still holds: from 1.9 s to 2.1 s it is
    // 1000000000 - 800000000 = 200000000.
    return static_cast<long long>(Now.tv_sec - Start.tv_sec) * 1000000000LL + (Now.tv_nsec - Start.tv_nsec);
}

void Pause()
{
    const timespec Step = {0, DeliveryPoll_ns};
    nanosleep(&Step, nullptr);
}
} // namespace

extern "C" ssize_t __real_write(int Fd, const void* Bytes, size_t Count);

// Every write of the binary's own objects comes here first.
extern "C" ssize_t __wrap_write(int Fd, const void* Bytes, size_t Count)
{
    const ssize_t Written = __real_write(Fd, Bytes, Count);
    if (Active != nullptr && Written > 0)
        Active->HostWrote(Fd, Bytes, static_cast<size_t>(Written));
    return Written;
}

ScriptedLine::ScriptedLine(Framing RequestFraming) : RequestFraming(RequestFraming)
{
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    Require(Master >= 0 && grantpt(Master) == 0 && unlockpt(Master) == 0, "pty");
    Require(ptsname_r(Master, Slave, sizeof Slave) == 0, "pty name");
    Keeper = open(Slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios Raw;
    Require(Keeper >= 0 && tcgetattr(Keeper, &Raw) == 0, "pty slave");
    // Without raw mode the line discipline would echo and translate bytes, and replies would not
    // arrive as scripted.
    cfmakeraw(&Raw);
    Require(tcsetattr(Keeper, TCSANOW, &Raw) == 0, "raw pty");
    struct stat Node;
    Require(fstat(Keeper, &Node) == 0, "pty node");
    SlaveDevice = Node.st_rdev;
    TestClock::WatchLine(Keeper);
    Active = this;
}

ScriptedLine::~ScriptedLine()
{
    // Detached before the descriptors close, so that neither a later write nor a clock reading
    // reaches a line that is gone.
    Active = nullptr;
    TestClock::WatchLine(-1);
    close(Keeper);
    close(Master);
}

void ScriptedLine::Reset()
{
    tcflush(Keeper, TCIFLUSH);
    DiscardHostBytes();
    NbReplies = NextReply = Silent = 0;
    RequestBytes = RequestLen = 0;
}

void ScriptedLine::Script(const unsigned char* Reply, size_t Size)
{
    // A reply past the limit is dropped, and its request then counts as unanswered.
    if (NbReplies < MaxReplies)
        Replies[NbReplies++] = {Reply, Size};
}

void ScriptedLine::Deliver(const unsigned char* Bytes, size_t Size)
{
    const int Before = Waiting();
    // A reply that does not fit is cut: with 3990 bytes waiting, one of 64 bytes is sent as 10.
    const size_t Room = Before < LineCapacity ? static_cast<size_t>(LineCapacity - Before) : 0;
    if (Size > Room)
        Size = Room;
    timespec Start;
    clock_gettime(RealTime, &Start);
    size_t Sent = 0;
    while (Sent < Size && Elapsed_ns(Start) < DeliveryBound_ns) {
        const ssize_t Got = __real_write(Master, Bytes + Sent, Size - Sent);
        if (Got > 0)
            Sent += static_cast<size_t>(Got);
        else
            Pause();
    }
    // Bytes the master has accepted may not have reached the slave's queue yet, so the wait is on
    // what the slave can read.
    while (Waiting() < Before + static_cast<int>(Sent) && Elapsed_ns(Start) < DeliveryBound_ns)
        Pause();
    if (Sent < Size || Waiting() < Before + static_cast<int>(Sent))
        fprintf(stderr, "scripted line: reply of %zu bytes not readable in time, the run may differ\n", Size);
}

void ScriptedLine::HostWrote(int Fd, const void* Bytes, size_t Count)
{
    if (!IsSlave(Fd))
        return;
    const unsigned char* Byte = static_cast<const unsigned char*>(Bytes);
    for (size_t i = 0; i < Count; ++i) {
        if (!RequestEnds(Byte[i]))
            continue;
        DiscardHostBytes();
        if (NextReply < NbReplies) {
            Deliver(Replies[NextReply].Bytes, Replies[NextReply].Size);
            ++NextReply;
        } else {
            ++Silent;
        }
    }
}

int ScriptedLine::Waiting() const
{
    int Count = 0;
    return ioctl(Keeper, FIONREAD, &Count) == 0 ? Count : 0;
}

bool ScriptedLine::IsSlave(int Fd) const
{
    struct stat Node;
    // The host opens the line under a descriptor of its own, so the device number is what
    // identifies it.
    return Fd != Master && fstat(Fd, &Node) == 0 && S_ISCHR(Node.st_mode) && Node.st_rdev == SlaveDevice;
}

void ScriptedLine::DiscardHostBytes()
{
    unsigned char Sink[256];
    while (read(Master, Sink, sizeof Sink) > 0) {
    }
}

bool ScriptedLine::RequestEnds(unsigned char Byte)
{
    if (RequestFraming == TextLines)
        return Byte == '\n';
    // The length is known from the third byte on: with LEN 5 the request ends at its ninth byte, 5
    // + 4.
    if (RequestBytes == BoardLenIndex)
        RequestLen = Byte;
    ++RequestBytes;
    if (RequestBytes <= BoardLenIndex || RequestBytes < RequestLen + BoardFrameOverhead)
        return false;
    RequestBytes = 0;
    return true;
}
