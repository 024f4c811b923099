/*
 * Simulates the robot's controller board behind a pseudo-terminal, so that a host program can open
 * it like a serial port. Start prepares the terminal and a worker thread; the worker polls the
 * master side, cuts incoming bytes into checked frames, builds each reply, spoils it if a fault is
 * set, and queues it by due time for writing. Settings, counters, motion state and both byte
 * queues are shared with the calling threads under one mutex. The worker alone uses the master
 * descriptor while it runs, so other threads ask for a greeting or a hang-up through flags or the
 * queue. Servo and tracks move only when their position is read.
 */
#include "BoardModel.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

const unsigned char HeaderByte = 0xFF;
// Two header bytes, the length byte and the checksum; the length byte itself counts only the
// payload.
const unsigned int FrameOverhead = 4;
const unsigned char StatusOk = 1;
const unsigned char StatusRefused = 0;
// The reverse of the other status bytes: here 0 means accepted and 1 refused.
const unsigned char MeasurementStarted = 0;
const unsigned char MeasurementRefused = 1;
const short RangeNotReady = -1;
const unsigned char StrayByte = 0x5A; // never a newline, so one drain can take it
const int IdlePoll_ms = 10;
// With no slave open, poll returns at once with POLLHUP, so without this pause the worker would
// spin.
const int HungUpPause_ms = 2;
const int ReadChunk = 512;
// Motion is counted in readings, not time, so runs are repeatable byte for byte.
const double ServoUnitsPerSpeedPerReading = 1.0;         // speed 256: 256 units a reading
const double TrackUnitsPerVelocityPerReading = 80.0 / 3; // velocity 150: 4000 a reading
const int CurrentPerVelocity = 3;
const int UltrasonicSensors = 3;

struct Request
{
    unsigned char Opcode;
    const char* Name;
    unsigned int PayloadSize; // opcode and arguments
};

// Opcodes are character codes, so 0x62 is the 'b' of the switches below. A frame whose length
// differs from PayloadSize is rejected, which lets BuildReply read arguments without checking
// bounds. StatsText prints its counts in this order.
const Request Requests[] = {
    {0x62, "GetBatteryVoltage_mV", 1}, {0x69, "GetRollPitch", 1},
    {0x73, "GetServoPosition", 1},     {0x70, "GetButtonStatus", 1},
    {0x53, "SetServoPosition", 3},     {0x54, "SetServoSpeed", 3},
    {0x45, "Tracks_Enable", 1},        {0x56, "Tracks_SetVelocity", 5},
    {0x41, "Tracks_SetAcceleration", 3}, {0x6D, "Tracks_GetPosition", 1},
    {0x63, "Tracks_GetCurrent", 1},    {0x55, "US_RequestMeasurement", 2},
    {0x75, "US_GetRange", 2},
};

const Request* FindRequest(unsigned char Opcode)
{
    for (const Request& Entry : Requests) {
        if (Entry.Opcode == Opcode)
            return &Entry;
    }
    return nullptr;
}

// The inverted low byte of length plus payload. For the one-byte payload 0x62 the sum is 1 + 0x62
// = 0x63, which gives 0x9C.
unsigned char Checksum(const unsigned char* Payload, size_t Size)
{
    unsigned int Sum = static_cast<unsigned int>(Size);
    for (size_t i = 0; i < Size; i++)
        Sum += Payload[i];
    return static_cast<unsigned char>(~Sum);
}

// Status bytes of each reply, the ones a fault can spoil.
int StatusCount(unsigned char Opcode)
{
    // Must agree with the replies of BuildReply, which takes the count for 'A' from here. The
    // range of 'u' counts as one status although it fills two bytes. Replies without a status give
    // 0, so a BadStatus fault leaves them whole.
    switch (Opcode) {
    case 'S': case 'T': case 'U': case 'u': return 1;
    case 'E': case 'V': case 'm': case 'c': return 2;
    case 'A': return 4;
    default: return 0;
    }
}

// Collects a reply's payload, low byte first whatever the machine's byte order, and wraps it into
// a frame. A released button's payload of 0 becomes FF FF 01 00 FE.
class Payload
{
public:
    void U8(unsigned char Value) { Bytes.push_back(Value); }
    void U16(uint16_t Value)
    {
        U8(static_cast<unsigned char>(Value));
        U8(static_cast<unsigned char>(Value >> 8));
    }
    void U32(uint32_t Value)
    {
        U16(static_cast<uint16_t>(Value));
        U16(static_cast<uint16_t>(Value >> 16));
    }
    void F32(float Value)
    {
        uint32_t Bits;
        // Copies the bit pattern; a cast would convert the number to an integer.
        std::memcpy(&Bits, &Value, sizeof(Bits));
        U32(Bits);
    }
    std::vector<unsigned char> Frame() const
    {
        std::vector<unsigned char> Out(Bytes.size() + FrameOverhead);
        Out[0] = Out[1] = HeaderByte;
        Out[2] = static_cast<unsigned char>(Bytes.size());
        std::copy(Bytes.begin(), Bytes.end(), Out.begin() + 3);
        Out.back() = Checksum(Bytes.data(), Bytes.size());
        return Out;
    }

private:
    std::vector<unsigned char> Bytes;
};

// Offset counts from the opcode at 0, so the first argument is at 1. Bytes 2C 01 read as 300.
uint16_t ArgU16(const std::vector<unsigned char>& Request, size_t Offset)
{
    return static_cast<uint16_t>(Request[Offset] | (Request[Offset + 1] << 8));
}

// Makes the checksum fit a payload changed after framing, so that the host sees the bad status and
// not a bad checksum. The frame's length must be unchanged.
void Reseal(std::vector<unsigned char>& Reply)
{
    Reply.back() = Checksum(Reply.data() + 3, Reply.size() - FrameOverhead);
}

// Stops at To and does not overshoot: from 100 towards 300 in steps of 256 gives 300. When both
// are equal the result is To.
double MoveTowards(double From, double To, double Step)
{
    if (From < To)
        return std::min(To, From + Step);
    return std::max(To, From - Step);
}

std::string GreetingText(GreetingKind Kind)
{
    switch (Kind) {
    case GreetingKind::Ok: case GreetingKind::Early: return "OK\n";
    case GreetingKind::CrLf: return "OK\r\n";
    case GreetingKind::No: return "NO\n";
    case GreetingKind::K: return "K\n";
    case GreetingKind::None: break;
    }
    return "";
}

} // namespace

BoardModel::BoardModel(const BoardSettings& Initial) : Settings(Initial) {}

// A std::thread destroyed while still joinable ends the program, so the worker is joined here even
// if nobody called Stop.
BoardModel::~BoardModel()
{
    Stop();
}

const char* BoardModel::OperationName(unsigned char Opcode)
{
    const Request* Entry = FindRequest(Opcode);
    return Entry ? Entry->Name : nullptr;
}

// The order matters: the slave is made raw before the link is published, so a host that opens the
// link does not meet a cooked line, and the worker starts last, once everything it uses is set. An
// empty LinkPath publishes no link.
bool BoardModel::Start(const std::string& LinkPath, std::string* Error)
{
    // The message is built before close, which could overwrite errno.
    auto Fail = [&](const std::string& What) {
        if (Error)
            *Error = What + ": " + std::strerror(errno);
        if (Master >= 0)
            close(Master);
        Master = -1;
        return false;
    };
    // Non-blocking, because ReadRequests reads until nothing is left and FlushDue must not hang on
    // a full line while holding the guard.
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (Master < 0)
        return Fail("posix_openpt");
    char Name[256];
    if (grantpt(Master) != 0 || unlockpt(Master) != 0 || ptsname_r(Master, Name, sizeof(Name)) != 0)
        return Fail("pty set-up");
    Slave = Name;

    // A fresh slave is cooked: early bytes would be echoed and altered.
    int SlaveFd = open(Name, O_RDWR | O_NOCTTY);
    if (SlaveFd < 0)
        return Fail("open " + Slave);
    termios Raw;
    tcgetattr(SlaveFd, &Raw);
    cfmakeraw(&Raw);
    tcsetattr(SlaveFd, TCSANOW, &Raw);
    // The raw mode stays with the terminal while the master is open. On Linux the master reports
    // POLLHUP only after a slave was opened and closed, so this close also lets Run see that no
    // host is there yet.
    close(SlaveFd);

    Link = LinkPath;
    if (!Link.empty() && !PublishLink(Error)) {
        close(Master);
        Master = -1;
        return false;
    }
    // Kept equal so that the first servo reading does not take the starting position for a change
    // from outside.
    ServoNow = ServoSetting = Settings.ServoPosition;
    Stopping = false;
    Worker = std::thread(&BoardModel::Run, this);
    return true;
}

void BoardModel::Stop()
{
    {
        // The lock ends with this block: the worker takes the guard on each turn, so joining it
        // with the guard held would deadlock.
        std::lock_guard<std::mutex> Lock(Guard);
        Stopping = true;
    }
    // False once the worker was joined, so a second Stop, such as the destructor's, passes
    // through. The master is closed only after the join, when the worker can no longer be polling
    // it.
    if (Worker.joinable())
        Worker.join();
    if (Master >= 0)
        close(Master);
    Master = -1;
    RemoveLink();
}

bool BoardModel::PublishLink(std::string* Error)
{
    // Symlink to a temporary name, then rename: the link never dangles half-made.
    std::string Temporary = Link + ".tmp." + std::to_string(getpid());
    // A leftover of an earlier process with the same number would make symlink fail.
    unlink(Temporary.c_str());
    if (symlink(Slave.c_str(), Temporary.c_str()) != 0 || rename(Temporary.c_str(), Link.c_str()) != 0) {
        if (Error)
            *Error = "publish " + Link + ": " + std::strerror(errno);
        unlink(Temporary.c_str());
        return false;
    }
    return true;
}

void BoardModel::RemoveLink()
{
    if (Link.empty())
        return;
    // Only our own link: a stale one could belong to another process's pty.
    char Target[256];
    // readlink adds no terminating NUL, so the string below is built from the returned size.
    ssize_t Size = readlink(Link.c_str(), Target, sizeof(Target) - 1);
    if (Size >= 0 && std::string(Target, static_cast<size_t>(Size)) == Slave)
        unlink(Link.c_str());
    Link.clear();
}

BoardSettings BoardModel::Current() const
{
    std::lock_guard<std::mutex> Lock(Guard);
    return Settings;
}

// Puts the simulated board back to a fresh state but leaves the line alone: an open connection
// stays open, and the counts of connections, greetings and hang-ups go on.
void BoardModel::Reset(const BoardSettings& Fresh)
{
    std::lock_guard<std::mutex> Lock(Guard);
    Settings = Fresh;
    Counts.Requests.clear();
    Counts.InvalidFrames = 0;
    Input.clear();
    Output.clear();
    ServoReadings = TrackReadings = 0;
    ServoNow = ServoSetting = Settings.ServoPosition;
    ServoTarget = 0;
    TargetSet = false;
    TracksEnabled = false;
    VelocityLeft = VelocityRight = 0;
    PositionLeft = PositionRight = 0;
    UltrasonicCountdown = {{-1, -1, -1}};
    ButtonPollRun = 0;
    PressPollsLeft = 0;
    RequestsThisConnection = 0;
}

void BoardModel::Greet()
{
    std::lock_guard<std::mutex> Lock(Guard);
    // A cue is a flag, so several cues before the host connects give one greeting.
    if (Connected)
        QueueGreeting(Milliseconds(0));
    else
        GreetingCued = true; // the host's open is not seen yet: greet as soon as it is
}

void BoardModel::HangUp()
{
    std::lock_guard<std::mutex> Lock(Guard);
    // Only a request: the worker closes the line at the start of its next turn, usually within
    // IdlePoll_ms.
    HangUpNow = true;
}

// Under the guard, on the worker's thread: the only one that uses Master.
void BoardModel::CloseLine()
{
    close(Master);
    Master = -1;
    Connected = false;
    HangUpNow = false;
    Input.clear();
    Output.clear();
    Counts.HangUps++;
}

// Call with the guard held. An empty text is not queued, so it does not count as a greeting
// either.
void BoardModel::QueueGreeting(Milliseconds Delay)
{
    std::string Text = GreetingText(Settings.Greeting);
    if (!Text.empty())
        Queue(std::vector<unsigned char>(Text.begin(), Text.end()), Delay, true);
}

void BoardModel::Press()
{
    std::lock_guard<std::mutex> Lock(Guard);
    Settings.ButtonHeld = true;
    // Zero means no countdown: the button stays down until Release, where Click lets it go by
    // itself.
    PressPollsLeft = 0;
}

void BoardModel::Release()
{
    std::lock_guard<std::mutex> Lock(Guard);
    Settings.ButtonHeld = false;
    PressPollsLeft = 0;
}

void BoardModel::Click()
{
    std::lock_guard<std::mutex> Lock(Guard);
    Settings.ButtonHeld = true;
    // At least one poll sees the press. With PressPolls 3, three polls answer 1 and the fourth
    // answers 0.
    PressPollsLeft = std::max(1, Settings.PressPolls);
}

BoardStats BoardModel::Stats() const
{
    std::lock_guard<std::mutex> Lock(Guard);
    return Counts;
}

int BoardModel::RequestCount(unsigned char Opcode) const
{
    std::lock_guard<std::mutex> Lock(Guard);
    auto Found = Counts.Requests.find(Opcode);
    return Found == Counts.Requests.end() ? 0 : Found->second;
}

std::string BoardModel::StatsText() const
{
    // Stats takes the guard itself and std::mutex is not recursive, so the lock for the velocities
    // comes only after it. Now is a copy, so looking up an opcode that never came adds its zero
    // there and not to Counts.
    BoardStats Now = Stats();
    std::ostringstream Text;
    for (const Request& Entry : Requests)
        Text << Entry.Name << ' ' << Now.Requests[Entry.Opcode] << '\n';
    Text << "invalid_frames " << Now.InvalidFrames << '\n';
    Text << "connections " << Now.Connections << '\n';
    Text << "greetings " << Now.Greetings << '\n';
    Text << "hang_ups " << Now.HangUps << '\n';
    std::lock_guard<std::mutex> Lock(Guard);
    // The tracks' last velocities: a host that ended with them driving shows here.
    Text << "velocity_left " << VelocityLeft << '\n';
    Text << "velocity_right " << VelocityRight << '\n';
    return Text.str();
}

bool BoardModel::HostConnected() const
{
    std::lock_guard<std::mutex> Lock(Guard);
    return Connected;
}

bool BoardModel::WaitForHost(int TimeOut_ms) const
{
    std::unique_lock<std::mutex> Lock(Guard);
    // Asks whether a host has connected at any time, not whether one is there now; after a first
    // connection it returns true at once. False means the time ran out.
    return HostSeen.wait_for(Lock, Milliseconds(TimeOut_ms), [this] { return Counts.Connections > 0; });
}

void BoardModel::Run()
{
    // Each turn holds the guard twice, for short spans, and lets go of it during poll, so callers
    // on other threads are not held up while the line is idle.
    for (;;) {
        int Wait_ms = IdlePoll_ms;
        {
            std::unique_lock<std::mutex> Lock(Guard);
            if (Stopping)
                return;
            if (Master >= 0 && HangUpNow)
                CloseLine();
            if (Master < 0) { // hung up: nothing more until the model stops
                Lock.unlock();
                std::this_thread::sleep_for(Milliseconds(IdlePoll_ms));
                continue;
            }
            if (!Output.empty()) {
                auto Until = std::chrono::duration_cast<Milliseconds>(Output.front().Due - Clock::now());
                // Output is sorted, so its front is due first. Due in 4 ms gives a wait of 4, due
                // in 250 ms gives IdlePoll_ms, and overdue gives 0.
                Wait_ms = static_cast<int>(std::max<long>(0, std::min<long>(Wait_ms, Until.count())));
            }
        }
        pollfd Line = {Master, POLLIN, 0};
        poll(&Line, 1, Wait_ms);

        std::unique_lock<std::mutex> Lock(Guard);
        if (Line.revents & POLLHUP) {
            // No slave open: the host has not connected yet or has gone away.
            if (Connected)
                OnHostClosed();
            Lock.unlock();
            std::this_thread::sleep_for(Milliseconds(HungUpPause_ms));
            continue;
        }
        // No hang-up means that some slave is open. This comes before reading, because
        // OnHostOpened empties Input and would otherwise drop the first request.
        if (!Connected)
            OnHostOpened();
        if (Line.revents & POLLIN)
            ReadRequests();
        // Runs on each connected turn, so a reply without delay leaves in the turn that read its
        // request.
        FlushDue();
    }
}

void BoardModel::OnHostOpened()
{
    Connected = true;
    Counts.Connections++;
    Input.clear();
    Output.clear();
    ButtonPollRun = 0;
    // Stuck readings and HangUpAfter count afresh for each connection, while velocities, positions
    // and settings carry over from the last one.
    ServoReadings = TrackReadings = 0;
    RequestsThisConnection = 0;
    HostSeen.notify_all();

    // The waiting cue is used up here and replaces the timed greeting.
    if (GreetingCued) {
        GreetingCued = false;
        QueueGreeting(Milliseconds(0));
        return;
    }
    if (Settings.GreetOnCue)
        return;
    int Delay_ms = Settings.Greeting == GreetingKind::Early ? Settings.EarlyGreeting_ms : Settings.GreetingDelay_ms;
    QueueGreeting(Milliseconds(Delay_ms));
}

void BoardModel::OnHostClosed()
{
    Connected = false;
    Input.clear();
    Output.clear();
}

void BoardModel::ReadRequests()
{
    unsigned char Chunk[ReadChunk];
    for (;;) {
        ssize_t Got = read(Master, Chunk, sizeof(Chunk));
        if (Got <= 0)
            break;
        Input.insert(Input.end(), Chunk, Chunk + Got);
    }
    ParseRequests();
}

void BoardModel::ParseRequests()
{
    for (;;) {
        size_t Skipped = 0;
        // A lone header byte at the end of Input is kept, since its partner may come with the next
        // read. One run of skipped bytes counts as one invalid frame: 00 41 FF FF 01 62 9C adds
        // one and still yields the battery request.
        while (!Input.empty() && !(Input[0] == HeaderByte && (Input.size() < 2 || Input[1] == HeaderByte))) {
            Input.erase(Input.begin());
            Skipped++;
        }
        if (Skipped > 0)
            Counts.InvalidFrames++;
        if (Input.size() < 3)
            return;
        size_t Size = Input[2];
        // An incomplete frame stays in Input until a later read completes it; a length of 1 needs
        // five bytes in all.
        if (Input.size() < Size + FrameOverhead)
            return;
        std::vector<unsigned char> Body(Input.begin() + 3, Input.begin() + 3 + Size);
        unsigned char Sum = Input[3 + Size];
        // Removed before it is checked, so a bad frame is dropped whole and the search goes on
        // behind it.
        Input.erase(Input.begin(), Input.begin() + Size + FrameOverhead);

        const Request* Known = Body.empty() ? nullptr : FindRequest(Body[0]);
        if (!Known || Known->PayloadSize != Size || Sum != Checksum(Body.data(), Size)) {
            // A rejected frame gets no reply and does not break a run of button polls.
            Counts.InvalidFrames++;
            continue;
        }
        Answer(Body);
    }
}

void BoardModel::NoteOpcode(unsigned char Opcode)
{
    Counts.Requests[Opcode]++;
    // Counts button polls in a row; another valid request in between starts the run again.
    ButtonPollRun = Opcode == 'p' ? ButtonPollRun + 1 : 0;
}

bool BoardModel::FaultApplies(unsigned char Opcode) const
{
    if (Settings.Fault == ReplyFault::None)
        return false;
    // An empty list means that the fault hits every opcode; "su" would limit it to 's' and 'u'.
    return Settings.FaultOpcodes.empty() || Settings.FaultOpcodes.find(static_cast<char>(Opcode)) != std::string::npos;
}

void BoardModel::Answer(const std::vector<unsigned char>& Request)
{
    unsigned char Opcode = Request[0];
    NoteOpcode(Opcode);
    // The request after the chosen one is never answered: by then the host has
    // read every reply before it, so what it gets does not hang on timing.
    if (Settings.HangUpAfter > 0 && RequestsThisConnection >= Settings.HangUpAfter) {
        HangUpNow = true;
        return;
    }
    // With HangUpAfter 3 the first three requests find 0, 1 and 2 here and are answered; the
    // fourth finds 3 and ends the line.
    RequestsThisConnection++;
    // Built before any fault is applied, because building carries out the request: a command whose
    // reply is silenced or spoilt still takes effect.
    std::vector<unsigned char> Reply = BuildReply(Request);
    Milliseconds Delay(0);
    if (FaultApplies(Opcode)) {
        if (Settings.Fault == ReplyFault::Silent)
            return;
        ApplyFault(Opcode, Reply, Delay);
    }
    // One write: stray bytes reach the host with the reply, not some time after it.
    Reply.insert(Reply.end(), static_cast<size_t>(std::max(0, Settings.StrayBytes)), StrayByte);
    Queue(Reply, Delay, false);
}

void BoardModel::ApplyFault(unsigned char Opcode, std::vector<unsigned char>& Reply, Milliseconds& Delay)
{
    switch (Settings.Fault) {
    case ReplyFault::BadChecksum:
        // Adding one, wrapping at 255, cannot give the right checksum again.
        Reply.back() = static_cast<unsigned char>(Reply.back() + 1);
        break;
    case ReplyFault::BadStatus:
        // The index counts from 1; one outside the reply's status bytes leaves the reply unspoilt.
        if (Settings.FaultStatusIndex >= 1 && Settings.FaultStatusIndex <= StatusCount(Opcode)) {
            size_t At = 3 + static_cast<size_t>(Settings.FaultStatusIndex - 1);
            if (Opcode == 'U')
                Reply[At] = MeasurementRefused;
            else if (Opcode == 'u')
                Reply[At] = Reply[At + 1] = 0xFF; // range -1
            else
                Reply[At] = StatusRefused;
            Reseal(Reply);
        }
        break;
    case ReplyFault::Late:
        Delay = Milliseconds(Settings.LateReply_ms);
        break;
    case ReplyFault::Truncated:
        // Drops the checksum, the last byte, while the length byte still describes the full frame.
        Reply.pop_back();
        break;
    case ReplyFault::LenPastEnd:
        Reply[2] = 0xFF;
        break;
    case ReplyFault::None: case ReplyFault::Silent:
        break;
    }
}

void BoardModel::MoveServo()
{
    ServoReadings++;
    // ServoSetting holds what the last reading stored, so a difference means the position was set
    // elsewhere, and the motion goes on from there.
    if (ServoSetting != Settings.ServoPosition)
        ServoNow = Settings.ServoPosition; // changed from outside
    bool Still = Settings.ServoStuck || ServoReadings <= Settings.ServoStuckPolls;
    // Without TargetSet the servo would drift to the initial target 0. From 0 to target 300 at
    // speed 256, two readings give 256 and 300.
    if (TargetSet && !Still)
        ServoNow = MoveTowards(ServoNow, ServoTarget, Settings.ServoSpeed * ServoUnitsPerSpeedPerReading);
    Settings.ServoPosition = ServoSetting = static_cast<unsigned short>(std::lround(ServoNow));
}

void BoardModel::MoveTracks()
{
    TrackReadings++;
    if (!TracksEnabled)
        return;
    // Zero here means stuck for good, unlike ServoStuckPolls, where zero means not stuck; 2 holds
    // the chosen track for the first two readings.
    bool StuckNow = Settings.TrackStuckPolls == 0 || TrackReadings <= Settings.TrackStuckPolls;
    if (!(StuckNow && Settings.Stuck == StuckTrack::Left))
        PositionLeft += VelocityLeft * TrackUnitsPerVelocityPerReading;
    if (!(StuckNow && Settings.Stuck == StuckTrack::Right))
        PositionRight += VelocityRight * TrackUnitsPerVelocityPerReading;
}

unsigned char BoardModel::ButtonPoll()
{
    // NoteOpcode has already counted this poll. With AutoPressAfter 5, five polls answer the old
    // state and the sixth acts and answers the new one. A press that is still counting down is not
    // interrupted.
    if (Settings.AutoPressAfter > 0 && PressPollsLeft == 0 && ButtonPollRun > Settings.AutoPressAfter) {
        // The operator acts: presses a released button, lets go of a held one.
        if (Settings.ButtonHeld) {
            Settings.ButtonHeld = false;
        } else {
            Settings.ButtonHeld = true;
            PressPollsLeft = std::max(1, Settings.PressPolls);
        }
        ButtonPollRun = 0;
    }
    unsigned char Status = Settings.ButtonHeld ? 1 : 0;
    // Runs after Status was taken, so the poll that ends a press still reports it.
    if (PressPollsLeft > 0 && --PressPollsLeft == 0)
        Settings.ButtonHeld = false;
    return Status;
}

std::vector<unsigned char> BoardModel::BuildReply(const std::vector<unsigned char>& Request)
{
    Payload Out;
    unsigned char Opcode = Request[0];
    switch (Opcode) {
    case 'b':
        Out.U16(Settings.BatteryElec_mV);
        Out.U16(Settings.BatteryPower_mV);
        break;
    case 'i':
        Out.F32(Settings.Roll);
        Out.F32(Settings.Pitch);
        break;
    case 's':
        MoveServo();
        Out.U16(Settings.ServoPosition);
        break;
    case 'p':
        Out.U8(ButtonPoll());
        break;
    case 'S':
        // Only notes the target; the servo moves when 's' asks for its position.
        ServoTarget = ArgU16(Request, 1);
        TargetSet = true;
        Out.U8(StatusOk);
        break;
    case 'T':
        Settings.ServoSpeed = ArgU16(Request, 1);
        Out.U8(StatusOk);
        break;
    case 'E':
        TracksEnabled = true;
        Out.U8(StatusOk);
        Out.U8(StatusOk);
        break;
    case 'V':
        // The cast restores the sign: 0xFF6A becomes -150. Velocities are kept even before 'E',
        // but positions change only once the tracks are enabled.
        VelocityLeft = static_cast<short>(ArgU16(Request, 1));
        VelocityRight = static_cast<short>(ArgU16(Request, 3));
        Out.U8(StatusOk);
        Out.U8(StatusOk);
        break;
    case 'A':
        for (int i = 0; i < StatusCount(Opcode); i++)
            Out.U8(StatusOk);
        break;
    case 'm':
        MoveTracks();
        Out.U8(StatusOk);
        Out.U8(StatusOk);
        Out.U32(static_cast<uint32_t>(-static_cast<int32_t>(std::lround(PositionLeft)))); // left counts backwards
        Out.U32(static_cast<uint32_t>(static_cast<int32_t>(std::lround(PositionRight))));
        break;
    case 'c':
        Out.U8(StatusOk);
        Out.U8(StatusOk);
        // Follows the commanded velocity and not the motion, so a stuck or disabled track reports
        // current too: 150 gives 450.
        Out.U32(static_cast<uint32_t>(std::abs(VelocityLeft) * CurrentPerVelocity));
        Out.U32(static_cast<uint32_t>(std::abs(VelocityRight) * CurrentPerVelocity));
        break;
    case 'U': {
        int Sensor = Request[1] - 1;
        bool Valid = Sensor >= 0 && Sensor < UltrasonicSensors;
        // Asking again restarts the countdown. With UltrasonicReadyPolls 2, two readings are not
        // ready and the third gives the range, which then repeats until the next request.
        if (Valid)
            UltrasonicCountdown[static_cast<size_t>(Sensor)] = Settings.UltrasonicReadyPolls;
        Out.U8(Valid ? MeasurementStarted : MeasurementRefused);
        break;
    }
    case 'u':
        Out.U16(static_cast<uint16_t>(UltrasonicReading(Request[1])));
        break;
    }
    return Out.Frame();
}

short BoardModel::UltrasonicReading(unsigned char Id)
{
    int Sensor = Id - 1;
    if (Sensor < 0 || Sensor >= UltrasonicSensors)
        return RangeNotReady;
    int& Countdown = UltrasonicCountdown[static_cast<size_t>(Sensor)];
    if (Countdown < 0)
        return RangeNotReady; // never asked to measure
    if (Countdown > 0) {
        Countdown--;
        return RangeNotReady;
    }
    return Settings.UltrasonicRange_cm[static_cast<size_t>(Sensor)];
}

void BoardModel::Queue(std::vector<unsigned char> Bytes, Milliseconds Delay, bool IsGreeting)
{
    Pending Item{Clock::now() + Delay, std::move(Bytes), IsGreeting};
    // upper_bound places an entry behind those due at the same time, so equal times keep their
    // order. A delayed reply can be overtaken by one due earlier.
    auto After = std::upper_bound(Output.begin(), Output.end(), Item.Due,
                                  [](Clock::time_point Due, const Pending& Other) { return Due < Other.Due; });
    Output.insert(After, std::move(Item));
}

void BoardModel::FlushDue()
{
    Clock::time_point Now = Clock::now();
    while (!Output.empty() && Output.front().Due <= Now) {
        Pending& Next = Output.front();
        ssize_t Written = write(Master, Next.Bytes.data(), Next.Bytes.size());
        if (Written < 0)
            return; // full or gone: try again on the next turn
        if (static_cast<size_t>(Written) < Next.Bytes.size()) {
            // Only the unsent rest stays, still at the front, so no byte is repeated and no later
            // entry slips in between. A greeting counts once its last byte is written.
            Next.Bytes.erase(Next.Bytes.begin(), Next.Bytes.begin() + Written);
            return;
        }
        if (Next.IsGreeting)
            Counts.Greetings++;
        Output.pop_front();
    }
}
