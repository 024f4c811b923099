#include "CheckUp.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "RunRecord.h"
#include "talvorn.h"

namespace {

const char StatusOk[] = "\033[1;32m[OK]\033[0m";
const char StatusError[] = "\033[1;31m[ERROR]\033[0m";
const size_t TabWidth = 8;
const size_t LastTabStop = 8; // the status column is 72 = 9 tab stops of 8
const char AcknowledgePrompt[] = "\033[s\033[0;34m \t\tPress the robot button to ignore the error\033[0m \033[u";
const char EraseToEndOfLine[] = "\033[K";
const useconds_t AcknowledgePause_us = 200000;

const unsigned short LedNormal = 0;
const unsigned short LedCheckUpDone = 5;
const unsigned short LedWaiting = 6;
const char ButtonPressed = 1;
const char ButtonReleased = 0;

const int MessageSize = 128;

const unsigned short BatteryMin_mV = 20000;
const unsigned short BatteryMax_mV = 25000;
const double MilliVoltsPerVolt = 1000.0;

const double RollPitchLimit_rad = 0.056;

const double KinectTargetTilt = 0.0;
const double KinectTiltLimit = 1.25;

const unsigned short ServoSpeed = 256;
const unsigned short ServoTarget = 512;
const unsigned short ServoPositionMin = 510;
const unsigned short ServoPositionMax = 514;
const int ServoPassesBeforeTimeOut = 1500;
const useconds_t ServoPause_us = 1000;

const short TrackVelocity = 150;
const int TrackTargetPosition = 4000;
const int TrackPassesBeforeTimeOut = 200;
const useconds_t TrackPause_us = 10000;

const unsigned char FirstUltraSonic = 1;
const unsigned char LastUltraSonic = 3;

const char DiskRoot[] = "/";
const double BytesPerGo = 1073741824.0;
const double MinFreeSpace_Go = 32.0;

const mode_t DataDirectoryMode = 0700;

void PrintReportLine(const char* Message, const char* Status)
{
    fputs(Message, stdout);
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

void WaitForButton(Talvorn* Robot, char Wanted)
{
    for (;;) {
        const char Status = Robot->Firmware.GetButtonStatus();
        if (Status < 0) {
            printf("\nError %d while getting button status\n", Status);
            fflush(stdout);
        }
        if (Status == Wanted)
            return;
    }
}

} // namespace

CheckUp::CheckUp() {}

CheckUp::~CheckUp() {}

void CheckUp::DisplaySuccessMessage(const char* Message)
{
    RunRecord::Note_Line(Message, false);
    PrintReportLine(Message, StatusOk);
}

void CheckUp::DisplayErrorMessage(const char* Message)
{
    RunRecord::Note_Line(Message, true);
    PrintReportLine(Message, StatusError);
}

void CheckUp::DisplayErrorMessageAndValid(Talvorn* Robot, const char* Message)
{
    Robot->Kinect.SetLedOption(LedWaiting);
    DisplayErrorMessage(Message);
    fputs(AcknowledgePrompt, stdout);
    fflush(stdout);
    WaitForButton(Robot, ButtonPressed);
    WaitForButton(Robot, ButtonReleased);
    RunRecord::Note_Acknowledgement();
    fputs(EraseToEndOfLine, stdout);
    fflush(stdout);
    usleep(AcknowledgePause_us);
    Robot->Kinect.SetLedOption(LedNormal);
}

void CheckUp::Robot_CheckUp(Talvorn* Robot)
{
    Check_Batteries(Robot);
    Check_PushButton(Robot);
    Check_Inclinometer(Robot);
    Check_Kinect(Robot);
    Check_Servomotor(Robot);
    Check_Tracks(Robot);
    Check_DiskFreeSpace(Robot);
    Check_DataDirectory(Robot);
    fflush(stdout);
    Robot->Kinect.SetLedOption(LedCheckUpDone);
}

void CheckUp::Check_Batteries(Talvorn* Robot)
{
    unsigned short BatElec;
    unsigned short BatPower;
    if (Robot->Firmware.GetBatteryVoltage_mV(&BatElec, &BatPower) != 1) {
        DisplayErrorMessageAndValid(Robot, "Batteries voltage, error while requesting data");
        return;
    }
    char Message[MessageSize];
    snprintf(Message, sizeof Message, "Batteries [electronics] %5.2fV", BatElec / MilliVoltsPerVolt);
    if (BatElec >= BatteryMin_mV && BatElec <= BatteryMax_mV)
        DisplaySuccessMessage(Message);
    else
        DisplayErrorMessageAndValid(Robot, Message);

    snprintf(Message, sizeof Message, "Batteries [Power] %5.2fV", BatPower / MilliVoltsPerVolt);
    if (BatPower >= BatteryMin_mV && BatPower <= BatteryMax_mV)
        DisplaySuccessMessage(Message);
    else
        DisplayErrorMessageAndValid(Robot, Message);
    fflush(stdout);
}

void CheckUp::Check_PushButton(Talvorn* Robot)
{
    const char PB = Robot->Firmware.GetButtonStatus();
    if (PB < 0)
        DisplayErrorMessageAndValid(Robot, "Push button, error while requesting data");
    else if (PB == ButtonPressed) {
        puts("Push-button status \t\t\t\t\t ERROR ");
        RunRecord::Note_Line("Push-button status", true); // shown as an error, so recorded as one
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
    char Message[MessageSize];
    const double RollValue = Roll;
    if (WithinLimits(RollValue, -RollPitchLimit_rad, RollPitchLimit_rad)) {
        snprintf(Message, sizeof Message, "Roll %5.3f radians", RollValue);
        DisplaySuccessMessage(Message);
    } else {
        snprintf(Message, sizeof Message, "Roll, value out of range %5.3f radians", RollValue);
        DisplayErrorMessageAndValid(Robot, Message);
    }
    const double PitchValue = Pitch;
    if (WithinLimits(PitchValue, -RollPitchLimit_rad, RollPitchLimit_rad)) {
        snprintf(Message, sizeof Message, "Pitch %5.3f radians", PitchValue);
        DisplaySuccessMessage(Message);
    } else {
        snprintf(Message, sizeof Message, "Pitch, value out of range %5.3f radians", PitchValue);
        DisplayErrorMessageAndValid(Robot, Message);
    }
    fflush(stdout);
}

void CheckUp::Check_Kinect(Talvorn* Robot)
{
    if (Robot->Kinect.SetTiltAngle(KinectTargetTilt) == 1)
        DisplaySuccessMessage("Set kinect tilt inclination");
    else
        DisplayErrorMessageAndValid(Robot, "Set kinect tilt inclination");

    double Angle;
    if (Robot->Kinect.GetTiltAngle(&Angle) != 1) {
        // Nothing was read: there is no value to judge or to show.
        DisplayErrorMessageAndValid(Robot, "Get kinect tilt inclination");
        return;
    }
    DisplaySuccessMessage("Get kinect tilt inclination");

    char Message[MessageSize];
    if (WithinLimits(Angle, -KinectTiltLimit, KinectTiltLimit)) {
        snprintf(Message, sizeof Message, "Kinect inclination %5.3f", Angle);
        DisplaySuccessMessage(Message);
    } else {
        snprintf(Message, sizeof Message, "Kinect inclination value out of range %5.3f", Angle);
        DisplayErrorMessageAndValid(Robot, Message);
    }
}

void CheckUp::Check_Servomotor(Talvorn* Robot)
{
    if (Robot->Firmware.SetServoSpeed(ServoSpeed) == 1)
        DisplaySuccessMessage("Servomotor set speed");
    else
        DisplayErrorMessageAndValid(Robot, "Servomotor set speed, error while sending command");

    if (Robot->Firmware.SetServoPosition(ServoTarget) == 1)
        DisplaySuccessMessage("Servomotor set position");
    else
        DisplayErrorMessageAndValid(Robot, "Servomotor set position, error while sending command");
    fflush(stdout);

    // Off target until a reading says otherwise, so a failed first reading keeps the loop going.
    unsigned short Position = 0;
    int Time_ms = 0;
    do {
        if (Robot->Firmware.GetServoPosition(&Position) != 1)
            DisplayErrorMessageAndValid(Robot, "Servomotor get position, error while requesting data");
        if (Time_ms > ServoPassesBeforeTimeOut)
            DisplayErrorMessageAndValid(Robot, "Servomotor motion TimeOut");
        usleep(ServoPause_us);
        Time_ms++;
    } while (!ServoOnTarget(Position));

    char Message[MessageSize];
    snprintf(Message, sizeof Message, "Servomotor (Pos=%d)", Position);
    DisplaySuccessMessage(Message);
    fflush(stdout);
}

namespace {

// One track's loop; NbIt is shared by both tracks and never reset between them.
void WaitForTrack(CheckUp* Check, Talvorn* Robot, int* Left, int* Right, const int* Watched, int* NbIt,
                  const char* TimeOutText, const char* FailureText)
{
    do {
        const char Result = Robot->Firmware.Tracks_GetPosition(Left, Right);
        if ((*NbIt)++ > TrackPassesBeforeTimeOut)
            Check->DisplayErrorMessageAndValid(Robot, TimeOutText);
        if (Result != 1)
            Check->DisplayErrorMessageAndValid(Robot, FailureText);
        usleep(TrackPause_us);
    } while (*Watched < TrackTargetPosition);
}

} // namespace

void CheckUp::Check_Tracks(Talvorn* Robot)
{
    if (Robot->Firmware.Tracks_Enable() == 1)
        DisplaySuccessMessage("Enabling track's motors");
    else
        DisplayErrorMessageAndValid(Robot, "Enabling track's motors, error while sending command");
    fflush(stdout);

    if (Robot->Firmware.Tracks_SetVelocity(TrackVelocity, 0) == 1)
        DisplaySuccessMessage("Set tracks velocity");
    else
        DisplayErrorMessageAndValid(Robot, "Set tracks velocity, error while sending command");
    fflush(stdout);

    // Below the target until a reading says otherwise, so a failed first reading keeps the loop going.
    int Left = 0;
    int Right = 0;
    int NbIt = 0;
    char Message[MessageSize];

    WaitForTrack(this, Robot, &Left, &Right, &Left, &NbIt, "Left track motion, TimeOut reached",
                 "Left track motion, error while requesting data");
    snprintf(Message, sizeof Message, "Left track motion (Pos=%d)", Left);
    DisplaySuccessMessage(Message);

    if (Robot->Firmware.Tracks_SetVelocity(0, TrackVelocity) == 1)
        DisplaySuccessMessage("Set tracks velocity");
    else
        DisplayErrorMessageAndValid(Robot, "Set tracks velocity");
    fflush(stdout);

    WaitForTrack(this, Robot, &Left, &Right, &Right, &NbIt, "Right track motion, TimeOut reached",
                 "Right track motion, error while requesting data");
    snprintf(Message, sizeof Message, "Right track motion (Pos=%d)", Right);
    DisplaySuccessMessage(Message);

    if (Robot->Firmware.Tracks_SetVelocity(0, 0) == 1)
        DisplaySuccessMessage("Stop motors");
    else
        DisplayErrorMessageAndValid(Robot, "Stop motors, error while sending command");
    fflush(stdout);
}

void CheckUp::Check_UltraSonic(Talvorn* Robot)
{
    char Message[MessageSize];
    for (unsigned char Sensor = FirstUltraSonic; Sensor <= LastUltraSonic; Sensor++) {
        short Range = 0;
        if (Robot->Firmware.US_FullMeasurement(Sensor, &Range) < 0) {
            snprintf(Message, sizeof Message, "Getting range for US sensor %d, error while requesting data", Sensor);
            DisplayErrorMessageAndValid(Robot, Message);
        } else {
            snprintf(Message, sizeof Message, "Getting range for US sensor %d : %d cm", Sensor, Range);
            DisplaySuccessMessage(Message);
        }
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
    const double FreeSpace = static_cast<double>(Stat.f_bsize) * static_cast<double>(Stat.f_bavail) / BytesPerGo;
    char Message[MessageSize];
    if (FreeSpace < MinFreeSpace_Go) {
        snprintf(Message, sizeof Message, "Not enough space on disk (%2.1fGo)", FreeSpace);
        DisplayErrorMessageAndValid(Robot, Message);
    } else {
        snprintf(Message, sizeof Message, "Available space on disk: %2.1fGo", FreeSpace);
        DisplaySuccessMessage(Message);
    }
}

int CheckUp::FormatRunDirectory(char* Path, size_t Size, const char* Root, int Robot_ID, const struct tm* Time)
{
    return snprintf(Path, Size, "%s/Talvorn%d_%d-%d-%d_%d-%d-%d", Root, Robot_ID, Time->tm_mday, Time->tm_mon + 1,
                    Time->tm_year + 1900, Time->tm_hour, Time->tm_min, Time->tm_sec);
}

void CheckUp::Check_DataDirectory(Talvorn* Robot)
{
    const time_t rawtime = time(nullptr);
    struct tm ti;
    if (localtime_r(&rawtime, &ti) == nullptr) {
        // No date to name the directory after: make none.
        DisplayErrorMessageAndValid(Robot, "Data directory creation");
        return;
    }

    // Built aside so that a root too long for the field leaves no truncated path behind.
    char Path[Talvorn::TextSize];
    const int Length = FormatRunDirectory(Path, sizeof Path, Robot->Data_directory, Robot->Robot_ID, &ti);
    if (Length < 0 || static_cast<size_t>(Length) >= sizeof Path) {
        DisplayErrorMessageAndValid(Robot, "Data directory creation");
        return;
    }
    memcpy(Robot->Data_directory, Path, static_cast<size_t>(Length) + 1);

    if (mkdir(Robot->Data_directory, DataDirectoryMode) == 0) {
        RunRecord::Note_RunDirectory(Robot->Data_directory);
        DisplaySuccessMessage("Data directory creation");
    } else
        DisplayErrorMessageAndValid(Robot, "Data directory creation");
}
