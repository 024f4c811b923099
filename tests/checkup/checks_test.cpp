// Single checks against the board model on a real pty: limits, pass counters,
// acknowledgement waits, the data directory and the disk. The camera is not
// connected, so its LED requests are refused quietly. One board connection
// serves every test; each test starts from a freshly reset board.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BoardModel.h"
#include "CheckUp.h"
#include "RunRecord.h"
#include "platform_fakes.h"
#include "run_program.h"
#include "talvorn.h"
#include "transcript.h"

// Runs single checks against a simulated board and compares the exact bytes they print and the
// requests they send. The board, its link directory and the connected robot are globals made once
// by the Checks fixture, whose SetUp resets the board and the fakes before each test. A test
// arranges the board through Set, runs a check with standard output captured, and builds the
// expected text with Transcript. While a check blocks the main thread, helper threads watch the
// request counts and change the board, press its button or send a signal. They must be joined
// before the state they use goes away.
struct CheckUpInspector
{
    using Check = void (CheckUp::*)(Talvorn*);
    // Returns a member pointer without calling it. Run supplies the CheckUp object and the robot,
    // so one test body can serve many checks.
    static Check Batteries() { return &CheckUp::Check_Batteries; }
    static Check PushButton() { return &CheckUp::Check_PushButton; }
    static Check Inclinometer() { return &CheckUp::Check_Inclinometer; }
    static Check Kinect() { return &CheckUp::Check_Kinect; }
    static Check Servomotor() { return &CheckUp::Check_Servomotor; }
    static Check Tracks() { return &CheckUp::Check_Tracks; }
    static Check UltraSonic() { return &CheckUp::Check_UltraSonic; }
    static Check DiskFreeSpace() { return &CheckUp::Check_DiskFreeSpace; }
    static Check DataDirectory() { return &CheckUp::Check_DataDirectory; }
};

namespace {

const int OperatorPolls = 3; // button polls before the board's own operator presses
const char ButtonFailure[] = "\nError -3 while getting button status\n"; // a reply with a bad checksum

using Clock = std::chrono::steady_clock;

// The three pointers are filled once and kept for the whole program. Robot is set last, so a
// non-null Robot also means that the connection succeeded.
TempDirectory* Link = nullptr;
BoardModel* Board = nullptr;
Talvorn* Robot = nullptr;

// Tests compare this with absolute numbers, so they rely on the reset in SetUp starting the counts
// afresh.
int Requests(char Opcode) { return Board->RequestCount(static_cast<unsigned char>(Opcode)); }
// Called from the test's own thread and from the helper threads while a check is running.
void Set(std::function<void(BoardSettings&)> Change) { Board->Configure(Change); }

// Sleeps a little until Condition holds or Stopping is set; false when stopped.
bool PollUntil(const std::atomic<bool>& Stopping, const std::function<bool()>& Condition)
{
    // Stopping is looked at before Condition, so once it is set the result is false even if
    // Condition has just come true.
    while (!Stopping) {
        if (Condition())
            return true;
        // Because of this sleep a condition can be noticed some requests late. Tests that depend
        // on it use lower bounds or count what really happened.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// Runs Action once, from a thread of its own, as soon as Condition holds.
class OnCondition
{
public:
    OnCondition(std::function<bool()> Condition, std::function<void()> Action)
        : Worker([this, Condition, Action] {
              if (PollUntil(Stopping, Condition))
                  Action();
          })
    {
    }
    ~OnCondition()
    {
        // If Condition has not held by now, Action is not run. If Action has begun, join waits for
        // its end, so what it captured by reference stays valid.
        Stopping = true;
        Worker.join();
    }

private:
    // Declared before Worker: members are initialised in this order, and the thread reads Stopping
    // as soon as it starts.
    std::atomic<bool> Stopping{false};
    std::thread Worker;
};

// The operator, when a test must change the robot while a check is held in
// an acknowledgement wait. The board's own operator is off: a wait lasts until
// this one has done that wait's action (waits counted from 0) and clicked.
class Operator
{
public:
    using Actions = std::map<int, std::function<void()>>;

    explicit Operator(Actions PerWait = {}) : Steps(std::move(PerWait))
    {
        // Done before the thread starts. With both operators active, the board could end a wait
        // before this one had run its step.
        Set([](BoardSettings& s) { s.AutoPressAfter = 0; });
        Worker = std::thread([this] { Run(); });
    }
    ~Operator()
    {
        Stopping = true;
        Worker.join();
    }

private:
    void Run()
    {
        // A button request beyond this count marks the start of a wait. A check's own reading of
        // the button counts as well, as in the push-button check.
        int Seen = Requests('p');
        for (int Wait = 0;; Wait++) {
            if (!PollUntil(Stopping, [&Seen] { return Requests('p') > Seen; }))
                return; // the check polls the button: it waits for us
            // A wait without an entry is simply clicked away. With {{1, ...}} wait 0 is
            // acknowledged unchanged and the action comes in wait 1.
            auto Step = Steps.find(Wait);
            if (Step != Steps.end())
                Step->second();
            // The click comes after the step. Until then the check is held in its wait, so the
            // change is in place before its next request.
            Board->Click();
            if (!PollUntil(Stopping, [] { return !Board->Current().ButtonHeld; }))
                return;
            // The wait ends at the next poll, which finds the button released.
            Seen = Requests('p') + 1;
            // With 7 requests at the release, Seen becomes 8. Request 8 ends this wait, and
            // request 9 is then taken as the start of the next. Without this step the closing poll
            // would pass for a new wait.
            if (!PollUntil(Stopping, [&Seen] { return Requests('p') >= Seen; }))
                return;
        }
    }

    Actions Steps;
    std::atomic<bool> Stopping{false};
    std::thread Worker;
};

BoardSettings FreshBoard()
{
    // The board acknowledges by itself unless a test sets AutoPressAfter to 0, so a check that
    // reports an error still returns.
    BoardSettings Settings;
    Settings.AutoPressAfter = OperatorPolls;
    return Settings;
}

class Checks : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // gtest calls this for each test suite that inherits it, so the guard keeps later suites
        // on the first connection.
        if (Robot != nullptr)
            return; // connected once for the whole program
        Link = new TempDirectory;
        Board = new BoardModel(FreshBoard());
        ASSERT_TRUE(Board->Start(Link->Path() + "/board"));
        // Kept in a local until Init has succeeded. After a failure Robot stays null and SetUp
        // skips the tests instead of using a robot without a board.
        Talvorn* Connecting = new Talvorn;
        testing::internal::CaptureStdout();
        const char Connected = Connecting->Firmware.Init((Link->Path() + "/board").c_str());
        // The capture is closed before the assertion, which returns at once on failure. gtest
        // allows one capture of standard output at a time, so an open one would break the next.
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(Connected, 1);
        Robot = Connecting;
    }

    void SetUp() override
    {
        if (Robot == nullptr)
            GTEST_SKIP() << "no board";
        Board->Reset(FreshBoard());
        fakes::Reset();
        // The data directory check rewrites Data_directory with the path it made, so the robot's
        // own fields need a reset beside the board's.
        Robot->Robot_ID = 0;
        Robot->Data_directory[0] = '\0';
    }

    void TearDown() override { fakes::Reset(); }

    static std::string Run(CheckUpInspector::Check Check, RunRecord* Record = nullptr)
    {
        // A new CheckUp for each call, so nothing held in one carries over to the next. A Record
        // can be passed to several calls and gathers the results of all of them.
        CheckUp Verif;
        Verif.Set_Record(Record);
        testing::internal::CaptureStdout();
        (Verif.*Check)(Robot);
        return testing::internal::GetCapturedStdout();
    }

    static int Count(const std::string& Text, const std::string& Part)
    {
        int n = 0;
        // The search goes on one character after each find, so overlapping occurrences count too:
        // "aa" is found twice in "aaa".
        for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1))
            n++;
        return n;
    }

    // Repeats of Part in a row count as one: how often a failing request is
    // retried before the operator acts is not the check's to say.
    static std::string Collapse(std::string Text, const std::string& Part)
    {
        // Three copies in a row become two, then one. The search resumes at the same place because
        // the erased copy may leave another pair there. Part must not be empty, or the loop would
        // not end.
        const std::string Twice = Part + Part;
        for (size_t At = Text.find(Twice); At != std::string::npos; At = Text.find(Twice))
            Text.erase(At, Part.size());
        return Text;
    }
};

struct BatteryCase
{
    unsigned short Elec_mV;
    unsigned short Power_mV;
    std::string Expected;
};

// gtest prints a parameter through this operator in its messages. Without it a struct appears as
// raw bytes.
std::ostream& operator<<(std::ostream& Out, const BatteryCase& Case) { return Out << Case.Elec_mV; }

class BatteryWindow : public Checks, public ::testing::WithParamInterface<BatteryCase>
{
};

// The limits, 20000 and 25000 mV, are themselves accepted. 19999 and 25001 mV print as the same
// 20.00V and 25.00V but need an acknowledgement, so the verdict cannot come from the rounded text.
TEST_P(BatteryWindow, IsTestedOnMillivolts)
{
    Set([](BoardSettings& s) {
        s.BatteryElec_mV = GetParam().Elec_mV;
        s.BatteryPower_mV = GetParam().Power_mV;
    });
    EXPECT_EQ(Run(CheckUpInspector::Batteries()), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, BatteryWindow,
    ::testing::Values(
        BatteryCase{20000, 25000, Transcript().Ok("Batteries [electronics] 20.00V").Ok("Batteries [Power] 25.00V").Bytes()},
        BatteryCase{19999, 25001,
                    Transcript()
                        .Acknowledged("Batteries [electronics] 20.00V")
                        .Acknowledged("Batteries [Power] 25.00V")
                        .Bytes()}),
    [](const ::testing::TestParamInfo<BatteryCase>& Info) {
        // gtest accepts only letters, digits and underscores here, which gives names such as
        // 20000mV_25000mV.
        return std::to_string(Info.param.Elec_mV) + "mV_" + std::to_string(Info.param.Power_mV) + "mV";
    });

struct RollCase
{
    const char* Name;
    float Roll;
    std::string Expected;
};

std::ostream& operator<<(std::ostream& Out, const RollCase& Case) { return Out << Case.Name; }

class RollWindow : public Checks, public ::testing::WithParamInterface<RollCase>
{
};

// 0.056 has no exact float. The nearest one, widened to double, lies just above 0.056 and is
// refused; the next float towards zero lies below and passes. Both print as 0.056. NaN compares
// false with every limit, so the check must not take a failed comparison for a value in range.
TEST_P(RollWindow, IsTestedOnTheWidenedReading)
{
    Set([](BoardSettings& s) {
        s.Roll = GetParam().Roll;
        // A fixed pitch within its limits keeps the second line the same in all cases.
        s.Pitch = 0.0f;
    });
    EXPECT_EQ(Run(CheckUpInspector::Inclinometer()), GetParam().Expected + Transcript().Ok("Pitch 0.000 radians").Bytes());
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RollWindow,
    ::testing::Values(
        RollCase{"FloatNearestTheLimit", 0.056f, Transcript().Acknowledged("Roll, value out of range 0.056 radians").Bytes()},
        RollCase{"FloatBelowTheLimit", std::nextafter(0.056f, 0.0f), Transcript().Ok("Roll 0.056 radians").Bytes()},
        RollCase{"FloatNearestTheNegativeLimit", -0.056f,
                 Transcript().Acknowledged("Roll, value out of range -0.056 radians").Bytes()},
        RollCase{"FloatAboveTheNegativeLimit", std::nextafter(-0.056f, 0.0f), Transcript().Ok("Roll -0.056 radians").Bytes()},
        RollCase{"NotANumber", std::nanf(""), Transcript().Acknowledged("Roll, value out of range   nan radians").Bytes()}),
    [](const ::testing::TestParamInfo<RollCase>& Info) { return std::string(Info.param.Name); });

// With AutoPressAfter at 0 nobody would end an acknowledgement wait, so a check that began one
// would hang here. The single button request confirms that no polling followed.
TEST_F(Checks, ButtonHeldDuringItsCheckGivesThePlainLineWithoutWaiting)
{
    Set([](BoardSettings& s) {
        s.ButtonHeld = true;
        s.AutoPressAfter = 0;
    });
    EXPECT_EQ(Run(CheckUpInspector::PushButton()), "Push-button status \t\t\t\t\t ERROR \n");
    EXPECT_EQ(Requests('p'), 1);
}

// Every error text of the sequence, each from the request that fails or the
// value that is out of range.
struct FailureCase
{
    const char* Name;
    // Holds the inspector function, not the check itself; the test body calls it to get the member
    // pointer.
    CheckUpInspector::Check (*Check)();
    // Deferred to the test body, because the parameter table is built before the board exists.
    std::function<void()> Arrange;
    Operator::Actions DuringWaits; // empty: the board's own operator acknowledges
    std::string Expected;
};

std::ostream& operator<<(std::ostream& Out, const FailureCase& Case) { return Out << Case.Name; }

// Replaces the fault and its opcodes together, so the last call wins. To spoil "m" while "V" stays
// refused, a case has to name both, as in Refuse("Vm").
void FaultOn(const char* Opcodes, ReplyFault Fault)
{
    Set([Opcodes, Fault](BoardSettings& s) {
        s.Fault = Fault;
        s.FaultOpcodes = Opcodes;
    });
}

void Refuse(const char* Opcodes) { FaultOn(Opcodes, ReplyFault::BadStatus); }
void Spoil(const char* Opcodes) { FaultOn(Opcodes, ReplyFault::BadChecksum); }
void Mend() { FaultOn("", ReplyFault::None); }

// Mends once the board has seen Polls button requests, some of them the wait's.
std::function<void()> MendAfterPolls(int Polls)
{
    return [Polls] {
        // Nothing sets this flag, so the Operator's own Stopping cannot cut the wait short. Polls
        // must be a count that is certain to be reached, or the join in ~Operator blocks. For
        // ButtonReading it is 2: the check's own request, then the first poll of the wait.
        const std::atomic<bool> Never{false};
        PollUntil(Never, [Polls] { return Requests('p') >= Polls; });
        Mend();
    };
}

class Failures : public Checks, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(Failures, GiveTheirAcknowledgedLines)
{
    const FailureCase& Case = GetParam();
    Case.Arrange();
    std::string Printed;
    // Exactly one operator acts. An empty map leaves the board's own in charge, since constructing
    // an Operator switches that one off.
    if (Case.DuringWaits.empty()) {
        Printed = Run(Case.Check());
    } else {
        Operator Person(Case.DuringWaits);
        Printed = Run(Case.Check());
    }
    // Only the button message is collapsed. Its number of repeats depends on when the fault is
    // mended, while all other text must match byte for byte.
    EXPECT_EQ(Collapse(Printed, ButtonFailure), Case.Expected);
}

// Cases extend a copy, Transcript(TracksStart), and leave this one unchanged. It has to stand
// above the table that copies it.
const Transcript TracksStart = Transcript().Ok("Enabling track's motors");

// In RightTrackReading wait 0 is the left track's refused velocity and wait 1 the right track's,
// where "m" is spoilt as well. The first right reading then fails into wait 2, which leaves only
// "V" refused. The next reading succeeds at 8000, and the refused stop is the last wait.
INSTANTIATE_TEST_SUITE_P(
    Requests, Failures,
    ::testing::Values(
        FailureCase{"BatteryReading", CheckUpInspector::Batteries, [] { Spoil("b"); }, {},
                    Transcript().Acknowledged("Batteries voltage, error while requesting data").Bytes()},
        FailureCase{"ButtonReading", CheckUpInspector::PushButton, [] { Spoil("p"); }, {{0, MendAfterPolls(2)}},
                    Transcript()
                        .Error("Push button, error while requesting data")
                        .Text(Transcript::Prompt)
                        .Text(ButtonFailure)
                        .Text("\033[K")
                        .Bytes()},
        FailureCase{"RollPitchReading", CheckUpInspector::Inclinometer, [] { Spoil("i"); }, {},
                    Transcript().Acknowledged("Roll and pitch, error while requesting data").Bytes()},
        FailureCase{"PitchOutOfRange", CheckUpInspector::Inclinometer, [] { Set([](BoardSettings& s) { s.Pitch = -0.06f; }); },
                    {},
                    Transcript().Ok("Roll 0.012 radians").Acknowledged("Pitch, value out of range -0.060 radians").Bytes()},
        FailureCase{"TiltMotorAbsent", CheckUpInspector::Kinect, [] {}, {},
                    Transcript()
                        .Acknowledged("Set kinect tilt inclination")
                        .Acknowledged("Get kinect tilt inclination")
                        .Bytes()},
        FailureCase{"ServoSpeedRefused", CheckUpInspector::Servomotor, [] { Refuse("T"); }, {},
                    Transcript()
                        .Acknowledged("Servomotor set speed, error while sending command")
                        .Ok("Servomotor set position")
                        .Ok("Servomotor (Pos=512)")
                        .Bytes()},
        FailureCase{"ServoPositionRefused", CheckUpInspector::Servomotor, [] { Refuse("S"); }, {},
                    Transcript()
                        .Ok("Servomotor set speed")
                        .Acknowledged("Servomotor set position, error while sending command")
                        .Ok("Servomotor (Pos=512)")
                        .Bytes()},
        FailureCase{"TracksEnableRefused", CheckUpInspector::Tracks, [] { Refuse("E"); }, {},
                    Transcript()
                        .Acknowledged("Enabling track's motors, error while sending command")
                        .Ok("Set tracks velocity")
                        .Ok("Left track motion (Pos=4000)")
                        .Ok("Set tracks velocity")
                        .Ok("Right track motion (Pos=4000)")
                        .Ok("Stop motors")
                        .Bytes()},
        // The board takes each velocity although it answers a refusal.
        FailureCase{"VelocitiesRefused", CheckUpInspector::Tracks, [] { Refuse("V"); }, {},
                    Transcript(TracksStart)
                        .Acknowledged("Set tracks velocity, error while sending command")
                        .Ok("Left track motion (Pos=4000)")
                        .Acknowledged("Set tracks velocity")
                        .Ok("Right track motion (Pos=4000)")
                        .Acknowledged("Stop motors, error while sending command")
                        .Bytes()},
        // The refused velocities hold the check where the right track's first reading can be spoilt;
        // that reading still moves the track, so the next one finds it twice as far.
        FailureCase{"RightTrackReading", CheckUpInspector::Tracks, [] { Refuse("V"); },
                    {{1, [] { Refuse("Vm"); }}, {2, [] { Refuse("V"); }}},
                    Transcript(TracksStart)
                        .Acknowledged("Set tracks velocity, error while sending command")
                        .Ok("Left track motion (Pos=4000)")
                        .Acknowledged("Set tracks velocity")
                        .Acknowledged("Right track motion, error while requesting data")
                        .Ok("Right track motion (Pos=8000)")
                        .Acknowledged("Stop motors, error while sending command")
                        .Bytes()},
        FailureCase{"DiskQuery", CheckUpInspector::DiskFreeSpace,
                    [] {
                        // The fake answers the disk query from here on. TearDown resets it, so the
                        // failure does not reach the next test.
                        fakes::TheDisk.Active = true;
                        fakes::TheDisk.Fails = true;
                    },
                    {}, Transcript().Acknowledged("Available space on disk, error while checking disk space").Bytes()},
        FailureCase{"UltraSonicRefused", CheckUpInspector::UltraSonic, [] { Refuse("U"); }, {},
                    Transcript()
                        .Acknowledged("Getting range for US sensor 1, error while requesting data")
                        .Acknowledged("Getting range for US sensor 2, error while requesting data")
                        .Acknowledged("Getting range for US sensor 3, error while requesting data")
                        .Bytes()}),
    [](const ::testing::TestParamInfo<FailureCase>& Info) { return std::string(Info.param.Name); });

TEST_F(Checks, UltraSonicRangesOfTheThreeSensors)
{
    EXPECT_EQ(Run(CheckUpInspector::UltraSonic()), Transcript()
                                                       .Ok("Getting range for US sensor 1 : 57 cm")
                                                       .Ok("Getting range for US sensor 2 : 120 cm")
                                                       .Ok("Getting range for US sensor 3 : 230 cm")
                                                       .Bytes());
}

// The servo is still for some readings, then reaches 512 at the next.
struct ServoCase
{
    unsigned short Position;
    int StillReadings;
    int Readings; // position requests the check makes
    int Final;
};

std::ostream& operator<<(std::ostream& Out, const ServoCase& Case) { return Out << Case.Position; }

class ServoWindow : public Checks, public ::testing::WithParamInterface<ServoCase>
{
};

// The window is 510 to 514 with both ends included. From 509 five readings are still outside and
// the sixth finds 512, so 6 requests are made. From 510 the first reading ends the loop, and the
// servo is reported at 510 although it has not reached 512.
TEST_P(ServoWindow, EndsTheLoopOnlyInside)
{
    Set([](BoardSettings& s) {
        s.ServoPosition = GetParam().Position;
        s.ServoStuckPolls = GetParam().StillReadings;
    });
    EXPECT_EQ(Run(CheckUpInspector::Servomotor()), Transcript()
                                                       .Ok("Servomotor set speed")
                                                       .Ok("Servomotor set position")
                                                       .Ok("Servomotor (Pos=" + std::to_string(GetParam().Final) + ")")
                                                       .Bytes());
    EXPECT_EQ(Requests('s'), GetParam().Readings);
}

INSTANTIATE_TEST_SUITE_P(Edges, ServoWindow,
                         ::testing::Values(ServoCase{509, 5, 6, 512}, ServoCase{510, 5, 1, 510},
                                           ServoCase{514, 5, 1, 514}, ServoCase{515, 5, 6, 512}),
                         [](const ::testing::TestParamInfo<ServoCase>& Info) {
                             return "Position" + std::to_string(Info.param.Position);
                         });

TEST_F(Checks, FailedFirstServoReadingKeepsTheLoopGoing)
{
    Set([](BoardSettings& s) {
        s.ServoPosition = 511; // where an unread position would already count as on target
        s.ServoStuck = true;
    });
    // Comes after the Set above, which leaves the fault fields alone, so the first position
    // request fails while the servo is stuck at 511.
    Spoil("s");
    // The board answers again, and the servo moves, once the operator is asked.
    Operator Person({{0, [] {
                          Set([](BoardSettings& s) {
                              s.Fault = ReplyFault::None;
                              s.ServoStuck = false;
                          });
                      }}});
    EXPECT_EQ(Run(CheckUpInspector::Servomotor()), Transcript()
                                                       .Ok("Servomotor set speed")
                                                       .Ok("Servomotor set position")
                                                       .Acknowledged("Servomotor get position, error while requesting data")
                                                       .Ok("Servomotor (Pos=512)")
                                                       .Bytes());
    // The failed reading and the one after the acknowledgement. A count of 1 would mean that the
    // loop had ended on a position that was not read.
    EXPECT_EQ(Requests('s'), 2);
}

TEST_F(Checks, ServoTimeOutComesWithThe1502ndReadingAndEachAfter)
{
    Set([](BoardSettings& s) {
        s.ServoPosition = 300;
        s.ServoStuck = true;
    });
    // The thread starts here and must be running before the check, which would not end with the
    // servo stuck. It frees the servo at the 1503rd reading or a little later, so the assertions
    // below work from the real number of readings.
    OnCondition Free([] { return Requests('s') >= 1503; }, [] { Set([](BoardSettings& s) { s.ServoStuck = false; }); });
    const std::string Printed = Run(CheckUpInspector::Servomotor());
    const int Readings = Requests('s');
    EXPECT_GE(Readings, 1504);
    // The first 1501 readings bring no time-out. With 1504 readings there are three, for the
    // 1502nd, 1503rd and 1504th. The last one counts although it finds the servo on target.
    EXPECT_EQ(Count(Printed, "Servomotor motion TimeOut"), Readings - 1501);
    EXPECT_EQ(Count(Printed, Transcript::Prompt), Readings - 1501);
}

TEST_F(Checks, TrackTimeOutsCountBothTracksTogether)
{
    // The left track needs 150 readings; the right one is held until the 206th
    // reading of the two, which makes its 56th. Its time-outs start with its 52nd.
    Set([](BoardSettings& s) {
        s.Stuck = StuckTrack::Left;
        // 149 still readings, so the 150th finds the left track at 4000 and ends its loop.
        s.TrackStuckPolls = 149;
    });
    Refuse("V"); // an acknowledgement between the loops, to swap the held track
    // Wait 0 belongs to the left track's velocity, wait 1 to the right track's. The swap therefore
    // happens after the left loop has ended and before the right one reads.
    Operator Person({{1, [] {
                          Set([](BoardSettings& s) {
                              s.Stuck = StuckTrack::Right;
                              // This count includes the left track's 150 readings, which leaves 55
                              // still ones for the right track.
                              s.TrackStuckPolls = 205;
                          });
                      }}});
    Transcript Expected(TracksStart);
    Expected.Acknowledged("Set tracks velocity, error while sending command")
        .Ok("Left track motion (Pos=4000)")
        .Acknowledged("Set tracks velocity");
    // Right readings 52 to 56 are numbers 202 to 206 of the two tracks together. A count restarted
    // for each track would give no time-out here. The 56th prints its time-out and also finds the
    // target.
    for (int Reading = 52; Reading <= 56; Reading++)
        Expected.Acknowledged("Right track motion, TimeOut reached");
    Expected.Ok("Right track motion (Pos=4000)").Acknowledged("Stop motors, error while sending command");

    EXPECT_EQ(Run(CheckUpInspector::Tracks()), Expected.Bytes());
    EXPECT_EQ(Requests('m'), 206);
}

TEST_F(Checks, TrackAtItsTargetEndsItsLoopAfterOneReading)
{
    EXPECT_EQ(Run(CheckUpInspector::Tracks()), Transcript(TracksStart)
                                                   .Ok("Set tracks velocity")
                                                   .Ok("Left track motion (Pos=4000)")
                                                   .Ok("Set tracks velocity")
                                                   .Ok("Right track motion (Pos=4000)")
                                                   .Ok("Stop motors")
                                                   .Bytes());
    // One reading for each track: the request itself moves the track to 4000, which is already on
    // target.
    EXPECT_EQ(Requests('m'), 2);
}

TEST_F(Checks, FailedFirstTrackReadingKeepsTheLoopGoing)
{
    // The spoilt reading still moves the track: the next one finds it at 8000.
    Refuse("m");
    Operator Person({{0, Mend}});
    EXPECT_EQ(Run(CheckUpInspector::Tracks()), Transcript(TracksStart)
                                                   .Ok("Set tracks velocity")
                                                   .Acknowledged("Left track motion, error while requesting data")
                                                   .Ok("Left track motion (Pos=8000)")
                                                   .Ok("Set tracks velocity")
                                                   .Ok("Right track motion (Pos=4000)")
                                                   .Ok("Stop motors")
                                                   .Bytes());
    // The refused left reading, the left one at 8000 and the right one at 4000.
    EXPECT_EQ(Requests('m'), 3);
}

TEST_F(Checks, ButtonFailuresDuringTheWaitArePrintedAndTheWaitGoesOn)
{
    Set([](BoardSettings& s) {
        s.Fault = ReplyFault::Silent;
        s.FaultOpcodes = "p";
    });
    // Two polls go unanswered before the fault is mended. The board's own operator, still enabled
    // by SetUp, can then end the wait.
    OnCondition Recover([] { return Requests('p') >= 2; }, Mend);
    CheckUp Verif;
    testing::internal::CaptureStdout();
    Verif.DisplayErrorMessageAndValid(Robot, "Some check");
    const std::string Printed = testing::internal::GetCapturedStdout();

    // One message for each request that went unanswered, however many that was.
    const std::string Silent = "\nError -2 while getting button status\n";
    // How many polls fail depends on how soon the helper thread acts, so the expected text is
    // built from the number counted.
    const int Failures = Count(Printed, Silent);
    EXPECT_GE(Failures, 2);
    std::string Messages;
    for (int i = 0; i < Failures; i++)
        Messages += Silent;
    EXPECT_EQ(Printed, Transcript().Error("Some check").Text(Transcript::Prompt).Text(Messages + "\033[K").Bytes());
}

struct DiskCase
{
    const char* Name;
    unsigned long BlockSize;
    fsblkcnt_t Available;
    std::string Expected;
    // Last and with a default, so that cases not concerned with it can leave it out.
    unsigned long IoBlockSize = 0;
};

std::ostream& operator<<(std::ostream& Out, const DiskCase& Case) { return Out << Case.Name; }

class DiskSpace : public Checks, public ::testing::WithParamInterface<DiskCase>
{
};

TEST_P(DiskSpace, NeedsThirtyTwoGoOnTheRootFileSystem)
{
    fakes::TheDisk.Active = true;
    fakes::TheDisk.BlockSize = GetParam().BlockSize;
    fakes::TheDisk.Available = GetParam().Available;
    fakes::TheDisk.IoBlockSize = GetParam().IoBlockSize;
    // A data directory off the root, so that LastPath shows that the check asks about "/" and not
    // about this directory.
    snprintf(Robot->Data_directory, Talvorn::TextSize, "%s", "/elsewhere");
    EXPECT_EQ(Run(CheckUpInspector::DiskFreeSpace()), GetParam().Expected);
    EXPECT_EQ(fakes::TheDisk.LastPath, "/");
}

// 32 * 2^18 blocks of 2^12 bytes make 32 * 2^30 bytes.
const fsblkcnt_t BlocksOf32Go = 32ull << 18; // of 4096 bytes

// 31.96Go and one block short of 32 both print as 32.0Go and are still refused, so the bytes
// decide and not the text. Counted in I/O blocks of 2^20 bytes, CountedInFragments would show
// 8192.0Go. In BeyondSixtyFourBits 65536 * 2^48 is 2^64, which wraps to 0 in 64-bit integers;
// divided by 2^30 it is the expected 17179869184.
INSTANTIATE_TEST_SUITE_P(
    Limit, DiskSpace,
    ::testing::Values(DiskCase{"Exactly32Go", 4096, BlocksOf32Go, Transcript().Ok("Available space on disk: 32.0Go").Bytes()},
                      DiskCase{"OneBlockShort", 4096, BlocksOf32Go - 1,
                               Transcript().Acknowledged("Not enough space on disk (32.0Go)").Bytes()},
                      DiskCase{"ShownAs32Go", 4096, static_cast<fsblkcnt_t>(31.96 * (1 << 18)),
                               Transcript().Acknowledged("Not enough space on disk (32.0Go)").Bytes()},
                      // Counted in fragments, not in the larger preferred I/O blocks.
                      DiskCase{"CountedInFragments", 4096, BlocksOf32Go,
                               Transcript().Ok("Available space on disk: 32.0Go").Bytes(), 1 << 20},
                      // 2^64 bytes: the product must not be taken in integers.
                      DiskCase{"BeyondSixtyFourBits", 65536, 1ull << 48,
                               Transcript().Ok("Available space on disk: 17179869184.0Go").Bytes()}),
    [](const ::testing::TestParamInfo<DiskCase>& Info) { return std::string(Info.param.Name); });

// The clock, the time zone and the file-creation mask are the test's.
class DataDirectory : public Checks
{
protected:
    void SetUp() override
    {
        Checks::SetUp();
        const char* Zone = getenv("TZ");
        HadZone = Zone != nullptr;
        // The text is copied because a later setenv may invalidate the pointer from getenv.
        // HadZone keeps an unset variable apart from an empty one, so TearDown can restore either.
        if (HadZone)
            SavedZone = Zone;
        // umask returns the old mask while setting the new one. A mask of 0 lets the test see the
        // mode exactly as the check asked for it.
        SavedMask = umask(0);
    }

    void TearDown() override
    {
        umask(SavedMask);
        if (HadZone)
            setenv("TZ", SavedZone.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps the zone it last read, so the restored TZ has to be read again
        // before other tests convert a time.
        tzset();
        Checks::TearDown();
    }

    static void At(time_t When, const char* Zone)
    {
        setenv("TZ", Zone, 1);
        // Needed after each change of TZ, since localtime_r is not required to look at the
        // variable again.
        tzset();
        fakes::TheClock.Fixed = true;
        fakes::TheClock.Now = When;
    }

    void SetRoot(const std::string& Path) { snprintf(Robot->Data_directory, Talvorn::TextSize, "%s", Path.c_str()); }

    static int Entries(const std::string& Path)
    {
        int n = 0;
        DIR* Dir = opendir(Path.c_str());
        // -1 keeps a directory that cannot be opened from passing for an empty one.
        if (Dir == nullptr)
            return -1;
        // Skips names that begin with a dot, which covers the "." and ".." entries; hidden files
        // are not counted either.
        while (dirent* Entry = readdir(Dir))
            n += Entry->d_name[0] != '.';
        closedir(Dir);
        return n;
    }

    TempDirectory Root;
    bool HadZone = false;
    std::string SavedZone;
    mode_t SavedMask = 0;
};

const time_t July5th2012At0703Utc = 1341471787;
// A POSIX rule, where the sign is reversed: CET-1 is one hour ahead of UTC. Summer time runs from
// the last Sunday of March to the last Sunday of October. Written out in full, it needs no time
// zone database.
const char CentralEurope[] = "CET-1CEST,M3.5.0,M10.5.0/3";

struct NameCase
{
    const char* Name;
    int RobotId;
    time_t When;
    const char* Zone;
    const char* Expected;
};

std::ostream& operator<<(std::ostream& Out, const NameCase& Case) { return Out << Case.Name; }

class DirectoryName : public DataDirectory, public ::testing::WithParamInterface<NameCase>
{
};

TEST_P(DirectoryName, ComesFromTheRobotAndTheLocalTime)
{
    Robot->Robot_ID = GetParam().RobotId;
    SetRoot(Root.Path());
    At(GetParam().When, GetParam().Zone);

    EXPECT_EQ(Run(CheckUpInspector::DataDirectory()), Transcript().Ok("Data directory creation").Bytes());
    const std::string Made = Root.Path() + GetParam().Expected;
    EXPECT_EQ(std::string(Robot->Data_directory), Made);
    struct stat Info;
    ASSERT_EQ(stat(Made.c_str(), &Info), 0);
    EXPECT_TRUE(S_ISDIR(Info.st_mode));
    // 07777 also covers the set-id and sticky bits, so none of those may be set.
    EXPECT_EQ(Info.st_mode & 07777, 0700u); // with no mask to narrow it
}

// Numbers in the name are not padded. 07:03:07 UTC in July is 9-3-7 in summer time, two hours
// ahead. The last second of 2012 in UTC is already 1-1-2013_0-59-59 in Central Europe, so day,
// month and year must all come from the local time.
INSTANTIATE_TEST_SUITE_P(
    Clock, DirectoryName,
    ::testing::Values(NameCase{"SummerInCentralEurope", 3, July5th2012At0703Utc, CentralEurope, "/Talvorn3_5-7-2012_9-3-7"},
                      NameCase{"NegativeRobotInUtc", -3, July5th2012At0703Utc, "UTC0", "/Talvorn-3_5-7-2012_7-3-7"},
                      NameCase{"LastSecondOfTheYear", 12, 1356998399, "UTC0", "/Talvorn12_31-12-2012_23-59-59"},
                      NameCase{"NewYearInCentralEurope", 0, 1356998399, CentralEurope, "/Talvorn0_1-1-2013_0-59-59"}),
    [](const ::testing::TestParamInfo<NameCase>& Info) { return std::string(Info.param.Name); });

TEST_F(DataDirectory, CreationFailuresKeepThePath)
{
    Robot->Robot_ID = 3;
    At(July5th2012At0703Utc, CentralEurope);
    const std::string Name = "/Talvorn3_5-7-2012_9-3-7";
    Root.MakeDirectory("taken");
    Root.MakeDirectory("taken" + Name); // the same robot, the same second
    // Creation fails for two reasons: mkdir does not make the missing parent, and it refuses a
    // name that exists. In both cases Data_directory already holds the full new path when the
    // error is shown.
    for (const std::string& Parent : {Root.Path() + "/missing", Root.Path() + "/taken"}) {
        SetRoot(Parent);
        EXPECT_EQ(Run(CheckUpInspector::DataDirectory()), Transcript().Acknowledged("Data directory creation").Bytes())
            << Parent;
        EXPECT_EQ(std::string(Robot->Data_directory), Parent + Name);
    }
}

TEST_F(DataDirectory, UnconvertibleTimeCreatesNothing)
{
    if (sizeof(time_t) < 8)
        GTEST_SKIP() << "every 32-bit time converts";
    SetRoot(Root.Path());
    At(std::numeric_limits<time_t>::max(), "UTC0"); // its year does not fit the broken-down time
    EXPECT_EQ(Run(CheckUpInspector::DataDirectory()), Transcript().Acknowledged("Data directory creation").Bytes());
    // Without a converted time there is no name to append, so the field keeps the root, unlike
    // after a failed mkdir.
    EXPECT_EQ(std::string(Robot->Data_directory), Root.Path());
    EXPECT_EQ(Entries(Root.Path()), 0);
}

TEST_F(DataDirectory, RootTooLongForTheFieldCreatesNothing)
{
    Robot->Robot_ID = 3;
    // 1001 characters whatever the length of the scratch path, which must not exceed 1000. The
    // root itself fits the field, as the comparison below shows, but not with the directory name
    // added.
    const std::string LongRoot = Root.Path() + "/" + std::string(1000 - Root.Path().size(), 'r');
    SetRoot(LongRoot);
    EXPECT_EQ(Run(CheckUpInspector::DataDirectory()), Transcript().Acknowledged("Data directory creation").Bytes());
    EXPECT_EQ(std::string(Robot->Data_directory), LongRoot);
    EXPECT_EQ(Entries(Root.Path()), 0);
}

// The pauses the check-up asks for: one after each acknowledgement, one before
// each ultrasonic range poll.
TEST_F(Checks, AcknowledgementIsFollowedByItsPause)
{
    // 18.5 V is under the 20 V limit, so the power line needs an acknowledgement while the
    // electronics line passes.
    Set([](BoardSettings& s) { s.BatteryPower_mV = 18500; });
    fakes::ThePauses.Record();
    Run(CheckUpInspector::Batteries());
    // Braces make a list of one pause of 200000 microseconds. Comparing the whole list also shows
    // that no other pause was asked for.
    EXPECT_EQ(fakes::ThePauses.Asked_us, std::vector<useconds_t>{200000});
}

TEST_F(Checks, UltraSonicPollsArePaused)
{
    Set([](BoardSettings& s) { s.UltrasonicReadyPolls = 4; });
    fakes::ThePauses.Record();
    Run(CheckUpInspector::UltraSonic());
    const int Polls = Requests('u');
    // Three sensors need at least one poll each, so more than three means that some were repeated.
    EXPECT_GT(Polls, 3); // some polls found their sensor not ready
    // Parentheses here, unlike the braces above: Polls elements, each of 1000 microseconds.
    EXPECT_EQ(fakes::ThePauses.Asked_us, std::vector<useconds_t>(static_cast<size_t>(Polls), 1000));
}

class RecordedChecks : public Checks
{
protected:
    nlohmann::json Written(RunRecord& Record)
    {
        // Set before Take_Settings, which is given the robot. The run directory has to be known
        // before Write, as the file is read back from there.
        snprintf(Robot->Data_directory, sizeof Robot->Data_directory, "%s", Workspace.Path().c_str());
        Record.Take_Settings(Robot);
        Record.Set_RunDirectory(Workspace.Path().c_str());
        EXPECT_EQ(Record.Write(), 1);
        std::ifstream File(Workspace.Path() + "/" + RecordFormat::FileName);
        // With exceptions turned off, a missing or malformed file gives a discarded value. Callers
        // must test is_discarded before using the result.
        return nlohmann::json::parse(File, nullptr, false);
    }

    TempDirectory Workspace;
};

// An NTP step of the wall clock while the operator is awaited does not reach
// the recorded wait, which is taken on the monotonic clock alone.
TEST_F(RecordedChecks, WaitIsTakenOnTheMonotonicClock)
{
    const long long Start_ns = 5000LL * 1000000000LL;
    const long long Wait_ns = 1234LL * 1000000LL;
    Set([](BoardSettings& s) { s.BatteryPower_mV = 18500; });
    RunRecord Record;
    // Frozen before the check runs, so the recorded wait can only come from the step made by the
    // operator.
    fakes::TheMonotonicClock.Freeze(Start_ns);
    {
        Operator Person({{0, [&] {
                              // Both clocks change during the wait, before the click. The wall
                              // clock goes back an hour, which would make a wait taken on it
                              // negative; the monotonic one advances by 1234 ms.
                              fakes::TheWallClock.Step_s = -3600;
                              fakes::TheMonotonicClock.Now_ns = Start_ns + Wait_ns;
                          }}});
        Run(CheckUpInspector::Batteries(), &Record);
    }
    const nlohmann::json R = Written(Record);
    ASSERT_FALSE(R.is_discarded());
    // Electronics, then power. The second is the line that was acknowledged and so carries the
    // wait.
    ASSERT_EQ(R["lines"].size(), 2u);
    EXPECT_EQ(R["lines"][1]["wait_ms"], 1234) << R["lines"][1];
}

// The readings are the values the checks judged, not their printed text, each as
// the shortest number that reads back to it: a request that failed measured
// nothing, a NaN is told as such.
struct ReadingCase
{
    const char* Name;
    std::function<void()> Prepare;
    nlohmann::json Expected;
};

class RecordedReadings : public RecordedChecks, public ::testing::WithParamInterface<ReadingCase>
{
};

TEST_P(RecordedReadings, AreTheJudgedValues)
{
    GetParam().Prepare();
    RunRecord Record;
    // Two checks fill the same record, so the four readings end up together in one file.
    Run(CheckUpInspector::Batteries(), &Record);
    Run(CheckUpInspector::Inclinometer(), &Record);
    const nlohmann::json R = Written(Record);
    ASSERT_FALSE(R.is_discarded());
    EXPECT_EQ(R["readings"], GetParam().Expected);
}

// 0.2f widened to double is not exactly 0.2, yet 0.2 is the shortest number that reads back to
// that float. A pitch of -0.0001 would show as -0.000 with the printed three decimals. JSON has no
// NaN, hence the text "nan", while a failed request gives null.
INSTANTIATE_TEST_SUITE_P(
    Values, RecordedReadings,
    ::testing::Values(ReadingCase{"Measured",
                                  [] {
                                      Set([](BoardSettings& s) {
                                          s.BatteryElec_mV = 22805;
                                          s.BatteryPower_mV = 18500;
                                          s.Roll = 0.2f;
                                          s.Pitch = -0.0001f;
                                      });
                                  },
                                  {{"battery_electronics_V", 22.805},
                                   {"battery_power_V", 18.5},
                                   {"roll_rad", 0.2},
                                   {"pitch_rad", -0.0001}}},
                      ReadingCase{"NotANumber",
                                  [] { Set([](BoardSettings& s) { s.Pitch = std::numeric_limits<float>::quiet_NaN(); }); },
                                  {{"battery_electronics_V", 22.8},
                                   {"battery_power_V", 23.5},
                                   {"roll_rad", 0.012},
                                   {"pitch_rad", "nan"}}},
                      ReadingCase{"NotMeasured", [] { Spoil("bi"); },
                                  {{"battery_electronics_V", nullptr},
                                   {"battery_power_V", nullptr},
                                   {"roll_rad", nullptr},
                                   {"pitch_rad", nullptr}}}),
    [](const ::testing::TestParamInfo<ReadingCase>& Info) { return std::string(Info.param.Name); });

// A stop signal ends the acknowledgement wait and the motion loops, which have no
// limit of their own; no further line is shown and the tracks are stopped.
volatile sig_atomic_t StopFlag = 0;

void NoteStop(int Signal)
{
    // Storing into a volatile sig_atomic_t is among the few things a signal handler may do. The
    // signal's number is not zero, so it serves as the flag and also tells the test which signal
    // came.
    StopFlag = Signal;
}

struct StopCase
{
    const char* Name;
    CheckUpInspector::Check (*Which)();
    std::function<void()> Prepare;
    char Polled; // the request the check repeats until the signal
    std::string Expected;
    // 0 where the check does not drive the tracks; for the left track 2, the command that drives
    // and the one that stops.
    int VelocityCommands;
};

class StoppedChecks : public Checks, public ::testing::WithParamInterface<StopCase>
{
protected:
    void SetUp() override
    {
        Checks::SetUp();
        // Cleared before the handler is installed, because the previous case left it set and the
        // check would stop at once.
        StopFlag = 0;
        struct sigaction Action = {};
        Action.sa_handler = NoteStop;
        // Interrupted system calls that can be restarted carry on, so the check learns of the stop
        // from the flag and not from a failed read.
        Action.sa_flags = SA_RESTART;
        sigemptyset(&Action.sa_mask);
        sigaction(SIGUSR1, &Action, &Saved);
    }
    void TearDown() override
    {
        sigaction(SIGUSR1, &Saved, nullptr);
        Checks::TearDown();
    }

    struct sigaction Saved = {};
};

TEST_P(StoppedChecks, ReturnAtTheSignal)
{
    // Set before Prepare, whose changes are added to this one. With the board's operator on, the
    // acknowledgement wait could end without the signal.
    Set([](BoardSettings& s) { s.AutoPressAfter = 0; }); // nobody acknowledges
    GetParam().Prepare();
    const char Polled = GetParam().Polled;
    // Prepare may already have caused requests, so the five polls are counted from here.
    const int Before = Requests(Polled);
    const pthread_t Main = pthread_self();
    std::string Output;
    {
        // Five requests show that the check is repeating its poll. The signal goes to the main
        // thread, which runs the check. The block ends with the join, so the helper is finished
        // before the assertions; had the check returned early, StopFlag could still be 0.
        OnCondition Signal([Polled, Before] { return Requests(Polled) >= Before + 5; },
                           [Main] { pthread_kill(Main, SIGUSR1); });
        CheckUp Verif;
        Verif.Set_StopFlag(&StopFlag);
        fakes::ThePauses.Record();
        testing::internal::CaptureStdout();
        (Verif.*GetParam().Which())(Robot);
        Output = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(StopFlag, SIGUSR1);
    EXPECT_EQ(Output, GetParam().Expected);
    EXPECT_EQ(Requests('V'), GetParam().VelocityCommands);
    // An acknowledged error is followed by a pause of 200000 microseconds. A wait ended by the
    // signal must skip it, while shorter pauses are allowed.
    for (useconds_t Pause : fakes::ThePauses.Asked_us)
        EXPECT_LT(Pause, 200000u); // no acknowledgement's pause
}

// The stopped wait still clears its prompt line with "\033[K". In LeftTrack neither a motion line
// nor "Stop motors" is printed, although the second velocity command is sent, so the count of
// commands is what shows that the tracks were stopped.
INSTANTIATE_TEST_SUITE_P(
    Loops, StoppedChecks,
    ::testing::Values(StopCase{"AcknowledgementWait", CheckUpInspector::Batteries,
                               [] { Set([](BoardSettings& s) { s.BatteryPower_mV = 18500; }); }, 'p',
                               Transcript()
                                   .Ok("Batteries [electronics] 22.80V")
                                   .Error("Batteries [Power] 18.50V")
                                   .Text(Transcript::Prompt)
                                   .Text("\033[K")
                                   .Bytes(),
                               0},
                      StopCase{"Servomotor", CheckUpInspector::Servomotor,
                               [] { Set([](BoardSettings& s) { s.ServoStuck = true; }); }, 's',
                               Transcript().Ok("Servomotor set speed").Ok("Servomotor set position").Bytes(), 0},
                      StopCase{"LeftTrack", CheckUpInspector::Tracks,
                               [] { Set([](BoardSettings& s) { s.Stuck = StuckTrack::Left; }); }, 'm',
                               Transcript().Ok("Enabling track's motors").Ok("Set tracks velocity").Bytes(),
                               2}), // driving, then stopped
    [](const ::testing::TestParamInfo<StopCase>& Info) { return std::string(Info.param.Name); });

} // namespace
