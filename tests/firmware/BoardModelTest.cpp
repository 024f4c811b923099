// The link against the board model: every failure the host must survive,
// the robot model the checks rely on, and what the model counts.

#include "BoardFixture.h"
#include "FakeClock.h"
#include "PtyPeer.h"

#include <cmath>
#include <functional>

namespace {

using SteadyClock = std::chrono::steady_clock;

// One row of the table that drives the tests over all commands: the opcode is the key for request
// counts and for limiting a fault, and Run makes the call through the driver. Outputs go to locals
// and are dropped, so just the result code is compared.
struct CommandCase
{
    const char* Name;
    unsigned char Opcode;
    // How many status bytes the reply carries. A bad status byte at position n, counted from 1,
    // gives the result -3 - n, so this also bounds the failure codes a command can give.
    int StatusBytes;
    int Healthy; // result on a healthy board
    std::function<int(FirmWare&)> Run;
};

// Three tests loop over this table, so a new row must hold for all of them: its healthy result,
// its count of one request, its -3 on a corrupt reply and its status codes.
const CommandCase Commands[] = {
    {"GetBatteryVoltage_mV", 'b', 0, 1, [](FirmWare& F) { unsigned short A, B; return F.GetBatteryVoltage_mV(&A, &B); }},
    {"GetRollPitch", 'i', 0, 1, [](FirmWare& F) { float A, B; return F.GetRollPitch(&A, &B); }},
    {"GetServoPosition", 's', 0, 1, [](FirmWare& F) { unsigned short A; return F.GetServoPosition(&A); }},
    {"GetButtonStatus", 'p', 0, 0, [](FirmWare& F) { return F.GetButtonStatus(); }},
    {"SetServoPosition", 'S', 1, 1, [](FirmWare& F) { return F.SetServoPosition(512); }},
    {"SetServoSpeed", 'T', 1, 1, [](FirmWare& F) { return F.SetServoSpeed(256); }},
    {"Tracks_Enable", 'E', 2, 1, [](FirmWare& F) { return F.Tracks_Enable(); }},
    {"Tracks_SetVelocity", 'V', 2, 1, [](FirmWare& F) { return F.Tracks_SetVelocity(0, 0); }},
    {"Tracks_SetAcceleration", 'A', 4, 1, [](FirmWare& F) { return F.Tracks_SetAcceleration(100); }},
    {"Tracks_GetPosition", 'm', 2, 1, [](FirmWare& F) { int A, B; return F.Tracks_GetPosition(&A, &B); }},
    {"Tracks_GetCurrent", 'c', 2, 1, [](FirmWare& F) { int A, B; return F.Tracks_GetCurrent(&A, &B); }},
    {"US_RequestMeasurement", 'U', 1, 1, [](FirmWare& F) { return F.US_RequestMeasurement(1); }},
    {"US_GetRange", 'u', 1, 1, [](FirmWare& F) {
         // Two requests in one row. The expected -4 is turned into 1, and a failure of either step
         // comes out as 0, so the real code is lost; tests of failure codes must treat this row
         // apart.
         short R;
         return F.US_RequestMeasurement(3) == 1 && F.US_GetRange(3, &R) == -4 ? 1 : 0; // not ready yet: -4
     }},
};

// Adds nothing to the fixture but a suite name. GoogleTest builds a new object for each test, so
// settings and request counts do not carry over.
class BoardLink : public BoardFixture
{
};

TEST_F(BoardLink, EveryCommandSucceedsAndIsCounted)
{
    for (const CommandCase& Command : Commands)
        EXPECT_EQ(Command.Run(Host), Command.Healthy) << Command.Name;
    BoardStats Stats = Board.Stats();
    EXPECT_EQ(Stats.InvalidFrames, 0);
    // Counting waits until the whole table has run, because the 'u' row at its end adds a second
    // 'U' request.
    for (const CommandCase& Command : Commands) {
        int Expected = Command.Opcode == 'U' ? 2 : 1; // the range case asks for a measurement too
        EXPECT_EQ(Board.RequestCount(Command.Opcode), Expected) << Command.Name;
    }
}

TEST_F(BoardLink, ChecksumAndLengthFaultsGiveMinusThree)
{
    // FaultOpcodes is left unset here, so the fault strikes the replies to all commands.
    for (ReplyFault Fault : {ReplyFault::BadChecksum, ReplyFault::LenPastEnd}) {
        Set([&](BoardSettings& S) { S.Fault = Fault; });
        for (const CommandCase& Command : Commands) {
            // The row's Run would stop at its failed measurement request and return 0, so the
            // range query is called directly. The 77 shows that a corrupt reply leaves the output
            // alone.
            if (Command.Opcode == 'u') {
                short Range = 77;
                EXPECT_EQ(Host.US_GetRange(1, &Range), -3);
                EXPECT_EQ(Range, 77);
            } else {
                EXPECT_EQ(Command.Run(Host), -3) << Command.Name;
            }
        }
    }
}

TEST_F(BoardLink, EachStatusByteHasItsOwnCode)
{
    for (const CommandCase& Command : Commands) {
        if (Command.Opcode == 'u')
            continue; // its test is the range's sign, below
        // Four is the largest StatusBytes in the table. Positions beyond a command's own count are
        // tried too, and must change nothing.
        for (int Index = 1; Index <= 4; Index++) {
            Set([&](BoardSettings& S) {
                S.Fault = ReplyFault::BadStatus;
                S.FaultStatusIndex = Index;
                S.FaultOpcodes = std::string(1, static_cast<char>(Command.Opcode));
            });
            // For Tracks_Enable, with two status bytes, positions 1 and 2 give -4 and -5, while 3
            // and 4 leave the healthy 1.
            int Expected = Index <= Command.StatusBytes ? -3 - Index : Command.Healthy;
            EXPECT_EQ(Command.Run(Host), Expected) << Command.Name << " status byte " << Index;
        }
    }
}

TEST_F(BoardLink, QueriesLeaveOutputsUntouchedOnStatusFailure)
{
    Set([](BoardSettings& S) {
        S.Fault = ReplyFault::BadStatus;
        S.FaultStatusIndex = 2;
    });
    // Two different start values, so that a write to either output, or a swap, would show. Status
    // byte 2 gives -3 - 2 = -5.
    int Left = 11, Right = 22;
    EXPECT_EQ(Host.Tracks_GetPosition(&Left, &Right), -5);
    EXPECT_EQ(Host.Tracks_GetCurrent(&Left, &Right), -5);
    EXPECT_EQ(Left, 11);
    EXPECT_EQ(Right, 22);
}

TEST_F(BoardLink, SilentBoardGivesMinusTwoAfterOneSecondThenRecovers)
{
    Set([](BoardSettings& S) { S.Fault = ReplyFault::Silent; });
    unsigned short Elec = 1, Power = 2;
    timeval Start = FakeClock::Read(); // the clock the link's stopwatch reads
    EXPECT_EQ(Host.GetBatteryVoltage_mV(&Elec, &Power), -2);
    timeval End = FakeClock::Read();
    // Seconds and microseconds are joined into one number before comparing, as the microseconds
    // alone can go backwards when the second rolls over.
    EXPECT_GE((End.tv_sec - Start.tv_sec) * 1000000L + (End.tv_usec - Start.tv_usec), 1000000L);
    EXPECT_EQ(Elec, 1);
    Set([](BoardSettings& S) { S.Fault = ReplyFault::None; });
    EXPECT_EQ(Host.GetBatteryVoltage_mV(&Elec, &Power), 1);
    // The silent board still read and counted the request it did not answer; the second is the one
    // that succeeded.
    EXPECT_EQ(Board.RequestCount('b'), 2);
}

// A board that hangs up: the request it never answers fails as soon as the
// line is gone, and every later one at once on its write, with no time-out
// waited out, so that a caller can pace itself.
TEST_F(BoardLink, HungUpBoardFailsEveryRequestAtOnce)
{
    // Two requests are answered; the third is still read and counted, then the line drops without
    // a reply.
    Set([](BoardSettings& S) { S.HangUpAfter = 2; });
    EXPECT_EQ(Host.GetButtonStatus(), 0);
    EXPECT_EQ(Host.GetButtonStatus(), 0);
    auto Start = SteadyClock::now();
    EXPECT_EQ(Host.GetButtonStatus(), -2) << "its reply never comes";
    const int Later = 20;
    for (int i = 0; i < Later; i++)
        EXPECT_EQ(Host.GetButtonStatus(), -1) << "the request cannot be written";
    auto Spent = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - Start);
    // The link's reply time-out is one second, so a single wait among these 21 failing calls would
    // break this limit.
    EXPECT_LT(Spent.count(), 1000) << "not one reply time-out waited out";
    EXPECT_EQ(Board.Stats().HangUps, 1);
    // Two answered and one dropped. The twenty later calls failed on their write and never reached
    // the model.
    EXPECT_EQ(Board.RequestCount('p'), 3);
    EXPECT_FALSE(Board.HostConnected());
}

TEST_F(BoardLink, TruncatedReplyGivesMinusTwo)
{
    Set([](BoardSettings& S) {
        S.Fault = ReplyFault::Truncated;
        // Only the servo query is cut short, so the button query below shows that the leftover
        // bytes do not spoil the next exchange.
        S.FaultOpcodes = "s";
    });
    unsigned short Position = 7;
    EXPECT_EQ(Host.GetServoPosition(&Position), -2);
    EXPECT_EQ(Position, 7);
    EXPECT_EQ(Host.GetButtonStatus(), 0);
}

TEST_F(BoardLink, LateShortReplyIsDrainedByTheNextCommand)
{
    Set([](BoardSettings& S) {
        S.Fault = ReplyFault::Late;
        S.FaultOpcodes = "p";
        // Longer than the one-second reply time-out, so the call gives up before the bytes arrive.
        S.LateReply_ms = 1300;
        // The late reply carries a 1 and the later one a 0, so the two can be told apart.
        S.ButtonHeld = true;
    });
    EXPECT_EQ(Host.GetButtonStatus(), -2);
    // A whole button reply is five bytes: two of header, the length, the status and the checksum.
    // Without this wait the next command could drain too early and then read the stale reply as
    // its own.
    ASSERT_TRUE(WaitReadable(Link.c_str(), 5)); // the late reply is now waiting on the line
    Set([](BoardSettings& S) {
        S.Fault = ReplyFault::None;
        S.ButtonHeld = false;
    });
    EXPECT_EQ(Host.GetButtonStatus(), 0); // not the stale 1
}

TEST_F(BoardLink, LateLongReplyIsDrainedOverSeveralCommands)
{
    Set([](BoardSettings& S) {
        S.Fault = ReplyFault::Late;
        S.FaultOpcodes = "m";
    });
    int Left, Right;
    EXPECT_EQ(Host.Tracks_GetPosition(&Left, &Right), -2);
    ASSERT_TRUE(WaitReadable(Link.c_str(), 14));
    Set([](BoardSettings& S) { S.Fault = ReplyFault::None; });
    // Fourteen late bytes are more than one drain takes.
    EXPECT_EQ(Host.Tracks_GetPosition(&Left, &Right), -3);
    // One drain takes nine bytes, which left five of the fourteen. The read then took those five
    // and nine of the new reply, hence -3, and the five still over go in a later drain. Attempts
    // under 5 means success within four more calls.
    int Attempts = 1;
    while (Host.Tracks_GetPosition(&Left, &Right) != 1 && Attempts < 5)
        Attempts++;
    EXPECT_LT(Attempts, 5);
}

TEST_F(BoardLink, StrayBytesBetweenExchanges)
{
    // Each command starts only once the previous reply's stray bytes are waiting.
    Set([](BoardSettings& S) { S.StrayBytes = 9; });
    // Nine is the most that one drain clears, so ten rounds in a row must work without any bytes
    // piling up.
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(Host.GetButtonStatus(), 0) << i;
        ASSERT_TRUE(WaitReadable(Link.c_str(), 9));
    }

    // Twelve are too many for one drain: the next reply starts with three of them.
    Set([](BoardSettings& S) { S.StrayBytes = 12; });
    EXPECT_EQ(Host.GetButtonStatus(), 0);
    ASSERT_TRUE(WaitReadable(Link.c_str(), 12));
    Set([](BoardSettings& S) { S.StrayBytes = 0; });
    // The drain takes nine of the twelve. The five-byte read gets the last three and the first two
    // bytes of the real reply, which is no valid frame. Three bytes of that reply stay behind for
    // the next drain.
    EXPECT_EQ(Host.GetButtonStatus(), -3);
    ASSERT_TRUE(WaitReadable(Link.c_str(), 3)); // the rest of that reply
    EXPECT_EQ(Host.GetButtonStatus(), 0);
}

TEST_F(BoardLink, WriteFailsOnceTheBoardHasGone)
{
    EXPECT_EQ(Host.GetButtonStatus(), 0);
    Board.Stop();
    // With the model stopped the write itself fails, which is -1; a -2 would mean that the request
    // went out and no reply came.
    EXPECT_EQ(Host.GetButtonStatus(), -1);
    EXPECT_EQ(Host.SetServoPosition(512), -1);
}

TEST_F(BoardLink, ServoReachesItsTargetUnlessStuck)
{
    ASSERT_EQ(Host.SetServoSpeed(256), 1);
    ASSERT_EQ(Host.SetServoPosition(512), 1);
    unsigned short Position = 0;
    int Passes = 0;
    auto Start = SteadyClock::now();
    // Leaves the loop once within 2 of the target or after 1500 passes. The exact 512 checked
    // afterwards shows that the servo lands on its target and does not just pass close by.
    do {
        ASSERT_EQ(Host.GetServoPosition(&Position), 1);
        SleepMs(1);
    } while ((Position < 510 || Position > 514) && ++Passes < 1500);
    EXPECT_LT(Passes, 1500);
    EXPECT_LT(SteadyClock::now() - Start, std::chrono::seconds(3));
    EXPECT_EQ(Position, 512);

    // The target is still 512, so a servo that could move would leave 100 during the sleep.
    Set([](BoardSettings& S) {
        S.ServoStuck = true;
        S.ServoPosition = 100;
    });
    SleepMs(300);
    ASSERT_EQ(Host.GetServoPosition(&Position), 1);
    EXPECT_EQ(Position, 100);
}

// Polls one track as the check does; returns the polls it took to reach 4000.
int PollsToReach(FirmWare& Host, bool LeftTrack, int Limit)
{
    int Left = 0, Right = 0;
    for (int Polls = 1; Polls <= Limit; Polls++) {
        EXPECT_EQ(Host.Tracks_GetPosition(&Left, &Right), 1);
        if ((LeftTrack ? Left : Right) >= 4000)
            return Polls;
        SleepMs(10);
    }
    // One more than the limit, so that never arriving differs from arriving on the last poll.
    return Limit + 1;
}

TEST_F(BoardLink, DrivenTracksReachTheirPositionAndStuckOnesDoNot)
{
    ASSERT_EQ(Host.Tracks_Enable(), 1);
    ASSERT_EQ(Host.Tracks_SetVelocity(150, 0), 1);
    EXPECT_LT(PollsToReach(Host, true, 200), 20);
    ASSERT_EQ(Host.Tracks_SetVelocity(0, 150), 1);
    EXPECT_LT(PollsToReach(Host, false, 200), 20);
    int LeftCurrent, RightCurrent;
    // Only the right track is driven at this point, so the current also shows that left and right
    // are not swapped.
    ASSERT_EQ(Host.Tracks_GetCurrent(&LeftCurrent, &RightCurrent), 1);
    EXPECT_EQ(LeftCurrent, 0);
    EXPECT_GT(RightCurrent, 0);

    // The tracks are stopped before the reference positions are read; otherwise the left one could
    // still move between that reading and the fault.
    ASSERT_EQ(Host.Tracks_SetVelocity(0, 0), 1);
    int Left, Right;
    ASSERT_EQ(Host.Tracks_GetPosition(&Left, &Right), 1);
    Set([](BoardSettings& S) { S.Stuck = StuckTrack::Left; });
    ASSERT_EQ(Host.Tracks_SetVelocity(150, 150), 1);
    SleepMs(200);
    int LeftAfter, RightAfter;
    ASSERT_EQ(Host.Tracks_GetPosition(&LeftAfter, &RightAfter), 1);
    EXPECT_EQ(LeftAfter, Left);
    EXPECT_GT(RightAfter, Right);
}

TEST_F(BoardLink, MotionCountsReadingsSoRunsRepeat)
{
    Set([](BoardSettings& S) {
        S.Stuck = StuckTrack::Left;
        S.TrackStuckPolls = 3;
        S.ServoStuckPolls = 2;
    });
    ASSERT_EQ(Host.Tracks_Enable(), 1);
    ASSERT_EQ(Host.Tracks_SetVelocity(150, 75), 1);
    std::string Seen;
    for (int i = 0; i < 5; i++) {
        int Left = -1, Right = -1;
        ASSERT_EQ(Host.Tracks_GetPosition(&Left, &Right), 1);
        Seen += std::to_string(Left) + "/" + std::to_string(Right) + " ";
    }
    // Right, at 75, gains 2000 with each reading. Left, at 150, gains 4000, but only after its
    // three stuck readings: 0, 0, 0, 4000, 8000.
    EXPECT_EQ(Seen, "0/2000 0/4000 0/6000 4000/8000 8000/10000 ");

    ASSERT_EQ(Host.SetServoSpeed(256), 1);
    ASSERT_EQ(Host.SetServoPosition(512), 1);
    Seen.clear();
    for (int i = 0; i < 3; i++) {
        unsigned short Position = 0;
        ASSERT_EQ(Host.GetServoPosition(&Position), 1);
        Seen += std::to_string(Position) + " ";
    }
    // The start position is seen for the two stuck readings, and the third is already at the
    // target.
    EXPECT_EQ(Seen, "300 300 512 ");
}

TEST_F(BoardLink, TracksStayPutUntilEnabled)
{
    // The velocity is accepted with 1 even though the tracks are not enabled; only the motion is
    // held back.
    ASSERT_EQ(Host.Tracks_SetVelocity(150, 150), 1);
    SleepMs(100);
    // Start values other than 0, so the zeros below must have come from the reply.
    int Left = 5, Right = 5;
    ASSERT_EQ(Host.Tracks_GetPosition(&Left, &Right), 1);
    EXPECT_EQ(Left, 0);
    EXPECT_EQ(Right, 0);
}

TEST_F(BoardLink, ButtonPressReleaseClickAndAutoPress)
{
    EXPECT_EQ(Host.GetButtonStatus(), 0);
    Board.Press();
    EXPECT_EQ(Host.GetButtonStatus(), 1);
    EXPECT_EQ(Host.GetButtonStatus(), 1);
    Board.Release();
    EXPECT_EQ(Host.GetButtonStatus(), 0);

    // A click lasts for a number of polls, not a time, so its two pressed readings do not depend
    // on the machine's speed.
    Set([](BoardSettings& S) { S.PressPolls = 2; });
    Board.Click();
    EXPECT_EQ(Host.GetButtonStatus(), 1);
    EXPECT_EQ(Host.GetButtonStatus(), 1);
    EXPECT_EQ(Host.GetButtonStatus(), 0);

    // An unattended operator: presses after four polls in a row, then lets go.
    Set([](BoardSettings& S) { S.AutoPressAfter = 4; });
    ASSERT_EQ(Host.Tracks_Enable(), 1); // starts a fresh run of polls
    std::string Seen;
    for (int i = 0; i < 8; i++)
        Seen += std::to_string(Host.GetButtonStatus());
    // Four polls read 0, the press then lasts the two polls still set in PressPolls, and the
    // button is up again.
    EXPECT_EQ(Seen, "00001100");

    // Any other request breaks the run of polls.
    ASSERT_EQ(Host.Tracks_Enable(), 1);
    Seen.clear();
    for (int i = 0; i < 8; i++) {
        Seen += std::to_string(Host.GetButtonStatus());
        if (i == 2) {
            EXPECT_EQ(Host.Tracks_Enable(), 1);
        }
    }
    // The request after the third poll restarts the count: three zeros, four more zeros, then the
    // press on the eighth poll.
    EXPECT_EQ(Seen, "00000001");

    // A held button is let go of.
    Board.Press();
    ASSERT_EQ(Host.Tracks_Enable(), 1);
    Seen.clear();
    for (int i = 0; i < 7; i++)
        Seen += std::to_string(Host.GetButtonStatus());
    // With the button already down, the run of four polls ends in a release instead of a press.
    EXPECT_EQ(Seen, "1111000");
}

TEST_F(BoardLink, UltrasonicMeasurementBecomesReady)
{
    short Range = 0;
    EXPECT_EQ(Host.US_FullMeasurement(2, &Range), 1);
    EXPECT_EQ(Range, 120);
    EXPECT_EQ(Board.RequestCount('U'), 1);
    // The not-ready polls come first, then one more brings the range. The measurement itself is
    // requested just once.
    EXPECT_EQ(Board.RequestCount('u'), Board.Current().UltrasonicReadyPolls + 1);

    // An unknown sensor is refused.
    EXPECT_EQ(Host.US_RequestMeasurement(4), -4);
}

TEST_F(BoardLink, UltrasonicRefusedRequestMakesNoPoll)
{
    Set([](BoardSettings& S) {
        S.Fault = ReplyFault::BadStatus;
        S.FaultOpcodes = "U";
    });
    short Range = 33;
    // US_FullMeasurement has codes of its own: -1 is a refused request, with the output left
    // alone, and -2 a range that never came, with the output set to -1.
    EXPECT_EQ(Host.US_FullMeasurement(1, &Range), -1);
    EXPECT_EQ(Range, 33);
    EXPECT_EQ(Board.RequestCount('u'), 0);
}

TEST_F(BoardLink, UltrasonicNeverReadyGivesUpAfter250Polls)
{
    Set([](BoardSettings& S) {
        S.Fault = ReplyFault::BadStatus;
        S.FaultOpcodes = "u";
    });
    short Range = 33;
    EXPECT_EQ(Host.US_FullMeasurement(1, &Range), -2);
    EXPECT_EQ(Range, -1);
    EXPECT_EQ(Board.RequestCount('u'), 250);
}

TEST_F(BoardLink, RobotValuesAsSet)
{
    Set([](BoardSettings& S) {
        // Both voltages lie 1 mV outside the 20000 to 25000 band that the defaults are held to
        // below, and the model must pass them on without clamping.
        S.BatteryElec_mV = 19999;
        S.BatteryPower_mV = 25001;
        S.Roll = std::nanf("");
        S.Pitch = 0.2f;
    });
    unsigned short Elec, Power;
    ASSERT_EQ(Host.GetBatteryVoltage_mV(&Elec, &Power), 1);
    EXPECT_EQ(Elec, 19999);
    EXPECT_EQ(Power, 25001);
    float Roll, Pitch;
    ASSERT_EQ(Host.GetRollPitch(&Roll, &Pitch), 1);
    EXPECT_TRUE(std::isnan(Roll));
    EXPECT_EQ(Pitch, 0.2f);
}

TEST_F(BoardLink, DefaultsPassTheChecks)
{
    BoardSettings Defaults;
    for (unsigned short Battery : {Defaults.BatteryElec_mV, Defaults.BatteryPower_mV}) {
        EXPECT_GE(Battery, 20000);
        EXPECT_LE(Battery, 25000);
    }
    for (float Angle : {Defaults.Roll, Defaults.Pitch})
        EXPECT_LE(std::fabs(static_cast<double>(Angle)), 0.056);
    EXPECT_FALSE(Defaults.ButtonHeld);
    EXPECT_EQ(Defaults.GreetingDelay_ms, 2000);
}

// The model's own bytes, seen by a raw reader on the line.
TEST_F(BoardLink, RepliesAreByteExact)
{
    // Values whose bytes differ, so a wrong byte order shows: 1000 is 0x03E8 and goes out as E8
    // 03, low byte first.
    Set([](BoardSettings& S) {
        S.BatteryElec_mV = 1000;
        S.BatteryPower_mV = 1500;
        S.Roll = 0.5f;
        S.Pitch = -0.25f;
        S.ServoPosition = 512;
    });
    TtyLink Raw;
    ASSERT_EQ(Raw.Open(Link.c_str(), 115200), 1);
    // A frame is FF FF, a length, that many bytes, and a checksum: the inverted low byte of the
    // sum from the length on. For the first request 01 + 62 = 63, inverted 9C.
    struct
    {
        Bytes Request;
        const char* Reply;
    } Cases[] = {
        {{0xFF, 0xFF, 0x01, 0x62, 0x9C}, "FF FF 04 E8 03 DC 05 2F"},
        {{0xFF, 0xFF, 0x01, 0x69, 0x95}, "FF FF 08 00 00 00 3F 00 00 80 BE 7A"},
        {{0xFF, 0xFF, 0x01, 0x73, 0x8B}, "FF FF 02 00 02 FB"},
        {{0xFF, 0xFF, 0x01, 0x70, 0x8E}, "FF FF 01 00 FE"},
        {{0xFF, 0xFF, 0x03, 0x53, 0x00, 0x02, 0xA7}, "FF FF 01 01 FD"},
        {{0xFF, 0xFF, 0x02, 0x55, 0x02, 0xA6}, "FF FF 01 00 FE"},
        {{0xFF, 0xFF, 0x01, 0x6D, 0x91}, "FF FF 0A 01 01 00 00 00 00 00 00 00 00 F3"},
    };
    for (const auto& Case : Cases) {
        ASSERT_EQ(Raw.Write(Case.Request.data(), static_cast<unsigned int>(Case.Request.size())), 1);
        // Each byte takes two digits and a space, except that the last has no space: 23 characters
        // plus 1, over 3, is 8 bytes.
        size_t Size = (std::string(Case.Reply).size() + 1) / 3;
        unsigned char Reply[32] = {};
        EXPECT_EQ(Raw.Read(Reply, static_cast<unsigned int>(Size), 1000), 1);
        EXPECT_EQ(Hex(Bytes(Reply, Reply + Size)), Case.Reply);
    }
}

TEST_F(BoardLink, MalformedFramesAreCountedAndSkipped)
{
    TtyLink Raw;
    ASSERT_EQ(Raw.Open(Link.c_str(), 115200), 1);
    // Each entry breaks one rule only. The second and third have correct checksums (01 + 99 = 9A,
    // inverted 65), so they are turned down for their opcode and length alone.
    const Bytes Garbage[] = {
        {0xFF, 0xFF, 0x01, 0x62, 0x00},       // wrong checksum
        {0xFF, 0xFF, 0x01, 0x99, 0x65},       // unknown opcode
        {0xFF, 0xFF, 0x02, 0x62, 0x00, 0x9B}, // wrong length for the opcode
        {0x12, 0x34},                         // no header
    };
    for (const Bytes& Frame : Garbage)
        ASSERT_EQ(Raw.Write(Frame.data(), static_cast<unsigned int>(Frame.size())), 1);
    EXPECT_EQ(Host.GetButtonStatus(), 0); // answered after the garbage
    EXPECT_EQ(Board.Stats().InvalidFrames, 4);
    // Two of the bad frames carry the battery opcode 0x62, yet neither counts as a request.
    EXPECT_EQ(Board.RequestCount('b'), 0);
    std::string Text = Board.StatsText();
    EXPECT_NE(Text.find("GetButtonStatus 1\n"), std::string::npos) << Text;
    EXPECT_NE(Text.find("invalid_frames 4\n"), std::string::npos) << Text;
}

TEST(BoardModelLink, PublishesAStableLinkAndRemovesIt)
{
    std::string Link = UniqueLinkPath("link");
    {
        // The inner scope destroys the model before the path is checked again below.
        BoardModel Board;
        ASSERT_TRUE(Board.Start(Link));
        // readlink adds no terminating zero; the zeroed buffer and the size less one supply it.
        char Target[256] = {};
        ASSERT_GT(readlink(Link.c_str(), Target, sizeof(Target) - 1), 0);
        EXPECT_EQ(std::string(Target), Board.SlavePath());
        EXPECT_FALSE(Board.HostConnected());
    }
    EXPECT_NE(access(Link.c_str(), F_OK), 0);
}

} // namespace
