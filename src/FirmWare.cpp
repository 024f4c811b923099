/*
 * Talks to a board over a serial port with framed binary requests and replies. Init opens the port
 * and waits for a greeting, and it has to succeed before commands are sent. A command method puts
 * its arguments into a local buffer and hands it, with its row of Commands, to Exchange, which
 * sends the frame, reads the reply into the same buffer and checks it. The method then decodes the
 * reply fields, low byte first. Results are 1 for success and negative codes for failures, except
 * that the button query returns its reply byte.
 */
#include "FirmWare.h"

#include "SerialWait.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

const unsigned int LinkBauds = 115200;
const char LineEnd = '\n';
const char Greeting[] = "OK\n";

// Init spends these reads on emptying the input, so that bytes already waiting are not taken for
// the greeting. A full read of 255 bytes still leaves one byte of the 256 in the buffer for a
// terminator.
const int ConnectionDrainReads = 150;
const unsigned int ConnectionDrainMaxBytes = 255;
const unsigned int ConnectionDrainTimeOut_ms = 1;
const unsigned int GreetingMaxBytes = 3;
const unsigned int GreetingTimeOut_ms = 10000;
const unsigned int InitBufferSize = 256;

const unsigned int CommandBufferSize = 128;
const unsigned int CommandDrainMaxBytes = 9;
const unsigned int CommandDrainTimeOut_ms = 1;

const unsigned char FrameHeaderByte = 0xFF;
const unsigned int LenOffset = 2;
const unsigned int PayloadOffset = 3;
const unsigned int FrameOverhead = 4; // two header bytes, LEN, checksum
// Request payloads: the opcode, then the arguments.
const unsigned int OpcodeOffset = 0;
const unsigned int FirstArgument = 1;
const unsigned int SecondI16Argument = FirstArgument + 2;
// Reply fields, from the start of the frame.
const unsigned int SecondU16Offset = PayloadOffset + 2;
const unsigned int SecondF32Offset = PayloadOffset + 4;
const unsigned int LeftValueOffset = PayloadOffset + 2; // after two status bytes
// This is 3 + 2 + 4 = 9, so the right value fills bytes 9 to 12 and the checksum is byte 13, the
// last of a 14-byte track reply.
const unsigned int RightValueOffset = LeftValueOffset + 4;

const unsigned char StatusAccepted = 1;
const unsigned char MeasurementAccepted = 0;
// Status failures start below -1, -2 and -3, which Exchange uses for a failed send, read and frame
// check.
const char FirstStatusFailure = -4;

const unsigned int UltrasonicPolls = 250;
const useconds_t UltrasonicPollPause_us = 1000;

// Each name is the index of its row in Commands, so both must keep the same order. CommandCount
// stays last, because its value is the number of rows.
enum CommandId {
    BatteryQuery,
    RollPitchQuery,
    ServoPositionQuery,
    ButtonQuery,
    ServoPositionSetting,
    ServoSpeedSetting,
    TracksEnabling,
    TracksVelocitySetting,
    TracksAccelerationSetting,
    TracksPositionQuery,
    TracksCurrentQuery,
    UltrasonicRequest,
    UltrasonicRangeQuery,
    CommandCount
};

} // namespace

// LEN counts the opcode and its arguments; N is the size of the whole reply frame.
// Tracks_GetPosition expects 14 bytes: 4 of overhead, 2 statuses and two 4-byte counts. Statuses
// tells how many leading payload bytes must equal Accepted.
const FirmWare::Command FirmWare::Commands[] = {
    // Opcode LEN  N  Statuses Accepted
    {0x62, 1, 8, 0, StatusAccepted},      // GetBatteryVoltage_mV
    {0x69, 1, 12, 0, StatusAccepted},     // GetRollPitch
    {0x73, 1, 6, 0, StatusAccepted},      // GetServoPosition
    {0x70, 1, 5, 0, StatusAccepted},      // GetButtonStatus
    {0x53, 3, 5, 1, StatusAccepted},      // SetServoPosition
    {0x54, 3, 5, 1, StatusAccepted},      // SetServoSpeed
    {0x45, 1, 6, 2, StatusAccepted},      // Tracks_Enable
    {0x56, 5, 6, 2, StatusAccepted},      // Tracks_SetVelocity
    {0x41, 3, 8, 4, StatusAccepted},      // Tracks_SetAcceleration
    {0x6D, 1, 14, 2, StatusAccepted},     // Tracks_GetPosition
    {0x63, 1, 14, 2, StatusAccepted},     // Tracks_GetCurrent
    {0x55, 2, 5, 1, MeasurementAccepted}, // US_RequestMeasurement
    {0x75, 2, 6, 0, StatusAccepted},      // US_GetRange: its test is the range's sign
};
namespace {

// Sum starts with the length byte, which the checksum covers although it is not in Bytes. For the
// battery request it is 1 + 0x62 = 0x63, and the inverted low byte is 0x9C, so the frame reads FF
// FF 01 62 9C.
unsigned char Checksum(const unsigned char* Bytes, unsigned int Count, unsigned int Sum)
{
    for (unsigned int i = 0; i < Count; i++)
        Sum += Bytes[i];
    return static_cast<unsigned char>(~Sum);
}

void PutU16(unsigned char* Bytes, uint16_t Value)
{
    Bytes[0] = static_cast<unsigned char>(Value);
    Bytes[1] = static_cast<unsigned char>(Value >> 8);
}

uint16_t GetU16(const unsigned char* Bytes)
{
    // Bytes 0x34 0x12 give 0x1234, whatever the byte order of the host.
    return static_cast<uint16_t>(Bytes[0] | (Bytes[1] << 8));
}

uint32_t GetU32(const unsigned char* Bytes)
{
    // Each byte is widened before its shift; a plain unsigned char would be promoted to int, and a
    // top byte of 0x80 or more would not fit there after a shift by 24.
    return static_cast<uint32_t>(Bytes[0]) | static_cast<uint32_t>(Bytes[1]) << 8 |
           static_cast<uint32_t>(Bytes[2]) << 16 | static_cast<uint32_t>(Bytes[3]) << 24;
}

int32_t GetI32(const unsigned char* Bytes)
{
    return static_cast<int32_t>(GetU32(Bytes));
}

float GetF32(const unsigned char* Bytes)
{
    uint32_t Bits = GetU32(Bytes);
    float Value;
    // Copying the bits avoids reading an integer through a float pointer, which the language does
    // not allow. Bytes 00 00 80 3F become 1.0.
    memcpy(&Value, &Bits, sizeof(Value));
    return Value;
}

// First status byte that differs from Expected gives -4, the next -5, ...
char CheckStatuses(const unsigned char* Reply, unsigned int Count, unsigned char Expected)
{
    for (unsigned int i = 0; i < Count; i++) {
        // With the four statuses of Tracks_SetAcceleration, a mismatch in the third one gives -4 -
        // 2 = -6. A count of 0 skips the loop and yields 1.
        if (Reply[PayloadOffset + i] != Expected)
            return static_cast<char>(FirstStatusFailure - static_cast<int>(i));
    }
    return 1;
}

} // namespace

FirmWare::FirmWare() : FirmWareConnected(false), StopFlag(nullptr) {}

FirmWare::~FirmWare()
{
    // The flag is set only after a greeting, so an object that never connected prints nothing
    // here.
    if (FirmWareConnected) {
        CloseFirmWare();
        printf("Close Firmware connection\n");
    }
}

void FirmWare::Set_StopFlag(const volatile sig_atomic_t* Flag)
{
    // The flag is kept here for the polling in US_FullMeasurement and passed on for the port's own
    // use.
    StopFlag = Flag;
    Firmware.Set_StopFlag(Flag);
}

char FirmWare::Init(const char* Device)
{
    FirmWareConnected = false; // until this connection greets
    char Opened = Firmware.Open(Device, LinkBauds);

    char Line[InitBufferSize];
    // The input is drained before the result of Open is looked at, so this loop runs even when
    // opening failed.
    for (int i = 0; i < ConnectionDrainReads; i++)
        Firmware.ReadString(Line, LineEnd, ConnectionDrainMaxBytes, ConnectionDrainTimeOut_ms);
    if (Opened != 1)
        return Opened;

    int Got = Firmware.ReadString(Line, LineEnd, GreetingMaxBytes, GreetingTimeOut_ms);
    printf("%d", Got);
    if (Got <= 0)
        return -7;
    // The comparison includes the LF, so the greeting must match all three characters.
    if (strcmp(Line, Greeting) != 0)
        return -8;
    FirmWareConnected = true;
    return 1;
}

void FirmWare::CloseFirmWare()
{
    Firmware.Close();
    FirmWareConnected = false;
}

char FirmWare::SendPacket(unsigned char* Buffer, unsigned int Size)
{
    unsigned char Sum = Checksum(Buffer, Size, Size);
    // The checks run from left to right, and the first write that fails keeps the remaining parts
    // of the frame from being sent.
    if (Firmware.WriteChar(static_cast<char>(FrameHeaderByte)) != 1 ||
        Firmware.WriteChar(static_cast<char>(FrameHeaderByte)) != 1 ||
        Firmware.WriteChar(static_cast<char>(Size)) != 1 || Firmware.Write(Buffer, Size) != 1 ||
        Firmware.WriteChar(static_cast<char>(Sum)) != 1)
        return -1;
    return 1;
}

// Gives 1 for a matching checksum, -1 for a wrong one and -2 when the frame is too short for its
// own length byte. Exchange turns both failures into -3.
char FirmWare::CheckFrame(const unsigned char* Buffer, unsigned int NbBytes)
{
    if (NbBytes < FrameOverhead)
        return -2;
    unsigned int Len = Buffer[LenOffset];
    // A length byte that puts the checksum outside what was read cannot be verified.
    if (Len + FrameOverhead > NbBytes)
        return -2;
    unsigned char Sum = Checksum(Buffer + PayloadOffset, Len, Len);
    return Sum == Buffer[PayloadOffset + Len] ? 1 : -1;
}

// On entry Buffer holds the arguments from offset 1 on; the opcode is added here. On success it
// holds the reply frame instead, with the payload from offset 3. It must have room for the larger
// of the two.
char FirmWare::Exchange(const Command& Entry, unsigned char* Buffer)
{
    // This catches a missing or extra row, but not two rows that were swapped.
    static_assert(sizeof(Commands) / sizeof(Commands[0]) == CommandCount, "one row per command");
    char Leftover[CommandBufferSize];
    // Bytes left from an earlier reply are read away first, since they would otherwise be taken
    // for the start of the new one.
    Firmware.ReadString(Leftover, LineEnd, CommandDrainMaxBytes, CommandDrainTimeOut_ms);
    Buffer[OpcodeOffset] = Entry.Opcode;
    if (SendPacket(Buffer, Entry.Len) != 1)
        return -1;
    if (Firmware.Read(Buffer, Entry.N, ReplyTimeOut_ms) != 1)
        return -2;
    if (CheckFrame(Buffer, Entry.N) != 1)
        return -3;
    return CheckStatuses(Buffer, Entry.Statuses, Entry.Accepted);
}

char FirmWare::GetBatteryVoltage_mV(unsigned short* BatteryElec, unsigned short* BatteryPower)
{
    unsigned char Buffer[CommandBufferSize];
    char Result = Exchange(Commands[BatteryQuery], Buffer);
    if (Result != 1)
        return Result;
    *BatteryElec = GetU16(Buffer + PayloadOffset);
    *BatteryPower = GetU16(Buffer + SecondU16Offset);
    return 1;
}

char FirmWare::GetRollPitch(float* Roll, float* Pitch)
{
    unsigned char Buffer[CommandBufferSize];
    char Result = Exchange(Commands[RollPitchQuery], Buffer);
    if (Result != 1)
        return Result;
    *Roll = GetF32(Buffer + PayloadOffset);
    *Pitch = GetF32(Buffer + SecondF32Offset);
    return 1;
}

char FirmWare::GetServoPosition(unsigned short* Position)
{
    unsigned char Buffer[CommandBufferSize];
    char Result = Exchange(Commands[ServoPositionQuery], Buffer);
    if (Result != 1)
        return Result;
    *Position = GetU16(Buffer + PayloadOffset);
    return 1;
}

char FirmWare::GetButtonStatus()
{
    unsigned char Buffer[CommandBufferSize];
    char Result = Exchange(Commands[ButtonQuery], Buffer);
    if (Result != 1)
        return Result;
    // The button byte is itself the result, so a successful call can return values other than 1.
    return static_cast<char>(Buffer[PayloadOffset]);
}

char FirmWare::SetServoPosition(unsigned short Position)
{
    unsigned char Buffer[CommandBufferSize];
    PutU16(Buffer + FirstArgument, Position);
    return Exchange(Commands[ServoPositionSetting], Buffer);
}

char FirmWare::SetServoSpeed(unsigned short Speed)
{
    unsigned char Buffer[CommandBufferSize];
    PutU16(Buffer + FirstArgument, Speed);
    return Exchange(Commands[ServoSpeedSetting], Buffer);
}

char FirmWare::Tracks_Enable()
{
    unsigned char Buffer[CommandBufferSize];
    return Exchange(Commands[TracksEnabling], Buffer);
}

char FirmWare::Tracks_SetVelocity(short Left, short Right)
{
    unsigned char Buffer[CommandBufferSize];
    // The cast keeps the bit pattern: a velocity of -2 becomes 0xFFFE and is sent as FE FF.
    PutU16(Buffer + FirstArgument, static_cast<uint16_t>(Left));
    PutU16(Buffer + SecondI16Argument, static_cast<uint16_t>(Right));
    return Exchange(Commands[TracksVelocitySetting], Buffer);
}

char FirmWare::Tracks_SetAcceleration(short Acc)
{
    unsigned char Buffer[CommandBufferSize];
    PutU16(Buffer + FirstArgument, static_cast<uint16_t>(Acc));
    return Exchange(Commands[TracksAccelerationSetting], Buffer);
}

// Position and current replies have the same layout, so both commands share this decoder. Left and
// Right are written only when the exchange succeeded.
char FirmWare::ReadTrackValues(const Command& Entry, int* Left, int* Right)
{
    unsigned char Buffer[CommandBufferSize];
    char Result = Exchange(Entry, Buffer);
    if (Result != 1)
        return Result;
    *Left = GetI32(Buffer + LeftValueOffset);
    *Right = GetI32(Buffer + RightValueOffset);
    return 1;
}

char FirmWare::Tracks_GetPosition(int* LeftPos, int* RightPos)
{
    int Left;
    // The raw left count goes into a local first, so LeftPos is untouched on failure and never
    // holds the count with its unturned sign.
    const char Result = ReadTrackValues(Commands[TracksPositionQuery], &Left, RightPos);
    if (Result != 1)
        return Result;
    // The board counts the left track backwards. Negated modulo 2^32, so that
    // the most negative count cannot overflow.
    *LeftPos = static_cast<int32_t>(0u - static_cast<uint32_t>(Left));
    return 1;
}

char FirmWare::Tracks_GetCurrent(int* LeftCurrent, int* RightCurrent)
{
    return ReadTrackValues(Commands[TracksCurrentQuery], LeftCurrent, RightCurrent);
}

char FirmWare::US_RequestMeasurement(unsigned char US_ID)
{
    unsigned char Buffer[CommandBufferSize];
    Buffer[FirstArgument] = US_ID;
    return Exchange(Commands[UltrasonicRequest], Buffer);
}

char FirmWare::US_GetRange(unsigned char US_ID, short* Range)
{
    unsigned char Buffer[CommandBufferSize];
    Buffer[FirstArgument] = US_ID;
    char Result = Exchange(Commands[UltrasonicRangeQuery], Buffer);
    if (Result != 1)
        return Result;
    // A sensor still measuring answers a negative range; the caller sees it.
    *Range = static_cast<short>(GetU16(Buffer + PayloadOffset));
    // The row for this command has no status bytes, so the sign of the range decides. A negative
    // one is stored in Range and reported as -4.
    return *Range >= 0 ? 1 : FirstStatusFailure;
}

// Starts a measurement, then polls until a range of 0 or more arrives. A refused or failed request
// gives -1; a stop or 250 polls without a range give -2. The pauses alone add up to about 250 ms,
// and the exchanges come on top.
char FirmWare::US_FullMeasurement(unsigned char US_ID, short* Range)
{
    if (US_RequestMeasurement(US_ID) != 1)
        return -1;
    const SerialWait Wait(StopFlag);
    for (unsigned int i = 0; i < UltrasonicPolls; i++) {
        // The flag is tested before each pause, so a stop ends the polling without another query.
        if (Wait.StopAsked())
            return -2;
        usleep(UltrasonicPollPause_us);
        // Any other result, a failed exchange as well as a negative range, just leads to the next
        // poll. After -2, Range may therefore hold a negative value.
        if (US_GetRange(US_ID, Range) == 1)
            return 1;
    }
    return -2;
}
