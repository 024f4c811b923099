#ifndef BOARD_MODEL_H
#define BOARD_MODEL_H

// Stand-in for Talvorn's controller board on a pseudo-terminal: greets the
// host, answers the thirteen requests from a small robot model, and can play
// every fault the host has to survive.

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class GreetingKind { Ok, None, CrLf, No, K, Early };
enum class ReplyFault { None, Silent, BadChecksum, BadStatus, Late, Truncated, LenPastEnd };
enum class StuckTrack { None, Left, Right };

struct BoardSettings
{
    // Connection
    GreetingKind Greeting = GreetingKind::Ok;
    int GreetingDelay_ms = 2000; // after the host opens; must outlast its drain under load
    int EarlyGreeting_ms = 50;   // GreetingKind::Early: inside the host's drain
    bool GreetOnCue = false;     // no greeting of its own: only when Greet() is called

    // Replies. Fault applies to the opcodes listed (letters such as "bp"), all when empty.
    ReplyFault Fault = ReplyFault::None;
    std::string FaultOpcodes;
    int FaultStatusIndex = 1; // BadStatus: which status byte, 1 = first
    int LateReply_ms = 1300;  // Late: well after the host's 1000 ms
    int StrayBytes = 0;       // bytes sent after every reply
    // Requests of a connection answered before the board closes its line, as
    // one that loses power or its cable does: the next request closes it; 0 never.
    int HangUpAfter = 0;

    // Robot
    unsigned short BatteryElec_mV = 22800;
    unsigned short BatteryPower_mV = 23500;
    float Roll = 0.012f;
    float Pitch = -0.008f;
    bool ButtonHeld = false;
    int AutoPressAfter = 0; // consecutive button polls before the operator acts; 0 never
    int PressPolls = 3;     // button polls a press lasts (click, auto-press)
    unsigned short ServoPosition = 300;
    unsigned short ServoSpeed = 100;
    bool ServoStuck = false;
    int ServoStuckPolls = 0; // >0: still for its first N position readings, then free
    StuckTrack Stuck = StuckTrack::None;
    int TrackStuckPolls = 0; // >0: the stuck track is still for the first N readings only
    std::array<short, 3> UltrasonicRange_cm = {{57, 120, 230}};
    int UltrasonicReadyPolls = 3; // range polls after a request before it is ready
};

struct BoardStats
{
    std::map<unsigned char, int> Requests; // per opcode
    int InvalidFrames = 0;
    int Connections = 0;
    int Greetings = 0;
    int HangUps = 0;
};

class BoardModel
{
public:
    explicit BoardModel(const BoardSettings& Settings = BoardSettings());
    ~BoardModel();
    BoardModel(const BoardModel&) = delete;
    BoardModel& operator=(const BoardModel&) = delete;

    // Creates the pty, publishes its slave at LinkPath and starts answering.
    bool Start(const std::string& LinkPath, std::string* Error = nullptr);
    void Stop(); // removes the link

    const std::string& SlavePath() const { return Slave; }

    template <typename Edit> void Configure(Edit Change)
    {
        std::lock_guard<std::mutex> Lock(Guard);
        Change(Settings);
    }
    BoardSettings Current() const;
    // Back to a freshly started board with new settings and no requests counted;
    // the host stays connected. For tests that share one connection.
    void Reset(const BoardSettings& Fresh);

    // Sends the configured greeting now (tests that know when the host's drain is over).
    void Greet();

    void Press();
    void Release();
    void Click(); // press, released again after PressPolls button polls
    // Closes the line now, unsent replies and all: the host's side then reads
    // nothing for ever, its writes fail and the /dev/pts path is gone.
    void HangUp();

    BoardStats Stats() const;
    int RequestCount(unsigned char Opcode) const;
    std::string StatsText() const; // "key value" lines
    bool HostConnected() const;
    // Waits until the host has been seen opening the line (bounded).
    bool WaitForHost(int TimeOut_ms) const;

    static const char* OperationName(unsigned char Opcode);

private:
    struct Pending
    {
        std::chrono::steady_clock::time_point Due;
        std::vector<unsigned char> Bytes;
        bool IsGreeting;
    };

    void Run();
    void OnHostOpened();
    void OnHostClosed();
    void CloseLine();
    void ReadRequests();
    void ParseRequests();
    void Answer(const std::vector<unsigned char>& Payload);
    std::vector<unsigned char> BuildReply(const std::vector<unsigned char>& Payload);
    void ApplyFault(unsigned char Opcode, std::vector<unsigned char>& Reply, std::chrono::milliseconds& Delay);
    bool FaultApplies(unsigned char Opcode) const;
    void MoveServo();
    void MoveTracks();
    unsigned char ButtonPoll();
    void NoteOpcode(unsigned char Opcode);
    void Queue(std::vector<unsigned char> Bytes, std::chrono::milliseconds Delay, bool IsGreeting);
    void QueueGreeting(std::chrono::milliseconds Delay);
    short UltrasonicReading(unsigned char Id);
    void FlushDue();
    bool PublishLink(std::string* Error);
    void RemoveLink();

    mutable std::mutex Guard;
    mutable std::condition_variable HostSeen;
    BoardSettings Settings;
    BoardStats Counts;

    int Master = -1;
    std::string Slave;
    std::string Link;
    std::thread Worker;
    bool Stopping = false;
    bool Connected = false;
    bool GreetingCued = false; // Greet() came before the host's open was seen
    bool HangUpNow = false;     // HangUp() was called
    int RequestsThisConnection = 0;

    std::vector<unsigned char> Input;
    std::deque<Pending> Output;

    // Robot state beyond the settings
    int ServoReadings = 0; // per connection
    int TrackReadings = 0;
    double ServoNow = 0;
    unsigned short ServoSetting = 0; // last position published in Settings
    unsigned short ServoTarget = 0;
    bool TargetSet = false;
    bool TracksEnabled = false;
    short VelocityLeft = 0;
    short VelocityRight = 0;
    double PositionLeft = 0;
    double PositionRight = 0;
    std::array<int, 3> UltrasonicCountdown = {{-1, -1, -1}};
    int ButtonPollRun = 0;
    int PressPollsLeft = 0; // >0: a press in progress that ends by itself
};

#endif
