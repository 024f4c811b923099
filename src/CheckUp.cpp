#include "CheckUp.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "CheckLimits.h"
#include "RunDirectoryName.h"
#include "talvorn.h"

namespace {

const char StatusOk[] = "\033[1;32m[OK]\033[0m";
const char StatusError[] = "\033[1;31m[ERROR]\033[0m";
const size_t TabWidth = 8;
const size_t LastTabStop = 8; // the status column is 72 = 9 tab stops of 8
const char AcknowledgePrompt[] = "\033[s\033[0;34m \t\tPress the robot button to ignore the error\033[0m \033[u";
const char EraseToEndOfLine[] = "\033[K";
const unsigned long AcknowledgePause_us = 200000;
// A failed button poll is asked again after the board's reply time-out at the
// earliest: a board that is gone fails at once, and the wait must not spin.
const unsigned long FailedPollPace_us = FirmWare::ReplyTimeOut_ms * 1000UL;
// Longest the wait blocks before it looks at the stop flag again: the longest
// pause of the checks, so that each of them is one sleep. A stop signal cuts a
// sleep short at once; this bounds only one that lands just before it starts.
const unsigned long PauseSlice_us = 200000;
const long NanosecondsPerMicrosecond = 1000;
const long NanosecondsPerSecond = 1000000000L;

const unsigned short LedNormal = 0;
const unsigned short LedCheckUpDone = 5;
const unsigned short LedWaiting = 6;
const char ButtonPressed = 1;
const char ButtonReleased = 0;

const int MessageSize = RecordFormat::MessageSize;

using CheckLimits::BatteryMax_mV;
using CheckLimits::BatteryMin_mV;
using CheckLimits::KinectTargetTilt;
using CheckLimits::KinectTiltLimit;
using CheckLimits::MilliVoltsPerVolt;
using CheckLimits::RollPitchLimit_rad;

const unsigned short ServoSpeed = 256;
const unsigned short ServoTarget = 512;
const unsigned short ServoPositionMin = 510;
const unsigned short ServoPositionMax = 514;
const int ServoPassesBeforeTimeOut = 1500;
const unsigned long ServoPause_us = 1000;

const short TrackVelocity = 150;
const int TrackTargetPosition = 4000;
const int TrackPassesBeforeTimeOut = 200;
const unsigned long TrackPause_us = 10000;

const unsigned char FirstUltraSonic = 1;
const unsigned char LastUltraSonic = 3;

const char DiskRoot[] = "/";
const double BytesPerGo = 1073741824.0;
using CheckLimits::MinFreeSpace_Go;

void PrintReportLine(const char* Message, const char* Status)
{
    fputs(Message, stdout);
    // One tab for each stop between the message's end and column 72. 11 characters give n = 1 and
    // 8 tabs, the first to column 16 and the last to 72; from 72 characters on n starts at 9 and
    // the status follows directly.
    for (size_t n = strlen(Message) / TabWidth; n <= LastTabStop; n++)
        putchar('\t');
    puts(Status);
    fflush(stdout);
}

// A NaN reading fails this test too, as it must.
bool WithinLimits(double Value, double Min, double Max)
{
    return Value >= Min && Value <= Max;
}

bool ServoOnTarget(unsigned short Position)
{
    return Position >= ServoPositionMin && Position <= ServoPositionMax;
}

bool MonotonicNow(timespec* Now)
{
    return clock_gettime(CLOCK_MONOTONIC, Now) == 0;
}

long long Nanoseconds(const timespec& Time)
{
    return static_cast<long long>(Time.tv_sec) * NanosecondsPerSecond + Time.tv_nsec;
}

// What is left of the pace of a failed poll sent at Asked: all of it when a
// clock could not be read.
unsigned long PaceLeft_us(bool Timed, const timespec& Asked)
{
    timespec Now;
    if (!Timed || !MonotonicNow(&Now))
        return FailedPollPace_us;
    const long long Spent_us = (Nanoseconds(Now) - Nanoseconds(Asked)) / NanosecondsPerMicrosecond;
    if (Spent_us < 0)
        return FailedPollPace_us;
    if (Spent_us >= static_cast<long long>(FailedPollPace_us))
        return 0; // the poll itself waited out the board's time-out
    return FailedPollPace_us - static_cast<unsigned long>(Spent_us);
}

} // namespace

CheckUp::CheckUp() : Record(nullptr), StopFlag(nullptr), Motion(nullptr) {}

CheckUp::~CheckUp() {}

// Kept is not owned: nothing here deletes it, so it must outlive its use by the check-up. Null
// switches recording off.
void CheckUp::Set_Record(RunRecord* Kept)
{
    Record = Kept;
}

void CheckUp::Set_StopFlag(const volatile sig_atomic_t* Flag)
{
    StopFlag = Flag;
}

// Relative sleeps, which the system measures on the monotonic clock.
bool CheckUp::Pause_us(unsigned long Duration_us)
{
    unsigned long Left_us = Duration_us;
    while (Left_us > 0 && !Stopped()) {
        const unsigned long Slice_us = Left_us < PauseSlice_us ? Left_us : PauseSlice_us;
        usleep(static_cast<useconds_t>(Slice_us));
        Left_us -= Slice_us;
    }
    return !Stopped();
}

CheckUp::MotionGuard::MotionGuard(CheckUp& Owner, Talvorn* Driven)
    : Check(Owner), Robot(Driven), Outer(Owner.Motion), Left(0), Right(0), AtRest(false)
{
    Check.Motion = this;
}

CheckUp::MotionGuard::~MotionGuard()
{
    Halt();
    Check.Motion = Outer;
}

char CheckUp::MotionGuard::Set_Velocity(short NewLeft, short NewRight)
{
    Left = NewLeft;
    Right = NewRight;
    const char Result = Robot->Firmware.Tracks_SetVelocity(Left, Right);
    AtRest = Result == 1 && Left == 0 && Right == 0;
    return Result;
}

// Unless the board took velocity 0 last, it is sent again: a refused stop may
// have left a track running.
void CheckUp::MotionGuard::Halt()
{
    if (!AtRest)
        AtRest = Robot->Firmware.Tracks_SetVelocity(0, 0) == 1;
}

void CheckUp::MotionGuard::Resume()
{
    if (Left != 0 || Right != 0)
        Set_Velocity(Left, Right);
}

void CheckUp::Note_Line(const char* Message, bool Error)
{
    if (Record != nullptr)
        Record->Add_Line(Message, Error);
}

void CheckUp::Note_Reading(RunRecord::Reading Which, double Value)
{
    if (Record != nullptr)
        Record->Set_Reading(Which, Value);
}

void CheckUp::DisplaySuccessMessage(const char* Message)
{
    Note_Line(Message, false);
    PrintReportLine(Message, StatusOk);
}

void CheckUp::DisplayErrorMessage(const char* Message)
{
    Note_Line(Message, true);
    PrintReportLine(Message, StatusError);
}

// A failed poll is shown and counted, and the next one waits for the board's
// reply time-out since this one was sent.
void CheckUp::WaitForButton(Talvorn* Robot, char Wanted)
{
    while (!Stopped()) {
        timespec Asked;
        const bool Timed = MonotonicNow(&Asked);
        const char Status = Robot->Firmware.GetButtonStatus();
        if (Status == Wanted || Stopped())
            return;
        if (Status >= 0)
            continue;
        printf("\nError %d while getting button status\n", Status);
        fflush(stdout);
        if (Record != nullptr)
            Record->Note_FailedPoll();
        Pause_us(PaceLeft_us(Timed, Asked));
    }
}

void CheckUp::DisplayErrorMessageAndValid(Talvorn* Robot, const char* Message)
{
    if (Stopped())
        return;
    if (Motion != nullptr)
        Motion->Halt();
    Robot->Kinect.SetLedOption(LedWaiting);
    DisplayErrorMessage(Message);
    fputs(AcknowledgePrompt, stdout);
    fflush(stdout);
    if (Record != nullptr)
        Record->Begin_Wait();
    WaitForButton(Robot, ButtonPressed);
    WaitForButton(Robot, ButtonReleased);
    // Stopped, the prompt goes as after an acknowledgement, without the pause.
    const bool Acknowledged = !Stopped();
    if (Acknowledged && Record != nullptr)
        Record->Acknowledge();
    fputs(EraseToEndOfLine, stdout);
    fflush(stdout);
    if (Acknowledged)
        Pause_us(AcknowledgePause_us);
    Robot->Kinect.SetLedOption(LedNormal);
    if (Motion != nullptr && !Stopped())
        Motion->Resume();
}

void CheckUp::Robot_CheckUp(Talvorn* Robot)
{
    using Check = void (CheckUp::*)(Talvorn*);
    static const Check Sequence[] = {
        &CheckUp::Check_Batteries,  &CheckUp::Check_PushButton, &CheckUp::Check_Inclinometer,
        &CheckUp::Check_Kinect,     &CheckUp::Check_Servomotor, &CheckUp::Check_Tracks,
        &CheckUp::Check_DiskFreeSpace, &CheckUp::Check_DataDirectory,
    };
    for (Check Next : Sequence) {
        if (Stopped())
            return;
        (this->*Next)(Robot);
    }
    fflush(stdout);
    Robot->Kinect.SetLedOption(LedCheckUpDone);
}

namespace {

// The success line, or the acknowledged error line when the check failed.
void Report(CheckUp& Check, Talvorn* Robot, bool Passed, const char* Success, const char* Failure)
{
    // Covers a stop that came while the caller was talking to the robot: neither line is printed
    // or recorded.
    if (Check.Stopped())
        return;
    if (Passed)
        Check.DisplaySuccessMessage(Success);
    else
        Check.DisplayErrorMessageAndValid(Robot, Failure);
}

void Report(CheckUp& Check, Talvorn* Robot, bool Passed, const char* Message)
{
    Report(Check, Robot, Passed, Message, Message);
}

void CheckBattery(CheckUp& Check, Talvorn* Robot, const char* Name, RunRecord::Reading Which,
                  unsigned short Voltage_mV)
{
    // Noted before it is judged, so an out-of-range voltage is recorded too.
    Check.Note_Reading(Which, Voltage_mV / MilliVoltsPerVolt);
    char Message[MessageSize];
    snprintf(Message, sizeof Message, "Batteries [%s] %5.2fV", Name, Voltage_mV / MilliVoltsPerVolt);
    // Judged in whole millivolts, not on the rounded text: 19999 mV is shown as 20.00V and still
    // fails, while 20000 and 25000 both pass.
    Report(Check, Robot, Voltage_mV >= BatteryMin_mV && Voltage_mV <= BatteryMax_mV, Message);
}

void CheckLevel(CheckUp& Check, Talvorn* Robot, const char* Axis, RunRecord::Reading Which, double Angle_rad)
{
    Check.Note_Reading(Which, Angle_rad);
    char Message[MessageSize];
    const bool Level = WithinLimits(Angle_rad, -RollPitchLimit_rad, RollPitchLimit_rad);
    // Both formats take the axis and the angle in the same order, so one call serves. At 0.060
    // radians, above the 0.056 limit, the text is "Roll, value out of range 0.060 radians".
    snprintf(Message, sizeof Message, Level ? "%s %5.3f radians" : "%s, value out of range %5.3f radians", Axis,
             Angle_rad);
    Report(Check, Robot, Level, Message);
}

} // namespace

void CheckUp::Check_Batteries(Talvorn* Robot)
{
    unsigned short BatElec;
    unsigned short BatPower;
    // The voltages have no value before the call succeeds, so a failure must return before they
    // are used.
    if (Robot->Firmware.GetBatteryVoltage_mV(&BatElec, &BatPower) != 1) {
        DisplayErrorMessageAndValid(Robot, "Batteries voltage, error while requesting data");
        return;
    }
    CheckBattery(*this, Robot, "electronics", RunRecord::BatteryElectronics_V, BatElec);
    CheckBattery(*this, Robot, "Power", RunRecord::BatteryPower_V, BatPower);
    fflush(stdout);
}

void CheckUp::Check_PushButton(Talvorn* Robot)
{
    const char PB = Robot->Firmware.GetButtonStatus();
    if (PB < 0)
        DisplayErrorMessageAndValid(Robot, "Push button, error while requesting data");
    else if (PB == ButtonPressed) {
        // No acknowledgement is asked for: WaitForButton would take the held button as the press
        // at once and then block until it was let go.
        puts("Push-button status \t\t\t\t\t ERROR ");
        Note_Line("Push-button status", true); // shown as an error, so recorded as one
    } else
        DisplaySuccessMessage("Push-button status");
}

void CheckUp::Check_Inclinometer(Talvorn* Robot)
{
    float Roll;
    float Pitch;
    if (Robot->Firmware.GetRollPitch(&Roll, &Pitch) != 1) {
        DisplayErrorMessageAndValid(Robot, "Roll and pitch, error while requesting data");
        return;
    }
    CheckLevel(*this, Robot, "Roll", RunRecord::Roll_rad, Roll);
    CheckLevel(*this, Robot, "Pitch", RunRecord::Pitch_rad, Pitch);
    fflush(stdout);
}

void CheckUp::Check_Kinect(Talvorn* Robot)
{
    // A failed command does not end the check: once acknowledged, the tilt is still read and
    // judged.
    Report(*this, Robot, Robot->Kinect.SetTiltAngle(KinectTargetTilt) == 1, "Set kinect tilt inclination");

    double Angle;
    const bool Read = Robot->Kinect.GetTiltAngle(&Angle) == 1;
    Report(*this, Robot, Read, "Get kinect tilt inclination");
    if (!Read)
        return; // nothing was read: there is no value to judge or to show

    char Message[MessageSize];
    const bool Level = WithinLimits(Angle, -KinectTiltLimit, KinectTiltLimit);
    snprintf(Message, sizeof Message, Level ? "Kinect inclination %5.3f" : "Kinect inclination value out of range %5.3f",
             Angle);
    Report(*this, Robot, Level, Message);
}

void CheckUp::Check_Servomotor(Talvorn* Robot)
{
    Report(*this, Robot, Robot->Firmware.SetServoSpeed(ServoSpeed) == 1, "Servomotor set speed",
           "Servomotor set speed, error while sending command");
    Report(*this, Robot, Robot->Firmware.SetServoPosition(ServoTarget) == 1, "Servomotor set position",
           "Servomotor set position, error while sending command");
    fflush(stdout);

    // Off target until a reading says otherwise, so a failed first reading keeps the loop going.
    unsigned short Position = 0;
    int Time_ms = 0;
    do {
        if (Robot->Firmware.GetServoPosition(&Position) != 1)
            DisplayErrorMessageAndValid(Robot, "Servomotor get position, error while requesting data");
        if (Time_ms > ServoPassesBeforeTimeOut)
            DisplayErrorMessageAndValid(Robot, "Servomotor motion TimeOut");
        Pause_us(ServoPause_us);
        Time_ms++;
    } while (!ServoOnTarget(Position) && !Stopped());
    if (Stopped())
        return;

    char Message[MessageSize];
    snprintf(Message, sizeof Message, "Servomotor (Pos=%d)", Position);
    DisplaySuccessMessage(Message);
    fflush(stdout);
}

namespace {

// What the two track loops share: the last positions read and the pass count,
// which the right track's loop takes on from where the left one stopped.
struct TrackReadings
{
    int Left = 0; // below the target until a reading says otherwise
    int Right = 0;
    int NbIt = 0;
};

// Position points to the member that is compared with the target, so one loop can watch either
// track although each call reads both.
struct Track
{
    const char* Name;
    int TrackReadings::*Position;
    const char* TimeOutText;
    const char* FailureText;
};

const Track LeftTrack = {"Left", &TrackReadings::Left, "Left track motion, TimeOut reached",
                         "Left track motion, error while requesting data"};
const Track RightTrack = {"Right", &TrackReadings::Right, "Right track motion, TimeOut reached",
                          "Right track motion, error while requesting data"};

// Reads the positions until the track has reached its target, then says where it is.
void WaitForTrack(CheckUp& Check, Talvorn* Robot, const Track& Moving, TrackReadings& Readings)
{
    do {
        const char Result = Robot->Firmware.Tracks_GetPosition(&Readings.Left, &Readings.Right);
        if (Readings.NbIt++ > TrackPassesBeforeTimeOut)
            Check.DisplayErrorMessageAndValid(Robot, Moving.TimeOutText);
        if (Result != 1)
            Check.DisplayErrorMessageAndValid(Robot, Moving.FailureText);
        Check.Pause_us(TrackPause_us);
    } while (Readings.*Moving.Position < TrackTargetPosition && !Check.Stopped());
    if (Check.Stopped())
        return;

    char Message[MessageSize];
    snprintf(Message, sizeof Message, "%s track motion (Pos=%d)", Moving.Name, Readings.*Moving.Position);
    Check.DisplaySuccessMessage(Message);
}

} // namespace

void CheckUp::Check_Tracks(Talvorn* Robot)
{
    MotionGuard Tracks(*this, Robot);
    Report(*this, Robot, Robot->Firmware.Tracks_Enable() == 1, "Enabling track's motors",
           "Enabling track's motors, error while sending command");
    fflush(stdout);
    Report(*this, Robot, Tracks.Set_Velocity(TrackVelocity, 0) == 1, "Set tracks velocity",
           "Set tracks velocity, error while sending command");
    fflush(stdout);

    TrackReadings Readings;
    WaitForTrack(*this, Robot, LeftTrack, Readings);
    if (Stopped())
        return;

    // Its failure keeps the short text.
    Report(*this, Robot, Tracks.Set_Velocity(0, TrackVelocity) == 1, "Set tracks velocity");
    fflush(stdout);

    WaitForTrack(*this, Robot, RightTrack, Readings);
    if (Stopped())
        return;

    Report(*this, Robot, Tracks.Set_Velocity(0, 0) == 1, "Stop motors", "Stop motors, error while sending command");
    fflush(stdout);
}

void CheckUp::Check_UltraSonic(Talvorn* Robot)
{
    char Message[MessageSize];
    for (unsigned char Sensor = FirstUltraSonic; Sensor <= LastUltraSonic; Sensor++) {
        short Range = 0;
        // A result of 0 or more counts as measured. A failed sensor is acknowledged and the loop
        // goes on to the next.
        const bool Measured = Robot->Firmware.US_FullMeasurement(Sensor, &Range) >= 0;
        if (Measured)
            snprintf(Message, sizeof Message, "Getting range for US sensor %d : %d cm", Sensor, Range);
        else
            snprintf(Message, sizeof Message, "Getting range for US sensor %d, error while requesting data", Sensor);
        Report(*this, Robot, Measured, Message);
    }
    fflush(stdout);
}

void CheckUp::Check_DiskFreeSpace(Talvorn* Robot)
{
    struct statvfs Stat;
    if (statvfs(DiskRoot, &Stat) != 0) {
        DisplayErrorMessageAndValid(Robot, "Available space on disk, error while checking disk space");
        return;
    }
    const double FreeSpace = static_cast<double>(Stat.f_frsize) * static_cast<double>(Stat.f_bavail) / BytesPerGo;
    char Message[MessageSize];
    const bool Enough = FreeSpace >= MinFreeSpace_Go;
    snprintf(Message, sizeof Message, Enough ? "Available space on disk: %2.1fGo" : "Not enough space on disk (%2.1fGo)",
             FreeSpace);
    Report(*this, Robot, Enough, Message);
}

void CheckUp::Check_DataDirectory(Talvorn* Robot)
{
    const time_t rawtime = time(nullptr);
    struct tm ti;
    if (rawtime == static_cast<time_t>(-1) || localtime_r(&rawtime, &ti) == nullptr) {
        // No date to name the directory after: make none.
        DisplayErrorMessageAndValid(Robot, "Data directory creation");
        return;
    }

    // Built aside so that a root too long for the field leaves no truncated path behind.
    char Path[Talvorn::TextSize];
    const int Length = RunDirectoryName::Format(Path, sizeof Path, Robot->Data_directory, Robot->Robot_ID, &ti);
    if (Length < 0 || static_cast<size_t>(Length) >= sizeof Path) {
        DisplayErrorMessageAndValid(Robot, "Data directory creation");
        return;
    }
    memcpy(Robot->Data_directory, Path, static_cast<size_t>(Length) + 1);

    const bool Made = mkdir(Robot->Data_directory, RunDirectoryName::Mode) == 0;
    if (Made && Record != nullptr)
        Record->Set_RunDirectory(Robot->Data_directory);
    Report(*this, Robot, Made, "Data directory creation");
}
