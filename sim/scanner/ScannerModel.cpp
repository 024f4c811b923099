/*
 * Plays a range finder on a pseudo-terminal. A worker thread collects bytes from the pty master,
 * cuts them into lines at LF and answers each with an echo, a status and, for an accepted GD
 * request, a time stamp and checksummed data lines computed from a fixed room. The fault set is
 * copied once per line, so one reply never mixes two sets. One mutex guards the faults, the
 * received lines and the count of handled lines, which other threads use to follow progress. The
 * worker starts last in Start and is joined first in Stop, because it uses the descriptors without
 * a lock.
 */
#include "ScannerModel.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace
{
// Added to each six-bit number, which gives the characters '0' (0x30) to 'o' (0x6F).
const char CharOffset = 0x30;
const int CharBits = 64;
const int ValueChars = 3;
// Four characters of six bits hold 24 bits, exactly the range left by TimeStampModulo.
const int TimeStampChars = 4;
const int OverlongLineChars = 66;
const size_t LongestCommand = 256; // longer garbage is dropped, not stored
const int PollSlice_ms = 100;

// The last character is the CheckSum of the others: '0' + '0' is 0x60, the low six bits are 0x20,
// and adding 0x30 gives 'P'.
const std::string StatusOk = "00P";
const std::string LaserAlreadyOn = "02R";
const std::string UnknownCommand = "0Ee"; // also the answer to SCIP2.0: it is already active

// GD request refusals (status without its checksum character).
const std::string BadStart = "01";
const std::string BadEnd = "02";
const std::string BadCluster = "03";
const std::string EndBeyondLastStep = "04";
const std::string EndBeforeStart = "05";
const std::string LaserIsOff = "10";

// The room around the scanner, in metres, scanner at the origin looking along +x.
const double WallXMin = -1.2, WallXMax = 3.4;
const double WallYMin = -1.5, WallYMax = 2.1;
const double PillarX = 1.6, PillarY = -0.4, PillarRadius = 0.2;

// Distance along the ray to a wall at Limit. A ray almost parallel to the wall gives infinity, so
// the other wall wins in WallDistance.
double Ray(double Limit, double Direction)
{
    if (Direction > 1e-12 || Direction < -1e-12)
        return Limit / Direction;
    return INFINITY;
}

// The wall is picked by the sign of the direction, so both quotients are positive. As the scanner
// stands inside the room, the nearer hit is where the ray meets the wall.
double WallDistance(double Dx, double Dy)
{
    const double Tx = Ray(Dx > 0 ? WallXMax : WallXMin, Dx);
    const double Ty = Ray(Dy > 0 ? WallYMax : WallYMin, Dy);
    return std::min(Tx, Ty);
}

// Nearest positive hit of the ray with the pillar, or infinity.
double PillarDistance(double Dx, double Dy)
{
    // Projection of the pillar's centre on the ray; this holds only for a direction of length 1,
    // as cosine and sine give.
    const double Along = PillarX * Dx + PillarY * Dy;
    // Negative when the ray misses. Straight ahead (1, 0) it is 1.6 * 1.6 - 2.68 = -0.12, so that
    // ray goes on to the wall at 3.4 m.
    const double Disc = Along * Along - (PillarX * PillarX + PillarY * PillarY - PillarRadius * PillarRadius);
    if (Disc < 0)
        return INFINITY;
    // The smaller root is the near side of the pillar; it is negative when the pillar lies behind
    // the ray.
    const double Hit = Along - std::sqrt(Disc);
    return Hit > 0 ? Hit : INFINITY;
}

// Signs and blanks are refused too, so a field that passes cannot turn negative in atoi.
bool AllDigits(const std::string& Text)
{
    return !Text.empty() && std::all_of(Text.begin(), Text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string WithCheckSum(const std::string& Status)
{
    return Status + ScannerModel::CheckSum(Status);
}

std::string Line(const std::string& Text)
{
    return Text + "\n";
}

std::string Lowered(std::string Text)
{
    for (char& c : Text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Text;
}

// Moves to the next character and wraps from 'o' to '0', so the result differs from the right one
// yet stays within the checksum alphabet.
char WrongCheckSum(char Right)
{
    return Right == 'o' ? '0' : static_cast<char>(Right + 1);
}

// The GD request as the host sends it: "GD" SSSS EEEE CC.
struct ScanRequest
{
    int Start = 0;
    int End = 0;
    int Cluster = 1;
    int ValuesPerStep = 1; // 2 for FF, 3 for DF
};

const size_t GdLength = 12;

// "GD0000076810" gives Start 0, End 768 and Cluster 10. FF and DF leave Cluster at 1, and a
// cluster of 00 is raised to 1 because ScanData divides by it.
ScanRequest ParseRequest(const std::string& Command)
{
    ScanRequest R;
    R.Start = std::atoi(Command.substr(2, 4).c_str());
    R.End = std::atoi(Command.substr(6, 4).c_str());
    const std::string Form = Command.substr(10, 2);
    if (Form == "FF")
        R.ValuesPerStep = 2;
    else if (Form == "DF")
        R.ValuesPerStep = 3;
    else
        R.Cluster = std::max(1, std::atoi(Form.c_str()));
    return R;
}
} // namespace

ScannerModel::ScannerModel(const ScannerFaults& Faults) : Current(Faults) {}

ScannerModel::~ScannerModel()
{
    Stop();
}

// After a failure part of the way through, descriptors may stay open until Stop, which the
// destructor calls.
bool ScannerModel::Start(const std::string& LinkPath)
{
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0)
        return false;
    char Name[PATH_MAX];
    if (ptsname_r(Master, Name, sizeof Name) != 0)
        return false;
    Slave = Name;
    // Raw before the host opens: a cooked slave would echo and alter early bytes.
    SlaveKeeper = open(Name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios Raw;
    if (SlaveKeeper < 0 || tcgetattr(SlaveKeeper, &Raw) != 0)
        return false;
    cfmakeraw(&Raw);
    if (tcsetattr(SlaveKeeper, TCSANOW, &Raw) != 0)
        return false;
    // Without this a write to a host that does not read would block, and WriteAll could not notice
    // a stop.
    fcntl(Master, F_SETFL, fcntl(Master, F_GETFL) | O_NONBLOCK);
    if (pipe2(StopPipe, O_CLOEXEC) != 0)
        return false;
    // The link is made under a temporary name in the same directory and then renamed, because
    // symlink refuses an existing name while rename replaces it in one step.
    const std::string Temporary = LinkPath + ".tmp." + std::to_string(getpid());
    unlink(Temporary.c_str());
    if (symlink(Name, Temporary.c_str()) != 0)
        return false;
    if (rename(Temporary.c_str(), LinkPath.c_str()) != 0) {
        unlink(Temporary.c_str());
        return false;
    }
    Link = LinkPath;
    // Set before the thread exists, since the worker reads it without the lock.
    Began = std::chrono::steady_clock::now();
    Worker = std::thread(&ScannerModel::Run, this);
    return true;
}

// Can be called again: by then the thread is not joinable, the descriptors are -1 and Link is
// empty.
void ScannerModel::Stop()
{
    if (Worker.joinable()) {
        // The byte is never read, so the pipe stays readable: WriteAll may give up on it first and
        // Run still sees it afterwards.
        const char Wake = 1;
        (void)!write(StopPipe[1], &Wake, 1);
        Worker.join();
    }
    for (int* Fd : {&Master, &SlaveKeeper, &StopPipe[0], &StopPipe[1]}) {
        if (*Fd >= 0)
            close(*Fd);
        *Fd = -1;
    }
    if (!Link.empty()) {
        // Only our own link: a stale one may point at another process's pty.
        char Target[PATH_MAX];
        // readlink adds no terminating zero, so the comparison uses the returned length.
        const ssize_t N = readlink(Link.c_str(), Target, sizeof Target - 1);
        if (N > 0 && std::string(Target, N) == Slave)
            unlink(Link.c_str());
        Link.clear();
    }
}

// Takes effect with the next line handled; a reply already being written keeps its own copy.
void ScannerModel::SetFaults(const ScannerFaults& Faults)
{
    std::lock_guard<std::mutex> Guard(Lock);
    Current = Faults;
}

ScannerFaults ScannerModel::Faults() const
{
    std::lock_guard<std::mutex> Guard(Lock);
    return Current;
}

std::vector<std::string> ScannerModel::Received() const
{
    std::lock_guard<std::mutex> Guard(Lock);
    return Lines;
}

namespace
{
// The condition is tested before the deadline, so a time-out of 0 still checks once.
template <class Condition> bool PollUntil(int TimeOut_ms, Condition Done)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOut_ms);
    for (;;) {
        if (Done())
            return true;
        if (std::chrono::steady_clock::now() >= Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
} // namespace

bool ScannerModel::WaitForReceived(size_t Count, int TimeOut_ms) const
{
    return PollUntil(TimeOut_ms, [&] {
        std::lock_guard<std::mutex> Guard(Lock);
        return Lines.size() >= Count;
    });
}

// True at once when nothing has arrived yet, so wait with WaitForReceived first when a command has
// just been sent.
bool ScannerModel::WaitUntilIdle(int TimeOut_ms) const
{
    return PollUntil(TimeOut_ms, [&] {
        std::lock_guard<std::mutex> Guard(Lock);
        return Handled == Lines.size();
    });
}

// Zero stands for no measurement. Step 384 looks along +x and gives 3400; higher steps turn
// towards +y, each by 360/1024 degrees.
int ScannerModel::Distance_mm(int Step)
{
    if (Step < FirstMeasuredStep || Step > LastMeasuredStep)
        return 0;
    const double Angle = (Step - FrontStep) * 2.0 * M_PI / StepsPerTurn;
    const double Dx = std::cos(Angle), Dy = std::sin(Angle);
    return static_cast<int>(std::lround(1000.0 * std::min(WallDistance(Dx, Dy), PillarDistance(Dx, Dy))));
}

// Falls with distance: 3400 mm gives 10000000 / 3900 = 2564. It cannot pass 20000, so it fits in
// three characters.
int ScannerModel::Intensity(int Step)
{
    const int D = Distance_mm(Step);
    return D == 0 ? 0 : 10000000 / (D + 500);
}

int ScannerModel::Agc(int Step)
{
    const int D = Distance_mm(Step);
    return D == 0 ? 0 : 512 + D / 8;
}

// Steps without a measurement are skipped rather than taken as nearest: 40 to 47 yields the
// minimum of 44 to 47. The result is 0 only if no step measured anything.
int ScannerModel::ClusterDistance(int First, int Last)
{
    int Nearest = 0;
    for (int Step = First; Step <= Last; ++Step) {
        const int D = Distance_mm(Step);
        if (D > 0 && (Nearest == 0 || D < Nearest))
            Nearest = D;
    }
    return Nearest;
}

char ScannerModel::CheckSum(const std::string& Characters)
{
    int Sum = 0;
    for (char c : Characters)
        Sum += c;
    return static_cast<char>((Sum & 0x3F) + CharOffset);
}

// Writes base-64 digits, most significant first: 3400 is 53 * 64 + 8 and becomes "0e8". Value must
// not be negative, and digits beyond NbChars are lost.
std::string ScannerModel::Encode(int Value, int NbChars)
{
    std::string Text(NbChars, '0');
    for (int i = NbChars - 1; i >= 0; --i) {
        Text[i] = static_cast<char>(CharOffset + Value % CharBits);
        Value /= CharBits;
    }
    return Text;
}

void ScannerModel::Run()
{
    pollfd Fds[2] = {{Master, POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
    // Keeps an unfinished line between reads, as a command may arrive in pieces.
    std::string Pending;
    char Bytes[256];
    for (;;) {
        if (poll(Fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (Fds[1].revents != 0)
            return;
        if ((Fds[0].revents & POLLIN) == 0) {
            // An error or hang-up flag makes poll return at once; the pause keeps this loop from
            // spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(PollSlice_ms / 10));
            continue;
        }
        const ssize_t N = read(Master, Bytes, sizeof Bytes);
        for (ssize_t i = 0; i < N; ++i) {
            Pending += Bytes[i];
            if (Bytes[i] == '\n') {
                HandleLine(Pending);
                Pending.clear();
            } else if (Pending.size() > LongestCommand) {
                Pending.clear();
            }
        }
    }
}

void ScannerModel::HandleLine(const std::string& Received)
{
    ScannerFaults F;
    {
        std::lock_guard<std::mutex> Guard(Lock);
        Lines.push_back(Received);
        F = Current;
    }
    // The lock is not held here, so other threads can read lines or change faults during a long
    // reply.
    if (!F.Silence)
        WriteAll(Reply(Received.substr(0, Received.size() - 1), F));
    std::lock_guard<std::mutex> Guard(Lock);
    // Counted after the write, also for a silent scanner, or WaitUntilIdle would never succeed.
    ++Handled;
}

std::string ScannerModel::Reply(const std::string& Command, const ScannerFaults& F)
{
    std::string Out = Line(F.WrongEcho ? Lowered(Command) : Command);
    if (Command == "SCIP2.0") {
        Out += Line(F.SwitchStatus.empty() ? UnknownCommand : F.SwitchStatus);
    } else if (Command == "BM") {
        std::string Status = F.LaserOnStatus.empty() ? (LaserOn ? LaserAlreadyOn : StatusOk) : F.LaserOnStatus;
        // A forced status counts as well: "00P" switches the laser on, while a refusal leaves it
        // as it was.
        LaserOn = LaserOn || Status == StatusOk || Status == LaserAlreadyOn;
        Out += Line(Status);
    } else if (Command == "QT") {
        const std::string Status = F.LaserOffStatus.empty() ? StatusOk : F.LaserOffStatus;
        if (Status == StatusOk)
            LaserOn = false;
        Out += Line(Status);
    } else if (Command.compare(0, 2, "GD") == 0) {
        Out += ScanReply(Command, F);
    } else {
        Out += Line(UnknownCommand);
    }
    if (!F.NoClosingLine)
        Out += "\n";
    return Out;
}

// The first failed check decides the status. A wrong total length is reported as a bad start, and
// testing it first keeps the substr calls within the text.
std::string ScannerModel::RequestStatus(const std::string& Command) const
{
    if (Command.size() != GdLength || !AllDigits(Command.substr(2, 4)))
        return WithCheckSum(BadStart);
    if (!AllDigits(Command.substr(6, 4)))
        return WithCheckSum(BadEnd);
    const std::string Form = Command.substr(10, 2);
    if (!AllDigits(Form) && Form != "FF" && Form != "DF")
        return WithCheckSum(BadCluster);
    const ScanRequest R = ParseRequest(Command);
    // Together with the next check this also bounds Start, so Start needs no test of its own.
    if (R.End > LastStep)
        return WithCheckSum(EndBeyondLastStep);
    if (R.End < R.Start)
        return WithCheckSum(EndBeforeStart);
    if (!LaserOn)
        return WithCheckSum(LaserIsOff);
    return StatusOk;
}

std::string ScannerModel::ScanReply(const std::string& Command, const ScannerFaults& F)
{
    // A forced status replaces all checks of RequestStatus, including the one for the laser.
    const std::string Status = F.ScanStatus.empty() ? RequestStatus(Command) : F.ScanStatus;
    if (Status != StatusOk)
        return Line(Status);
    return Line(Status) + TimeStampLine(F) + ScanData(Command, F);
}

std::string ScannerModel::TimeStampLine(const ScannerFaults& F) const
{
    if (F.EmptyTimeStamp)
        return "\n";
    const auto Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Began);
    // The stamp wraps after 16777216 ms, about 4.7 hours.
    const std::string Stamp = Encode(static_cast<int>(Elapsed.count() % TimeStampModulo), TimeStampChars);
    const char Sum = CheckSum(Stamp);
    return Line(Stamp + (F.BadTimeStampChecksum ? WrongCheckSum(Sum) : Sum));
}

// The values in stream order, cut into checksummed data lines.
std::string ScannerModel::ScanData(const std::string& Command, const ScannerFaults& F)
{
    const ScanRequest R = ParseRequest(Command);
    std::string Stream;
    if (R.ValuesPerStep == 1) {
        // Rounds up so that a partial last cluster counts: 0 to 768 by 10 gives 778 / 10 = 77
        // groups, the last covering 760 to 768.
        const int Groups = (R.End - R.Start + R.Cluster) / R.Cluster + F.ExtraValues;
        for (int g = 0; g < Groups; ++g) {
            const int First = R.Start + g * R.Cluster;
            const int Last = First + R.Cluster - 1;
            // The last requested cluster is clipped at End; extra ones start beyond End and keep
            // their full width.
            Stream += Encode(ClusterDistance(First, First > R.End ? Last : std::min(Last, R.End)), ValueChars);
        }
    } else {
        for (int Step = R.Start; Step <= R.End + F.ExtraValues; ++Step) {
            Stream += Encode(Distance_mm(Step), ValueChars) + Encode(Intensity(Step), ValueChars);
            if (R.ValuesPerStep == 3)
                Stream += Encode(Agc(Step), ValueChars);
        }
    }
    // Lines are cut without regard to values, so a three-character value may continue on the next
    // line. 769 values make 2307 characters: 36 full lines and one of 3.
    const size_t PerLine = F.OverlongDataLine ? OverlongLineChars : DataLineChars;
    std::string Out;
    int Index = 0;
    for (size_t Pos = 0; Pos < Stream.size(); Pos += PerLine, ++Index) {
        const std::string Data = Stream.substr(Pos, PerLine);
        const char Sum = CheckSum(Data);
        Out += Line(Data + (Index == F.BadChecksumLine ? WrongCheckSum(Sum) : Sum));
    }
    return Out;
}

// The master does not block, so a long reply goes out in parts as the host makes room.
void ScannerModel::WriteAll(const std::string& Bytes)
{
    size_t Done = 0;
    while (Done < Bytes.size()) {
        const ssize_t N = write(Master, Bytes.data() + Done, Bytes.size() - Done);
        if (N > 0) {
            Done += static_cast<size_t>(N);
            continue;
        }
        if (N < 0 && errno != EAGAIN && errno != EINTR)
            return;
        pollfd Fds[2] = {{Master, POLLOUT, 0}, {StopPipe[0], POLLIN, 0}};
        // Lets Stop join the worker even while the host reads nothing; otherwise the write is
        // tried again after at most 100 ms.
        if (poll(Fds, 2, PollSlice_ms) > 0 && Fds[1].revents != 0)
            return;
    }
}
