/*
 * Drives a laser range scanner over a serial line with text commands that end in LF. Open sets up
 * the line, switches the protocol and turns the laser on, in that order; Close turns the laser off
 * before it releases the descriptor. The GetDistance methods check their arguments, format a
 * command and pass it to Scan with the target arrays and their capacity. Replies are read line by
 * line under a deadline, starting with an echo of the command, and ScanInto decodes the data lines
 * into the arrays. StopFlag can cut the waiting short.
 */
#include "RangeScanner.h"

#include "SerialWait.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace
{
const char SwitchCmd[] = "SCIP2.0\n";
const char LaserOnCmd[] = "BM\n";
const char LaserOffCmd[] = "QT\n";
const char StatusOk[] = "00P\n";
const char SwitchAlreadyScip2[] = "0Ee\n";
const char SwitchBare[] = "0\n";
const char LaserAlreadyOn[] = "02R\n";
const char LaserRefused[] = "01Q\n";
const char EmptyLine[] = "\n";

// Each buffer holds its longest expected line, the LF and a terminating zero: "SCIP2.0" plus LF is
// 8 characters, so 9 bytes.
const int SwitchBufSize = 9;
const int LaserBufSize = 5;
const int ScanBufSize = 67;
// The scan command has 2 letters, two fields of 4, one of 2 and the LF: 13 characters and the
// terminating zero.
const int CmdSize = 14;

const long LineTimeOut_ms = 200;
const long DataLineTimeOut_ms = 2000;

// A larger or negative number could widen its field and shift the rest of the command, so such
// requests are turned down before formatting.
const int StepFieldMax = 9999;
const int ClusterFieldMax = 99;
const int ValueChars = 3;
const int TimeStampChars = 4;
const int TimeStampLineLength = TimeStampChars + 2; // checksum and LF
const int MaxScanArrays = 3;
const int CharBits = 64;           // each encoded character carries 6 bits
const char CharOffset = 0x30;
// Decoded values are not negative for characters from 0x30 to 0x6F, so -1 can mark the end of an
// array.
const int EndMark = -1;

const int ScanTooManyValues = -5;
const int ScanBadRequest = -6;

bool FitsField(int Value, int Max)
{
    return Value >= 0 && Value <= Max;
}

bool StepsFit(int Start, int End)
{
    return FitsField(Start, StepFieldMax) && FitsField(End, StepFieldMax);
}

// Steps from Start to End; a reversed range asks for nothing.
int StepCount(int Start, int End)
{
    return End >= Start ? End - Start + 1 : 0;
}

// One value per group of Cluster steps, a short last group counting as one;
// a cluster count of 0 merges nothing, like 1.
int GroupCount(int Start, int End, int Cluster)
{
    const int Group = Cluster > 1 ? Cluster : 1;
    // Adding Group - 1 rounds the division up. Steps 0 to 10 with a cluster of 3 are 11 steps: (11
    // + 2) / 3 = 4 values, the last one from two steps.
    return (StepCount(Start, End) + Group - 1) / Group;
}

// The field padding becomes leading zeros.
void ZeroPad(char* Cmd)
{
    // "GD  44 725 1" becomes "GD0044072501".
    for (char* c = Cmd; *c != '\0'; ++c)
        if (*c == ' ')
            *c = '0';
}

// A line read waits on after these; a stop or a line gone ends it.
bool KeepWaiting(SerialWait::Outcome Outcome)
{
    return Outcome == SerialWait::ByteReady || Outcome == SerialWait::NoByteYet;
}

// Reads the characters as digits in base 64, highest first. "05D" has the digits 0, 5 and 20,
// which gives 5 * 64 + 20 = 340.
int Decode(const char* Buffer, int NbChars)
{
    int Value = 0;
    for (int i = 0; i < NbChars; ++i)
        Value = Value * CharBits + (Buffer[i] - CharOffset);
    return Value;
}
} // namespace

RangeScanner::RangeScanner() : fd(-1), LidarConnected(false), StopFlag(nullptr) {}

RangeScanner::~RangeScanner()
{
    if (!LidarConnected)
        return;
    Close();
    std::printf("Close Lidar connection\n");
}

void RangeScanner::Set_StopFlag(const volatile sig_atomic_t* Flag)
{
    StopFlag = Flag;
}

char RangeScanner::Open(const char* DevicePort)
{
    if (LidarConnected) // a second Open starts a fresh link, never leaks the old one
        Close();
    // O_NOCTTY keeps the port from becoming the controlling terminal. With O_NONBLOCK a read
    // returns at once when there is no data, which leaves all the waiting to Read and its
    // deadline.
    fd = open(DevicePort, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd == -1)
        return -1;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    ConfigureLine();
    if (Switch_SCIP2() != 0) {
        // Only the descriptor is released on this path; Close would also send the laser-off
        // command.
        CloseDescriptor();
        return -2;
    }
    if (Laser_On() != 0) {
        CloseDescriptor();
        return -3;
    }
    LidarConnected = true;
    return 1;
}

int RangeScanner::Close()
{
    // The laser command needs the open descriptor, so it goes first. Its result is returned, but
    // the link is closed even if the command failed.
    const int Ret = Laser_Off();
    CloseDescriptor();
    LidarConnected = false;
    return Ret;
}

// Distance needs one element more than the number of values, for the end mark: steps 0 to 10 with
// a cluster of 3 take 4 + 1 elements. A reversed range still needs one.
int RangeScanner::GetDistance(int Start, int End, int Cluster, int* Distance)
{
    if (!StepsFit(Start, End) || !FitsField(Cluster, ClusterFieldMax))
        return ScanBadRequest;
    char Cmd[CmdSize];
    std::snprintf(Cmd, sizeof Cmd, "GD%4d%4d%2d\n", Start, End, Cluster);
    int* const Arrays[] = {Distance};
    return Scan(Cmd, Arrays, GroupCount(Start, End, Cluster));
}

int RangeScanner::GetDistanceIntensity(int Start, int End, int* Distance, int* Intensity)
{
    if (!StepsFit(Start, End))
        return ScanBadRequest;
    char Cmd[CmdSize];
    std::snprintf(Cmd, sizeof Cmd, "GD%4d%4dFF\n", Start, End);
    // The order of the arrays is the order in which the values of a step arrive: distance first,
    // then intensity. Each needs room for the step count plus the end mark.
    int* const Arrays[] = {Distance, Intensity};
    return Scan(Cmd, Arrays, StepCount(Start, End));
}

int RangeScanner::GetDistanceIntensityAGC(int Start, int End, int* Distance, int* Intensity, int* AGC)
{
    if (!StepsFit(Start, End))
        return ScanBadRequest;
    char Cmd[CmdSize];
    std::snprintf(Cmd, sizeof Cmd, "GD%4d%4dDF\n", Start, End);
    int* const Arrays[] = {Distance, Intensity, AGC};
    return Scan(Cmd, Arrays, StepCount(Start, End));
}

int RangeScanner::Laser_On()
{
    char Buffer[LaserBufSize];
    if (SendCommand(LaserOnCmd) < 0)
        return -1;
    if (!ReadLineIs(Buffer, sizeof Buffer, LaserOnCmd))
        return -2;
    // The result can be ignored, because an incomplete line has no LF and so equals none of the
    // replies below.
    Read(Buffer, sizeof Buffer, LineTimeOut_ms);
    if (std::strcmp(Buffer, LaserRefused) == 0)
        return -3;
    // A laser that is already on counts as success, so the command can be repeated.
    if (std::strcmp(Buffer, StatusOk) != 0 && std::strcmp(Buffer, LaserAlreadyOn) != 0)
        return -2;
    if (!ReadLineIs(Buffer, sizeof Buffer, EmptyLine))
        return -2;
    return 0;
}

int RangeScanner::Laser_Off()
{
    char Buffer[LaserBufSize];
    if (SendCommand(LaserOffCmd) < 0)
        return -1;
    if (!ReadLineIs(Buffer, sizeof Buffer, LaserOffCmd))
        return -2;
    if (!ReadLineIs(Buffer, sizeof Buffer, StatusOk))
        return -2;
    if (!ReadLineIs(Buffer, sizeof Buffer, EmptyLine))
        return -2;
    return 0;
}

int RangeScanner::Switch_SCIP2()
{
    char Buffer[SwitchBufSize];
    if (SendCommand(SwitchCmd) < 0)
        return -1;
    if (!ReadLineIs(Buffer, sizeof Buffer, SwitchCmd))
        return -2;
    Read(Buffer, sizeof Buffer, LineTimeOut_ms);
    // Both replies are accepted, the one for a scanner already in this protocol included.
    if (std::strcmp(Buffer, SwitchAlreadyScip2) != 0 && std::strcmp(Buffer, SwitchBare) != 0)
        return -3;
    if (!ReadLineIs(Buffer, sizeof Buffer, EmptyLine))
        return -4;
    return 0;
}

// Read errors count as nothing read (the deadline decides), except that a line
// that hung up or a stop ends the wait at once, as its deadline would.
int RangeScanner::Read(char* Buffer, int Buf_Size, long TimeOut_ms)
{
    // The deadline covers the whole line, not each byte. Buf_Size must be at least 2, for one
    // character and the terminating zero.
    SerialWait Wait(StopFlag);
    Wait.InitTimer();
    char* Pos = Buffer;
    for (;;) {
        const bool Got = read(fd, Pos, 1) == 1;
        if (Got) {
            --Buf_Size;
            if (*Pos == '\n') {
                Pos[1] = '\0';
                return 0;
            }
            ++Pos;
            // One byte is left for the zero. A buffer of 5 takes "02R" with its LF, but a fourth
            // character other than LF ends the read with -3.
            if (Buf_Size == 1) {
                *Pos = '\0';
                return -3;
            }
        }
        // The time is checked after received bytes too, so a steady stream without an LF cannot
        // hold the loop past its deadline. It also keeps the subtraction below from wrapping
        // around.
        const unsigned long Elapsed_ms = Wait.ElapsedTime_ms();
        if (TimeOut_ms <= 0 || Elapsed_ms >= static_cast<unsigned long>(TimeOut_ms))
            break;
        if (!Got && !KeepWaiting(Wait.AwaitByte(fd, static_cast<unsigned long>(TimeOut_ms) - Elapsed_ms)))
            break;
    }
    *Pos = '\0';
    return -2;
}

char RangeScanner::CheckSum(char* Buffer)
{
    const size_t Length = std::strcspn(Buffer, EmptyLine);
    if (Length == 0)
        return -1;
    int Sum = 0;
    for (size_t i = 0; i + 1 < Length; ++i)
        Sum += Buffer[i];
    // The low 6 bits of the sum are moved into the printable range. For "00P" the sum is 0x30 +
    // 0x30 = 0x60, which leaves 0x20 and gives 0x50, the letter P.
    const char Expected = static_cast<char>((Sum & 0x3F) + CharOffset);
    return Buffer[Length - 1] == Expected ? 0 : -1;
}

int RangeScanner::Decode4c(char* Buffer)
{
    // Four characters carry 24 bits, so a time stamp goes up to 16777215 and then has to start
    // again from 0.
    return Decode(Buffer, TimeStampChars);
}

int RangeScanner::Decode3c(char* Buffer)
{
    return Decode(Buffer, ValueChars);
}

void RangeScanner::ConfigureLine()
{
    termios Settings;
    // All flags start cleared, which turns off line editing, echo and character translation, so
    // the bytes arrive as sent.
    std::memset(&Settings, 0, sizeof Settings);
    cfsetispeed(&Settings, B115200);
    cfsetospeed(&Settings, B115200);
    Settings.c_cflag |= CS8 | CREAD | CLOCAL;
    Settings.c_iflag = IGNBRK | IGNPAR;
    // With both at 0, a read returns at once with whatever is there, even nothing.
    Settings.c_cc[VMIN] = 0;
    Settings.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &Settings);
}

void RangeScanner::CloseDescriptor()
{
    if (fd >= 0)
        close(fd);
    // The reset makes a second call harmless and keeps a reused descriptor number from being
    // closed.
    fd = -1;
}

int RangeScanner::SendCommand(const char* Cmd)
{
    // Input not yet read is dropped, such as the rest of a reply given up halfway, so the next
    // line read can be the echo of this command.
    tcflush(fd, TCIFLUSH);
    return write(fd, Cmd, std::strlen(Cmd)) < 0 ? -1 : 0;
}

// Neither a time-out nor an overflow leaves an LF, so both count as a mismatch.
bool RangeScanner::ReadLineIs(char* Buffer, int Buf_Size, const char* Expected)
{
    Read(Buffer, Buf_Size, LineTimeOut_ms);
    return std::strcmp(Buffer, Expected) == 0;
}

// A line shorter than its 6 characters would decode bytes that never arrived.
bool RangeScanner::ReadTimeStamp(char* Buffer, int Buf_Size, int* TimeStamp)
{
    if (Read(Buffer, Buf_Size, LineTimeOut_ms) != 0 || Buffer[0] == '\n')
        return false;
    if (CheckSum(Buffer) != 0 || std::strlen(Buffer) < static_cast<size_t>(TimeStampLineLength))
        return false;
    *TimeStamp = Decode4c(Buffer);
    return true;
}

// Values run across data lines as one stream and go to the arrays in turn;
// no array takes more than Capacity values before its end mark.
int RangeScanner::ScanInto(char* Cmd, int* const* Arrays, int NbArrays, int Capacity)
{
    // Returns the time stamp, or a negative code. After a failure in the data lines the arrays may
    // be partly filled and lack their end marks.
    char Buffer[ScanBufSize];
    char DataDec[ValueChars];
    int Status = 0; // characters in DataDec
    int DtaInt = 0; // array taking the next value
    int Stored[MaxScanArrays] = {};
    int TimeStamp = 0;

    // The padding has to come before sending, because the same text is compared with the echo.
    ZeroPad(Cmd);
    if (SendCommand(Cmd) < 0)
        return -1;
    if (!ReadLineIs(Buffer, sizeof Buffer, Cmd))
        return -2;
    if (!ReadLineIs(Buffer, sizeof Buffer, StatusOk))
        return -3;
    if (!ReadTimeStamp(Buffer, sizeof Buffer, &TimeStamp))
        return -4;
    for (;;) {
        const int Ret = Read(Buffer, sizeof Buffer, DataLineTimeOut_ms);
        if (Ret != 0)
            return -2;
        if (Buffer[0] == '\n') {
            // An empty line ends the data. Each array has its own count, so its mark follows its
            // own last value.
            for (int a = 0; a < NbArrays; ++a)
                Arrays[a][Stored[a]] = EndMark;
            return TimeStamp;
        }
        if (CheckSum(Buffer) != 0)
            return -4;
        // The checksum and the LF are not data. A line with 64 data characters gives 21 values and
        // one character over, which stays in DataDec for the next line.
        const int NbBytes = static_cast<int>(std::strlen(Buffer)) - 2;
        for (int i = 0; i < NbBytes; ++i) {
            DataDec[Status++] = Buffer[i];
            if (Status < ValueChars)
                continue;
            // Testing before the store keeps the element at index Capacity free for the end mark.
            if (Stored[DtaInt] == Capacity)
                return ScanTooManyValues;
            Arrays[DtaInt][Stored[DtaInt]++] = Decode3c(DataDec);
            Status = 0;
            // With two arrays the index goes 0, 1, 0, 1, so values alternate between them; with
            // one array it stays 0.
            DtaInt = (DtaInt + 1) % NbArrays;
        }
    }
}
