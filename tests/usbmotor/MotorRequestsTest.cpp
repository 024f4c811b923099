// The tilt motor and LED requests of the camera driver, through the real
// libusb, against the motor device model in this process.
#include "DepthRig.h"
#include "UsbMotorModel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Runs the driver's open, tilt, angle, status and LED calls against a MotorModel and checks both
// the return code and what the model recorded. A typical test fills in Options, often with one
// fault switched on, passes them to Start, issues requests and then compares a DeviceRecord. The
// model has to exist before the driver opens its device, and TearDown closes the driver's side
// before the model goes. DepthRigInspector reaches the motor part of the driver directly, so no
// test here has to start the camera with Init.
struct DepthRigInspector {
    static int Open(DepthRig& Rig) { return Rig.OpenAuxDevice(); }
    static void Close(DepthRig& Rig) { Rig.CloseAuxDevice(); }
    static libusb_device_handle* Handle(DepthRig& Rig) { return Rig.dev; }
};

namespace {

using usbmotor::DeviceRecord;
using usbmotor::MotorModel;
using usbmotor::Options;

// A move of the whole range ends well inside the driver's 1 ms sleep.
const double InstantSpeed_deg_s = 1e6;
// Longer than the 10000-pass wait takes under the sanitizers on a busy machine.
const unsigned Watchdog_s = 150;
// Status reads made by a tilt wait that sees neither "done" nor a failed move. It is one less than
// the 10000 sleeps and is compared exactly, so a change to the driver's loop bound has to be made
// here too.
const int WaitReads = 9999;
// USB request type byte: top bit clear for host to device, 0x40 for a vendor request, low bits 0
// for the device itself as recipient.
const uint8_t VendorOut = 0x40;

// The base most tests add their faults to. Even the full range from -31 to 31 degrees takes 62 /
// 1e6 s, or 62 microseconds, so the first status read after a move already finds it finished.
Options Instant()
{
    Options O;
    O.TiltSpeed_deg_s = InstantSpeed_deg_s;
    return O;
}

// One model and one driver per test; libusb's default context ends with the test.
class MotorTest : public ::testing::Test
{
protected:
    // SIGALRM is not handled here, so a test that hangs ends the whole process instead of blocking
    // the run.
    void SetUp() override { alarm(Watchdog_s); }

    void TearDown() override
    {
        // Also true after a failed open. The handle is then null, so libusb_close is skipped while
        // the rest of the clean-up still runs.
        if (Opened) {
            DepthRigInspector::Close(*Rig);
            // The driver leaves the handle and libusb open (the program ends after Close).
            if (libusb_device_handle* Handle = DepthRigInspector::Handle(*Rig))
                libusb_close(Handle);
            libusb_exit(nullptr);
        }
        // The driver is destroyed while the device model it was talking to still exists.
        Rig.reset();
        Model.reset();
        alarm(0);
    }

    // Builds the model, then returns the driver's own open result instead of asserting it, so
    // tests of a failing open can compare the code.
    int Start(const Options& O)
    {
        Model.reset(new MotorModel(O));
        // EXPECT, because the ASSERT macros return without a value and do not compile in a
        // function that returns int.
        EXPECT_TRUE(Model->Ready()) << Model->Error();
        // Set before the attempt, so that TearDown cleans up whatever an open that fails part way
        // leaves behind.
        Opened = true;
        return DepthRigInspector::Open(*Rig);
    }

    // A snapshot by value: take it after the requests that are to be counted, since later ones do
    // not show in it.
    DeviceRecord Record(int Index = 0) const { return Model->Record(Index); }

    std::unique_ptr<MotorModel> Model;
    std::unique_ptr<DepthRig> Rig{new DepthRig};
    // Tells TearDown that the driver's device and libusb need closing. A test that closes them
    // itself must clear it, or they are closed twice.
    bool Opened = false;
};

// An angle given to the driver and the 16-bit value expected on the wire: half degrees in two's
// complement. For -10.3 that is -20.6, cut towards zero to -20, sent as 0xFFEC.
struct TiltCase {
    double Angle_deg;
    uint16_t Wire;
};

// GoogleTest finds PrintTo through the parameter's type; without it a case would be listed as the
// raw bytes of the struct.
void PrintTo(const TiltCase& C, std::ostream* Out)
{
    *Out << C.Angle_deg << " deg";
}

// Test names from the angle, e.g. "minus10_3".
std::string AngleName(double Angle)
{
    // std::to_string writes six decimals, so -10.3 becomes "minus10.300000". The sign is spelled
    // out because test names may hold only letters, digits and underscores.
    std::string Name = (Angle < 0 ? "minus" : "") + std::to_string(std::fabs(Angle));
    // Strips the zeros after the decimals. The point stops it, so 1e12 keeps the zeros of its
    // whole part, and 45.0 is left as "45." for the next step to trim.
    Name.erase(Name.find_last_not_of('0') + 1);
    if (Name.back() == '.')
        Name.pop_back();
    std::replace(Name.begin(), Name.end(), '.', '_');
    return Name;
}

class TiltWireTest : public MotorTest, public ::testing::WithParamInterface<TiltCase>
{
};

TEST_P(TiltWireTest, SendsClampedTruncatedHalfDegreesAndEndsAtFirstDonePoll)
{
    ASSERT_EQ(1, Start(Instant()));
    EXPECT_EQ(1, Rig->SetTiltAngle(GetParam().Angle_deg));
    // Taken after the call returns, so it covers the whole wait: one tilt command and a single
    // poll.
    const DeviceRecord R = Record();
    EXPECT_EQ(std::vector<uint16_t>{GetParam().Wire}, R.TiltWireValues);
    EXPECT_EQ(1, R.ReadStateCount);
}

// The limits are 31 degrees either way, or 62 half degrees: 0x003E and 0xFFC2. The huge and
// infinite angles need the clamp to come before the conversion to an integer, which is undefined
// for values out of range. -0.4 gives -0.8 half degrees and is cut to 0, not rounded to -1.
INSTANTIATE_TEST_SUITE_P(Angles, TiltWireTest,
                         ::testing::Values(TiltCase{45.0, 0x003E}, TiltCase{-40.0, 0xFFC2}, TiltCase{-10.3, 0xFFEC},
                                           TiltCase{10.75, 0x0015}, TiltCase{0.0, 0x0000}, TiltCase{31.0, 0x003E},
                                           TiltCase{-31.2, 0xFFC2}, TiltCase{-0.4, 0x0000},
                                           TiltCase{1e12, 0x003E}, TiltCase{-1e12, 0xFFC2},
                                           TiltCase{std::numeric_limits<double>::infinity(), 0x003E},
                                           TiltCase{-std::numeric_limits<double>::infinity(), 0xFFC2}),
                         [](const ::testing::TestParamInfo<TiltCase>& Info) { return AngleName(Info.param.Angle_deg); });

// No angle to convert: refused as a failed set-tilt request, nothing on the wire.
TEST_F(MotorTest, NotANumberIsRefusedWithoutTraffic)
{
    ASSERT_EQ(1, Start(Instant()));
    // NaN compares false with both limits, so a range check by comparison does not catch it; both
    // signs are tried.
    for (const double Angle : {std::nan(""), -std::nan("")}) {
        EXPECT_EQ(-2, Rig->SetTiltAngle(Angle));
    }
    const DeviceRecord R = Record();
    EXPECT_TRUE(R.TiltWireValues.empty());
    EXPECT_EQ(0, R.ReadStateCount);
}

// One control transfer, field by field as libusb takes it, so that malformed requests can be sent
// which the driver's own methods would not form.
struct RawCase {
    const char* Name;
    uint8_t RequestType;
    uint8_t Request;
    uint16_t Value;
    uint16_t Index;
    uint16_t Length;
    int Result; // of the transfer: bytes moved, or LIBUSB_ERROR_PIPE for a stall
};

void PrintTo(const RawCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

class RawRequestTest : public MotorTest, public ::testing::WithParamInterface<RawCase>
{
};

// The device knows three requests exactly; anything else stalls and changes nothing.
TEST_P(RawRequestTest, OnlyTheThreeKnownRequestsAreAnswered)
{
    const RawCase& C = GetParam();
    ASSERT_EQ(1, Start(Instant()));
    // Larger than the longest Length in the table, 11 bytes.
    unsigned char Data[16] = {};
    // Uses the driver's open handle but goes round its methods. The time-out of 0 means no limit
    // in libusb, which leaves the alarm from SetUp as the guard against a hang.
    EXPECT_EQ(C.Result, libusb_control_transfer(DepthRigInspector::Handle(*Rig), C.RequestType, C.Request, C.Value,
                                                C.Index, Data, C.Length, 0));
    const DeviceRecord R = Record();
    const bool Stalled = C.Result == LIBUSB_ERROR_PIPE;
    EXPECT_EQ(Stalled ? 1 : 0, R.StallCount);
    if (Stalled) {
        EXPECT_TRUE(R.TiltWireValues.empty());
        EXPECT_TRUE(R.LedOptions.empty());
        EXPECT_EQ(0, R.ReadStateCount);
    }
}

// VendorOut with the top bit set: device to host.
const uint8_t VendorIn = 0xC0;
const int Stall = LIBUSB_ERROR_PIPE;

// The first three rows are the accepted forms: the read moves 10 bytes, the two set requests carry
// no data and give 0. The other rows alter the recipient, type, value, index, length, direction or
// request code. For example 0xC1 is VendorIn addressed to an interface, 0xA0 is a class request,
// and 0x42 is VendorOut addressed to an endpoint.
INSTANTIATE_TEST_SUITE_P(
    Requests, RawRequestTest,
    ::testing::Values(RawCase{"ReadState", VendorIn, usbmotor::RequestReadState, 0, 0, 10, 10},
                      RawCase{"SetTilt", VendorOut, usbmotor::RequestSetTilt, 20, 0, 0, 0},
                      RawCase{"SetLed", VendorOut, usbmotor::RequestSetLed, 6, 0, 0, 0},
                      RawCase{"ReadStateToInterface", 0xC1, usbmotor::RequestReadState, 0, 0, 10, Stall},
                      RawCase{"ReadStateAsClassRequest", 0xA0, usbmotor::RequestReadState, 0, 0, 10, Stall},
                      RawCase{"ReadStateWithValue", VendorIn, usbmotor::RequestReadState, 1, 0, 10, Stall},
                      RawCase{"ReadStateWithIndex", VendorIn, usbmotor::RequestReadState, 0, 1, 10, Stall},
                      RawCase{"ReadStateOf9Bytes", VendorIn, usbmotor::RequestReadState, 0, 0, 9, Stall},
                      RawCase{"ReadStateOf11Bytes", VendorIn, usbmotor::RequestReadState, 0, 0, 11, Stall},
                      RawCase{"ReadStateAsOut", VendorOut, usbmotor::RequestReadState, 0, 0, 0, Stall},
                      RawCase{"SetTiltToInterface", 0x41, usbmotor::RequestSetTilt, 20, 0, 0, Stall},
                      RawCase{"SetTiltWithIndex", VendorOut, usbmotor::RequestSetTilt, 20, 1, 0, Stall},
                      RawCase{"SetTiltWithData", VendorOut, usbmotor::RequestSetTilt, 20, 0, 1, Stall},
                      RawCase{"SetTiltAsIn", VendorIn, usbmotor::RequestSetTilt, 20, 0, 10, Stall},
                      RawCase{"SetLedToEndpoint", 0x42, usbmotor::RequestSetLed, 6, 0, 0, Stall},
                      RawCase{"SetLedWithIndex", VendorOut, usbmotor::RequestSetLed, 6, 2, 0, Stall},
                      RawCase{"SetLedAsIn", VendorIn, usbmotor::RequestSetLed, 6, 0, 0, Stall},
                      RawCase{"UnknownRequest", VendorOut, 0x33, 0, 0, 0, Stall}),
    [](const ::testing::TestParamInfo<RawCase>& Info) { return Info.param.Name; });

// A late reply, well inside the driver's time-out of a second, is still taken.
const int SlowReply_ms = 300;

enum class Request { ReadState, SetTilt, SetLed };

std::string RequestName(Request R)
{
    switch (R) {
    case Request::ReadState:
        return "ReadState";
    case Request::SetTilt:
        return "SetTilt";
    case Request::SetLed:
        return "SetLed";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new request is not handled.
    return "?";
}

void PrintTo(Request R, std::ostream* Out)
{
    *Out << RequestName(R);
}

class SlowReplyTest : public MotorTest, public ::testing::WithParamInterface<Request>
{
};

TEST_P(SlowReplyTest, RequestsWaitForALateReply)
{
    Options O = Instant();
    O.Fault.ReplyDelay_ms = SlowReply_ms;
    ASSERT_EQ(1, Start(O));
    double Angle = 0;
    switch (GetParam()) {
    case Request::ReadState:
        EXPECT_EQ(1, Rig->GetTiltAngle(&Angle));
        break;
    case Request::SetTilt:
        EXPECT_EQ(1, Rig->SetTiltAngle(3.0));
        break;
    case Request::SetLed:
        EXPECT_EQ(1, Rig->SetLedOption(6));
        break;
    }
    // A request given up at its time-out is counted as discarded, so 0 shows that the late replies
    // themselves were taken.
    EXPECT_EQ(0, Record().DiscardCount);
}

INSTANTIATE_TEST_SUITE_P(Requests, SlowReplyTest, ::testing::Values(Request::ReadState, Request::SetTilt, Request::SetLed),
                         [](const ::testing::TestParamInfo<Request>& Info) { return RequestName(Info.param); });

using Clock = std::chrono::steady_clock;
// Far below what each wait below would last without the stop, and generous on a busy machine.
const auto StopBound = std::chrono::seconds(5);

TEST_F(MotorTest, DeviceThatStopsAnsweringFailsTheRequestAtItsTimeOut)
{
    Options O = Instant();
    // Silent from the first request on; opening the device still succeeds.
    O.Fault.AnswersBeforeSilence = 0;
    ASSERT_EQ(1, Start(O));
    double Angle = 999.0;
    const auto Started = Clock::now();
    EXPECT_EQ(-2, Rig->GetTiltAngle(&Angle)); // without a time-out it waited for ever
    EXPECT_LT(Clock::now() - Started, StopBound);
    // The caller's variable keeps its old value when the read fails.
    EXPECT_EQ(999.0, Angle);
    EXPECT_EQ(1, Record().DiscardCount);
}

// A stop while a request waits for a device that no longer answers cancels it,
// without waiting for the request's time-out of a second.
TEST_F(MotorTest, StopCancelsARequestTheDeviceDoesNotAnswer)
{
    Options O = Instant();
    O.Fault.AnswersBeforeSilence = 0;
    ASSERT_EQ(1, Start(O));
    // Static, so the lambda can set it without a capture and it outlives the test body: TearDown
    // still uses the driver that holds its address. It is reset below because a repeated run finds
    // the old value.
    static volatile sig_atomic_t StopFlag;
    StopFlag = 0;
    Rig->Set_StopFlag(&StopFlag);
    const auto Started = Clock::now();
    std::thread Stopper([] {
        // Gives the request time to be under way, so the stop meets a transfer that is already
        // waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        StopFlag = SIGINT;
    });
    double Angle = 999.0;
    EXPECT_EQ(-2, Rig->GetTiltAngle(&Angle));
    const auto Took = Clock::now() - Started;
    Stopper.join();
    // Between the stop at 100 ms and the time-out at 1000 ms, so a request that merely timed out
    // fails the test.
    EXPECT_LT(Took, std::chrono::milliseconds(900));
    EXPECT_EQ(1, Record().DiscardCount);
}

// The stop comes with the tilt command: the wait for a move that would read
// "moving" for its 10000 passes ends at once.
TEST_F(MotorTest, StopEndsTheTiltWaitAtOnce)
{
    Options O = Instant();
    O.Fault.EndlessMove = true;
    ASSERT_EQ(1, Start(O));
    static volatile sig_atomic_t StopFlag;
    StopFlag = 0;
    Rig->Set_StopFlag(&StopFlag);
    // The model calls this when the tilt value arrives, so the flag is set by the time the driver
    // waits for the move.
    Model->SetTiltListener([](uint16_t) { StopFlag = SIGTERM; });
    const auto Started = Clock::now();
    // The same code as a wait that runs out of passes; the time bound below tells the two apart.
    EXPECT_EQ(-3, Rig->SetTiltAngle(10.0));
    EXPECT_LT(Clock::now() - Started, StopBound);
    EXPECT_EQ(std::vector<uint16_t>{20}, Record().TiltWireValues);
    Model->SetTiltListener(nullptr);
}

// The byte is held as an int so that it prints and names the test as a number, not as a character.
struct ReadBackCase {
    int TiltByte;
    double Angle_deg;
};

void PrintTo(const ReadBackCase& C, std::ostream* Out)
{
    *Out << "byte " << C.TiltByte;
}

class ReadBackTest : public MotorTest, public ::testing::WithParamInterface<ReadBackCase>
{
};

TEST_P(ReadBackTest, TakesByteEightAsSignedHalfDegrees)
{
    ASSERT_EQ(1, Start(Instant()));
    // The cast makes the byte signed: 0xF6 is 246, which becomes -10, or -5.0 degrees.
    Model->SetTiltPosition(0, static_cast<int8_t>(GetParam().TiltByte));
    double Angle = 999.0;
    EXPECT_EQ(1, Rig->GetTiltAngle(&Angle));
    EXPECT_EQ(GetParam().Angle_deg, Angle);
}

// 0x7F and 0x80 are the ends of the signed range. Both lie beyond the 31 degrees that can be sent,
// so they also show that a reading is not clamped.
INSTANTIATE_TEST_SUITE_P(Bytes, ReadBackTest,
                         ::testing::Values(ReadBackCase{0xF6, -5.0}, ReadBackCase{0x7F, 63.5},
                                           ReadBackCase{0x80, -64.0}, ReadBackCase{0x01, 0.5}),
                         [](const ::testing::TestParamInfo<ReadBackCase>& Info) {
                             return "byte" + std::to_string(Info.param.TiltByte);
                         });

// The move lasts a number of status reads, not of milliseconds: the same on a busy machine.
const int MovingReads = 25;

TEST_F(MotorTest, WaitsWhileTheStatusReadsMovingAndEndsWhereItWasSent)
{
    Options O;
    O.MoveReads = MovingReads;
    ASSERT_EQ(1, Start(O));
    EXPECT_EQ(usbmotor::StatusDone, Rig->GetTiltStatus());
    // The count below is the status read above, 25 that say "moving" and one "done", 27 in all. It
    // is checked before GetTiltAngle, which makes a read of its own.
    EXPECT_EQ(1, Rig->SetTiltAngle(10.0));
    // Every "moving" read is followed by another; the first "done" ends the wait.
    EXPECT_EQ(1 + MovingReads + 1, Record().ReadStateCount);
    double Angle = 0;
    EXPECT_EQ(1, Rig->GetTiltAngle(&Angle));
    EXPECT_EQ(10.0, Angle);
    EXPECT_EQ(usbmotor::StatusDone, Rig->GetTiltStatus());
}

TEST_F(MotorTest, StatusByteIsReturnedAsIsWhileMoving)
{
    Options O;
    O.Fault.EndlessMove = true;
    ASSERT_EQ(1, Start(O));
    // Sent by hand: the driver's own wait would take its full 10 s here.
    ASSERT_EQ(0, libusb_control_transfer(DepthRigInspector::Handle(*Rig), VendorOut, usbmotor::RequestSetTilt, 20, 0,
                                         nullptr, 0, 0));
    EXPECT_EQ(usbmotor::StatusMoving, Rig->GetTiltStatus());
}

TEST_F(MotorTest, MoveEndingWithStatusOneFails)
{
    Options O = Instant();
    O.Fault.MoveFails = true;
    ASSERT_EQ(1, Start(O));
    // A failed move has its own code, apart from -2 for a failed request and -3 for a wait that
    // gave up, and the first read that reports it ends the wait.
    EXPECT_EQ(-4, Rig->SetTiltAngle(12.0));
    EXPECT_EQ(1, Record().ReadStateCount);
}

TEST_F(MotorTest, StalledSetTiltFailsWithoutWaiting)
{
    Options O = Instant();
    O.Fault.StallSetTilt = true;
    ASSERT_EQ(1, Start(O));
    EXPECT_EQ(-2, Rig->SetTiltAngle(12.0));
    // A refused command starts no move, so there is nothing to poll for.
    EXPECT_EQ(0, Record().ReadStateCount);
}

// Flag is a pointer to a member of Faults, so one table can choose which fault a case switches on.
struct BadReadCase {
    const char* Name;
    bool usbmotor::Faults::*Flag;
};

void PrintTo(const BadReadCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

class BadReadTest : public MotorTest, public ::testing::WithParamInterface<BadReadCase>
{
protected:
    int StartWithFault()
    {
        Options O = Instant();
        // Member access and calls bind tighter than .*, so this sets the member of O.Fault that
        // the parameter's Flag names.
        O.Fault.*GetParam().Flag = true;
        return Start(O);
    }
};

TEST_P(BadReadTest, ReadsFailAndLeaveTheAngleUntouched)
{
    ASSERT_EQ(1, StartWithFault());
    double Angle = 123.25;
    EXPECT_EQ(-2, Rig->GetTiltAngle(&Angle));
    EXPECT_EQ(123.25, Angle);
    EXPECT_EQ(-2, Rig->GetTiltStatus());
}

// About 10 s of sleeps plus 9999 transfers: the slowest tests of the suite.
TEST_P(BadReadTest, TiltWaitGivesUpAfter10000SleepsAnd9999Reads)
{
    ASSERT_EQ(1, StartWithFault());
    // A failed read inside the wait is not final: the driver keeps polling and reports -3, not the
    // -2 a single read gives.
    EXPECT_EQ(-3, Rig->SetTiltAngle(5.0));
    EXPECT_EQ(WaitReads, Record().ReadStateCount);
}

INSTANTIATE_TEST_SUITE_P(Faults, BadReadTest,
                         ::testing::Values(BadReadCase{"ShortReply", &usbmotor::Faults::ShortReply},
                                           BadReadCase{"Stall", &usbmotor::Faults::StallReadState}),
                         [](const ::testing::TestParamInfo<BadReadCase>& Info) { return Info.param.Name; });

TEST_F(MotorTest, EndlessMoveGivesUpAfter9999Reads)
{
    Options O = Instant();
    O.Fault.EndlessMove = true;
    ASSERT_EQ(1, Start(O));
    EXPECT_EQ(-3, Rig->SetTiltAngle(5.0));
    EXPECT_EQ(WaitReads, Record().ReadStateCount);
}

TEST_F(MotorTest, LedOptionsArriveInOrder)
{
    Options O = Instant();
    ASSERT_EQ(1, Start(O));
    EXPECT_EQ(1, Rig->SetLedOption(0));
    EXPECT_EQ(1, Rig->SetLedOption(6));
    EXPECT_EQ(1, Rig->SetLedOption(5));
    EXPECT_EQ((std::vector<uint16_t>{0, 6, 5}), Record().LedOptions);
}

TEST_F(MotorTest, FailingLedRequestGivesMinusTwo)
{
    Options O = Instant();
    O.Fault.FailLed = true;
    ASSERT_EQ(1, Start(O));
    EXPECT_EQ(-2, Rig->SetLedOption(0));
    // The model records the option even though the request fails, which shows that it did reach
    // the device.
    EXPECT_EQ(std::vector<uint16_t>{0}, Record().LedOptions);
}

TEST_F(MotorTest, OpenClaimsInterfaceZeroAndCloseReleasesIt)
{
    ASSERT_EQ(1, Start(Instant()));
    EXPECT_EQ(1, Record().ClaimCount);
    EXPECT_EQ(0, Record().ReleaseCount);
    // Releases the interface but leaves the handle open, so the handle can still be fetched and
    // closed below.
    DepthRigInspector::Close(*Rig);
    EXPECT_EQ(1, Record().ReleaseCount);
    // Closed here, so TearDown must not close a second time.
    libusb_close(DepthRigInspector::Handle(*Rig));
    libusb_exit(nullptr);
    Opened = false;
}

// Requests on a driver without a motor device return -1 and send nothing.
void ExpectNoTraffic(DepthRig& Rig, const MotorModel& Model)
{
    // A value no call here would produce, to show that the refused read does not write to it.
    double Angle = 7.5;
    EXPECT_EQ(-1, Rig.SetTiltAngle(10.0));
    EXPECT_EQ(-1, Rig.GetTiltAngle(&Angle));
    EXPECT_EQ(7.5, Angle);
    EXPECT_EQ(-1, Rig.GetTiltStatus());
    EXPECT_EQ(-1, Rig.SetLedOption(6));
    // Looks at each device the model has, so traffic to a second one would show as well.
    for (int i = 0; i < Model.DeviceCount(); i++) {
        const DeviceRecord R = Model.Record(i);
        EXPECT_TRUE(R.TiltWireValues.empty());
        EXPECT_TRUE(R.LedOptions.empty());
        EXPECT_EQ(0, R.ReadStateCount);
        EXPECT_EQ(0, R.ClaimCount);
    }
}

TEST_F(MotorTest, NeverOpenedDriverSendsNothing)
{
    // Built without Start, so Opened stays false and TearDown makes no libusb calls for a driver
    // that did not open.
    Model.reset(new MotorModel(Instant()));
    ASSERT_TRUE(Model->Ready());
    ExpectNoTraffic(*Rig, *Model);
}

struct OpenFailureCase {
    const char* Name;
    bool usbmotor::Faults::*Flag;
    int Result;
};

void PrintTo(const OpenFailureCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

class OpenFailureTest : public MotorTest, public ::testing::WithParamInterface<OpenFailureCase>
{
};

TEST_P(OpenFailureTest, OpenFailsAndRequestsSendNothing)
{
    Options O = Instant();
    O.Fault.*GetParam().Flag = true;
    // The two codes tell a missing device, -4, from one that is found but cannot be opened, -3.
    EXPECT_EQ(GetParam().Result, Start(O));
    EXPECT_EQ(nullptr, DepthRigInspector::Handle(*Rig));
    ExpectNoTraffic(*Rig, *Model);
}

INSTANTIATE_TEST_SUITE_P(Faults, OpenFailureTest,
                         ::testing::Values(OpenFailureCase{"NoDevice", &usbmotor::Faults::NoDevice, -4},
                                           OpenFailureCase{"FailedOpen", &usbmotor::Faults::FailOpen, -3}),
                         [](const ::testing::TestParamInfo<OpenFailureCase>& Info) { return Info.param.Name; });

// The bus address of the first motor device in libusb's own list order.
bool FirstMotorInListOrder(int* Bus, int* Address)
{
    // The default context is counted: this adds a use beside the driver's, and each path after it
    // must reach the libusb_exit below.
    if (libusb_init(nullptr) != 0)
        return false;
    libusb_device** List = nullptr;
    const ssize_t Count = libusb_get_device_list(nullptr, &List);
    bool Found = false;
    // A negative Count means the list could not be made; the loop then does not run and nothing is
    // freed.
    for (ssize_t i = 0; i < Count && !Found; i++) {
        libusb_device_descriptor Desc;
        if (libusb_get_device_descriptor(List[i], &Desc) == 0 && Desc.idVendor == usbmotor::MotorVendorId &&
            Desc.idProduct == usbmotor::MotorProductId) {
            *Bus = libusb_get_bus_number(List[i]);
            *Address = libusb_get_device_address(List[i]);
            Found = true;
        }
    }
    if (Count >= 0)
        libusb_free_device_list(List, 1);
    // Drops just the use taken above; the driver's handle stays valid for the requests that
    // follow.
    libusb_exit(nullptr);
    return Found;
}

TEST_F(MotorTest, OfTwoMotorDevicesTheFirstInListOrderIsUsed)
{
    Options O = Instant();
    O.Fault.TwoDevices = true;
    ASSERT_EQ(1, Start(O));
    ASSERT_EQ(2, Model->DeviceCount());
    int Bus = 0, Address = 0;
    ASSERT_TRUE(FirstMotorInListOrder(&Bus, &Address));
    // libusb's list order need not be the model's order, so the bus address is turned into the
    // model's own index.
    const int First = Model->FindDevice(Bus, Address);
    ASSERT_GE(First, 0);
    EXPECT_EQ(1, Rig->SetLedOption(6));
    EXPECT_EQ(std::vector<uint16_t>{6}, Record(First).LedOptions);
    EXPECT_EQ(1, Record(First).ClaimCount);
    // With exactly two devices, 1 - First is the other one: 0 gives 1 and 1 gives 0.
    const DeviceRecord Other = Record(1 - First);
    EXPECT_TRUE(Other.LedOptions.empty());
    EXPECT_EQ(0, Other.ClaimCount);
}

TEST_F(MotorTest, DeviceWithUnreadableDescriptorsIsPassedOver)
{
    Options O = Instant();
    O.Fault.UnreadableDescriptor = true;
    // An open result of 1 shows that the search goes on past the unreadable device to the motor.
    ASSERT_EQ(1, Start(O));
    EXPECT_EQ(1, Rig->SetLedOption(0));
    EXPECT_EQ(std::vector<uint16_t>{0}, Record().LedOptions);
}

} // namespace
