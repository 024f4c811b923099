// Exact request and reply bytes of every command, against a hand-played board.

#include "FakeClock.h"
#include "FirmWare.h"
#include "FirmWareAccess.h"
#include "PtyPeer.h"

#include <functional>
#include <gtest/gtest.h>
#include <sstream>

namespace {

// Outputs are rendered as text so that one table covers every command;
// "untouched" marks outputs still holding their sentinels.
using Command = std::function<int(FirmWare&, std::string*)>;

// Both sentinels must stay clear of the values the table's replies decode to, or a stored result
// would print as "untouched".
const short SentinelShort = 4321;
const int SentinelInt = 98765;

// Both arguments deduce T, so they must have the same type. Callers with unsigned short outputs
// name T explicitly because SentinelShort is a plain short.
template <typename T> std::string Show(T Value, T Sentinel)
{
    // Exact comparison is sound for the floats too: an output that was not written still holds the
    // very 9.f it was initialised with.
    if (Value == Sentinel)
        return "untouched";
    std::ostringstream Text;
    Text << Value;
    return Text.str();
}

// The two outputs are joined by a space, in argument order. The reply bytes E8 03 DC 05 are two
// little-endian words, 0x03E8 and 0x05DC, and so become "1000 1500".
Command Battery = [](FirmWare& F, std::string* Out) {
    unsigned short Elec = SentinelShort, Power = SentinelShort;
    int Result = F.GetBatteryVoltage_mV(&Elec, &Power);
    *Out = Show<unsigned short>(Elec, SentinelShort) + " " + Show<unsigned short>(Power, SentinelShort);
    return Result;
};
// The reply carries two little-endian IEEE floats: 00 00 00 3F is 0x3F000000, or 0.5, and 00 00 80
// BE is 0xBE800000, or -0.25.
Command RollPitch = [](FirmWare& F, std::string* Out) {
    float Roll = 9.f, Pitch = 9.f;
    int Result = F.GetRollPitch(&Roll, &Pitch);
    *Out = Show(Roll, 9.f) + " " + Show(Pitch, 9.f);
    return Result;
};
Command ServoPosition = [](FirmWare& F, std::string* Out) {
    unsigned short Position = SentinelShort;
    int Result = F.GetServoPosition(&Position);
    *Out = Show<unsigned short>(Position, SentinelShort);
    return Result;
};
// Commands without output arguments leave the string alone, so their rows expect "". Here the
// result itself carries the button state, 1 or 0, with negative values for failures.
Command Button = [](FirmWare& F, std::string*) { return F.GetButtonStatus(); };
Command ServoTo512 = [](FirmWare& F, std::string*) { return F.SetServoPosition(512); };
Command ServoSpeed256 = [](FirmWare& F, std::string*) { return F.SetServoSpeed(256); };
Command Enable = [](FirmWare& F, std::string*) { return F.Tracks_Enable(); };
Command Velocity150_0 = [](FirmWare& F, std::string*) { return F.Tracks_SetVelocity(150, 0); };
// A negative first speed shows the two's complement encoding: -150 is 0xFF6A and goes out as 6A
// FF, while 150 goes out as 96 00.
Command VelocityBack = [](FirmWare& F, std::string*) { return F.Tracks_SetVelocity(-150, 150); };
Command Acceleration100 = [](FirmWare& F, std::string*) { return F.Tracks_SetAcceleration(100); };
Command Positions = [](FirmWare& F, std::string* Out) {
    int Left = SentinelInt, Right = SentinelInt;
    int Result = F.Tracks_GetPosition(&Left, &Right);
    *Out = Show(Left, SentinelInt) + " " + Show(Right, SentinelInt);
    return Result;
};
Command Currents = [](FirmWare& F, std::string* Out) {
    int Left = SentinelInt, Right = SentinelInt;
    int Result = F.Tracks_GetCurrent(&Left, &Right);
    *Out = Show(Left, SentinelInt) + " " + Show(Right, SentinelInt);
    return Result;
};
// The status byte has the opposite sense to the other commands: 00 in the reply means started and
// gives 1, while 01 gives -4.
Command Measure2 = [](FirmWare& F, std::string*) { return F.US_RequestMeasurement(2); };
// The output is rendered whatever the result is, which lets a row show that a negative range is
// stored even though the call returns -4.
Command Range2 = [](FirmWare& F, std::string* Out) {
    short Range = SentinelShort;
    int Result = F.US_GetRange(2, &Range);
    *Out = Show(Range, SentinelShort);
    return Result;
};

struct ExchangeCase
{
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // characters that GoogleTest accepts there.
    const char* Name;
    Command Run;
    const char* Request;
    Bytes Reply;
    // For replies with status bytes the code tells which one refused: -4 for the first, -5 for the
    // second, down to -7 for the fourth. A checksum that does not match, or cannot be checked,
    // gives -3.
    int Expected;
    const char* Outputs;
};

// GoogleTest prints the parameter of a failing test through this operator; without it the output
// would be a raw dump of the struct.
std::ostream& operator<<(std::ostream& Out, const ExchangeCase& Case)
{
    return Out << Case.Name;
}

// Holds two good status bytes, then 1000 and -1000 as little-endian 32-bit values. Position and
// current rows share it to show the difference: the left position comes out negated, the left
// current as received.
const Bytes Positions_Reply = {0xFF, 0xFF, 0x0A, 0x01, 0x01, 0xE8, 0x03, 0x00, 0x00, 0x18, 0xFC, 0xFF, 0xFF, 0xF6};

// Frames are FF FF, a length, that many bytes, then the complement of the low byte of the sum from
// the length on. For "FF FF 01 62 9C", 01 + 62 = 63, whose complement is 9C. The rows copy the
// Command objects and Positions_Reply at start-up in order of definition, so the table must stay
// below them.
const ExchangeCase Exchanges[] = {
    {"Battery", Battery, "FF FF 01 62 9C", {0xFF, 0xFF, 0x04, 0xE8, 0x03, 0xDC, 0x05, 0x2F}, 1, "1000 1500"},
    {"RollPitch", RollPitch, "FF FF 01 69 95", {0xFF, 0xFF, 0x08, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0xBE, 0x7A}, 1, "0.5 -0.25"},
    {"ServoPosition", ServoPosition, "FF FF 01 73 8B", {0xFF, 0xFF, 0x02, 0x00, 0x02, 0xFB}, 1, "512"},
    {"ButtonPressed", Button, "FF FF 01 70 8E", {0xFF, 0xFF, 0x01, 0x01, 0xFD}, 1, ""},
    {"ButtonReleased", Button, "FF FF 01 70 8E", {0xFF, 0xFF, 0x01, 0x00, 0xFE}, 0, ""},
    {"ButtonChecksumWrong", Button, "FF FF 01 70 8E", {0xFF, 0xFF, 0x01, 0x01, 0xFE}, -3, ""},
    {"HeaderNotExamined", Button, "FF FF 01 70 8E", {0x00, 0x00, 0x01, 0x01, 0xFD}, 1, ""},
    {"SetServoPosition", ServoTo512, "FF FF 03 53 00 02 A7", {0xFF, 0xFF, 0x01, 0x01, 0xFD}, 1, ""},
    {"SetServoPositionRefused", ServoTo512, "FF FF 03 53 00 02 A7", {0xFF, 0xFF, 0x01, 0x00, 0xFE}, -4, ""},
    {"SetServoSpeed", ServoSpeed256, "FF FF 03 54 00 01 A7", {0xFF, 0xFF, 0x01, 0x01, 0xFD}, 1, ""},
    {"SetServoSpeedRefused", ServoSpeed256, "FF FF 03 54 00 01 A7", {0xFF, 0xFF, 0x01, 0x00, 0xFE}, -4, ""},
    {"TracksEnable", Enable, "FF FF 01 45 B9", {0xFF, 0xFF, 0x02, 0x01, 0x01, 0xFB}, 1, ""},
    {"TracksEnableFirstRefused", Enable, "FF FF 01 45 B9", {0xFF, 0xFF, 0x02, 0x00, 0x01, 0xFC}, -4, ""},
    {"Velocity", Velocity150_0, "FF FF 05 56 96 00 00 00 0E", {0xFF, 0xFF, 0x02, 0x01, 0x01, 0xFB}, 1, ""},
    {"VelocitySecondRefused", VelocityBack, "FF FF 05 56 6A FF 96 00 A5", {0xFF, 0xFF, 0x02, 0x01, 0x00, 0xFC}, -5, ""},
    {"Acceleration", Acceleration100, "FF FF 03 41 64 00 57", {0xFF, 0xFF, 0x04, 0x01, 0x01, 0x01, 0x01, 0xF7}, 1, ""},
    {"AccelerationThirdRefused", Acceleration100, "FF FF 03 41 64 00 57", {0xFF, 0xFF, 0x04, 0x01, 0x01, 0x00, 0x01, 0xF8}, -6, ""},
    {"AccelerationFourthRefused", Acceleration100, "FF FF 03 41 64 00 57", {0xFF, 0xFF, 0x04, 0x01, 0x01, 0x01, 0x00, 0xF8}, -7, ""},
    {"PositionsLeftNegated", Positions, "FF FF 01 6D 91", Positions_Reply, 1, "-1000 -1000"},
    {"PositionsMostNegativeLeftWraps", Positions, "FF FF 01 6D 91",
     {0xFF, 0xFF, 0x0A, 0x01, 0x01, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x73}, 1, "-2147483648 0"},
    {"PositionsRefusedUntouched", Positions, "FF FF 01 6D 91",
     {0xFF, 0xFF, 0x0A, 0x01, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x18, 0xFC, 0xFF, 0xFF, 0xF7}, -5, "untouched untouched"},
    {"CurrentsAsReceived", Currents, "FF FF 01 63 9B", Positions_Reply, 1, "1000 -1000"},
    {"CurrentsRefusedUntouched", Currents, "FF FF 01 63 9B",
     {0xFF, 0xFF, 0x0A, 0x00, 0x01, 0xE8, 0x03, 0x00, 0x00, 0x18, 0xFC, 0xFF, 0xFF, 0xF7}, -4, "untouched untouched"},
    {"MeasurementStarted", Measure2, "FF FF 02 55 02 A6", {0xFF, 0xFF, 0x01, 0x00, 0xFE}, 1, ""},
    {"MeasurementRefused", Measure2, "FF FF 02 55 02 A6", {0xFF, 0xFF, 0x01, 0x01, 0xFD}, -4, ""},
    {"Range", Range2, "FF FF 02 75 02 86", {0xFF, 0xFF, 0x02, 0x39, 0x00, 0xC4}, 1, "57"},
    {"RangeNegativeStillStored", Range2, "FF FF 02 75 02 86", {0xFF, 0xFF, 0x02, 0xFF, 0xFF, 0xFF}, -4, "-1"},
    {"BatteryChecksumWrongUntouched", Battery, "FF FF 01 62 9C", {0xFF, 0xFF, 0x04, 0xE8, 0x03, 0xDC, 0x05, 0x2E}, -3, "untouched untouched"},
    // Length bytes that put the checksum beyond the reply cannot be checked.
    {"LenOnePastTheReply", Button, "FF FF 01 70 8E", {0xFF, 0xFF, 0x02, 0x01, 0xFC}, -3, ""},
    {"LenFarPastTheBuffer", Button, "FF FF 01 70 8E", {0xFF, 0xFF, 0xFF, 0x01, 0xFD}, -3, ""},
    {"LenFarPastTheLongestReply", Positions, "FF FF 01 6D 91",
     {0xFF, 0xFF, 0xFA, 0x01, 0x01, 0xE8, 0x03, 0x00, 0x00, 0x18, 0xFC, 0xFF, 0xFF, 0xF6}, -3, "untouched untouched"},
    // A shorter length byte is taken as received.
    {"LenShorterThanTheReply", Button, "FF FF 01 70 8E", {0xFF, 0xFF, 0x00, 0xFF, 0x00}, -1, ""},
};

class ExchangeTest : public ::testing::TestWithParam<ExchangeCase>
{
};

// The peer plays the board from its own thread while the command blocks here waiting for the
// reply. Link is declared after Peer, so it is destroyed first, while the master side is still
// open.
TEST_P(ExchangeTest, RequestBytesResultAndOutputs)
{
    const ExchangeCase& Case = GetParam();
    PtyPeer Peer;
    ASSERT_TRUE(Peer.Ready());
    FirmWare Link;
    ASSERT_EQ(FirmWareInspector::OpenPort(Link, Peer.Path()), 1);

    // Must come before the command runs, since nobody else would answer. The reply is held back
    // until a whole request frame is in, so it cannot be on the line early and be drained as a
    // leftover.
    Peer.AnswerNext(Case.Reply);
    std::string Outputs;
    int Result = Case.Run(Link, &Outputs);
    // Received joins the answering thread before it copies the request, so the bytes are complete
    // and no longer being written. If no full frame came, this takes until the thread's 3 second
    // limit.
    EXPECT_EQ(Hex(Peer.Received()), Case.Request);
    EXPECT_EQ(Result, Case.Expected);
    EXPECT_EQ(Outputs, Case.Outputs);
}

INSTANTIATE_TEST_SUITE_P(Commands, ExchangeTest, ::testing::ValuesIn(Exchanges),
                         [](const ::testing::TestParamInfo<ExchangeCase>& Info) { return std::string(Info.param.Name); });

TEST(LinkWithoutPort, EveryCommandFailsToWrite)
{
    FirmWare Link;
    std::string Outputs;
    // Reuses the table for its commands alone; requests, replies and expected results do not
    // apply, as nothing was opened.
    for (const ExchangeCase& Case : Exchanges)
        EXPECT_EQ(Case.Run(Link, &Outputs), -1) << Case.Name;
    short Range = SentinelShort;
    // This call has no row in the table, so it is tried separately, along with the promise that
    // its output stays as it was.
    EXPECT_EQ(Link.US_FullMeasurement(1, &Range), -1);
    EXPECT_EQ(Range, SentinelShort);
}

// What waits on the line when a command starts. The drain takes up to nine
// bytes, or up to a newline; whatever it leaves is read as the reply.
struct LeftoverCase
{
    const char* Name;
    Bytes Leftover;
    int Expected; // of GetButtonStatus, answered "pressed" after its request
};

std::ostream& operator<<(std::ostream& Out, const LeftoverCase& Case)
{
    return Out << Case.Name;
}

// A valid reply with value 1: the sum 01 + 01 = 02 has the complement FD.
const Bytes Pressed = {0xFF, 0xFF, 0x01, 0x01, 0xFD};

class LinkDrain : public ::testing::TestWithParam<LeftoverCase>
{
};

// Leftovers travel from board to host, so they must not show up in the request the peer receives;
// they can change only what the command takes as its reply.
TEST_P(LinkDrain, LeftoversBeforeTheRequestAreDiscarded)
{
    const LeftoverCase& Case = GetParam();
    PtyPeer Peer;
    ASSERT_TRUE(Peer.Ready());
    FirmWare Link;
    ASSERT_EQ(FirmWareInspector::OpenPort(Link, Peer.Path()), 1);
    if (!Case.Leftover.empty()) {
        // Waiting until the bytes are readable matters: with a plain Send they could arrive after
        // the drain and be read as part of the reply. The port is opened first because bytes sent
        // earlier may be lost.
        ASSERT_TRUE(Peer.SendReadable(Case.Leftover));
    }
    Peer.AnswerNext(Pressed);
    EXPECT_EQ(Link.GetButtonStatus(), Case.Expected);
    EXPECT_EQ(Hex(Peer.Received()), "FF FF 01 70 8E");
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, LinkDrain,
    ::testing::Values(LeftoverCase{"None", {}, 1}, LeftoverCase{"NineBytes", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 1},
                      // The tenth is read as the reply's first byte: 10 FF FF 01 01, its length byte far too long.
                      LeftoverCase{"TenBytes", {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x10}, -3},
                      // Stopped by the newline: a stale "released" reply after it is taken as the answer.
                      LeftoverCase{"NewlineEndsTheDrain", {0x33, 0x0A, 0xFF, 0xFF, 0x01, 0x00, 0xFE}, 0}),
    [](const ::testing::TestParamInfo<LeftoverCase>& Info) { return std::string(Info.param.Name); });

// On the ticking test clock a silent board costs the command drain (more than
// 1 whole ms) and the reply wait (1000 ms), and no more.
TEST(LinkReplyTimeOut, SilentBoardCostsTheDrainAndTheReplyWait)
{
    PtyPeer Peer;
    ASSERT_TRUE(Peer.Ready());
    FirmWare Link;
    ASSERT_EQ(FirmWareInspector::OpenPort(Link, Peer.Path()), 1);
    // The tick is small against a millisecond, so the extra clock readings around the two waits do
    // not add up to the one millisecond of slack allowed below.
    const long StartSeconds = 7000, Tick_us = 10;
    // Started after the port is open, so that time spent opening it is not counted.
    FakeClock::Tick(StartSeconds, 0, Tick_us);
    int Result = Link.GetButtonStatus();
    // Must be read before Clear, which ends the ticking clock.
    timeval End = FakeClock::Now();
    FakeClock::Clear();
    // The clock started at microsecond 0, so no borrow is needed: an end at 7001 s and 2000 us
    // gives 1000 + 2 = 1002.
    long Ticked_ms = (End.tv_sec - StartSeconds) * 1000L + End.tv_usec / 1000L;
    EXPECT_EQ(Result, -2);
    // No answering thread was started, so the request is still unread on the master side and is
    // fetched directly.
    EXPECT_EQ(Hex(Peer.Collect(5)), "FF FF 01 70 8E");
    // Having passed more than 1 whole millisecond first shows at 2, hence a drain of 2.
    const long Drain_ms = 2, ReplyWait_ms = 1000;
    EXPECT_GE(Ticked_ms, Drain_ms + ReplyWait_ms);
    // Together with the lower bound this pins the count to exactly 1002; a retry or a second wait
    // would exceed it.
    EXPECT_LT(Ticked_ms, Drain_ms + ReplyWait_ms + 1);
}

} // namespace
