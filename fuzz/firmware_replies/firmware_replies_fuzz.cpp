// The controller board's replies, played through a real pty into the real
// commands. The input is a list of records:
//   operation (1 byte), size N (1 byte), N bytes
// For the connection (operation 0, in the first record only; elsewhere it is
// skipped) the bytes are what the board sends once the connection drain is
// over. For a command they are the board's answer to the next request;
// US_FullMeasurement takes one per poll, so the records that follow answer
// its polls.
#include "FirmWareReach.h"
#include "Require.h"
#include "ScriptedLine.h"
#include "TestClock.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace
{
const unsigned MaxRecords = 32;
// Past the connection drain (about 0.45 s of the test clock on a quiet
// line), well inside the greeting wait.
const long long GreetingDelay_us = 1000000;

enum Operation : unsigned char
{
    OpInit,
    OpBattery,
    OpRollPitch,
    OpServoPosition,
    OpButton,
    OpSetServoPosition,
    OpSetServoSpeed,
    OpTracksEnable,
    OpTracksVelocity,
    OpTracksAcceleration,
    OpTracksPosition,
    OpTracksCurrent,
    OpUltrasonicRequest,
    OpUltrasonicRange,
    OpUltrasonicFull,
    OperationCount
};

// Per operation: its name, for the trace, and its lowest failure code. The
// button query returns its status byte, so any value is its own.
struct OperationInfo
{
    const char* Name;
    signed char LowestCode;
};
const OperationInfo Operations[OperationCount] = {
    {"Init", -8},
    {"GetBatteryVoltage_mV", -3},
    {"GetRollPitch", -3},
    {"GetServoPosition", -3},
    {"GetButtonStatus", 0},
    {"SetServoPosition", -4},
    {"SetServoSpeed", -4},
    {"Tracks_Enable", -5},
    {"Tracks_SetVelocity", -5},
    {"Tracks_SetAcceleration", -7},
    {"Tracks_GetPosition", -5},
    {"Tracks_GetCurrent", -5},
    {"US_RequestMeasurement", -4},
    {"US_GetRange", -4},
    {"US_FullMeasurement", -2},
};

struct Record
{
    Operation Op;
    const unsigned char* Bytes;
    size_t Size;
};

// Output arguments start as these and must stay so after a failure.
const unsigned short U16Mark = 0xA5A5;
const int I32Mark = 0x5A5A5A5A;
const short RangeMark = 0x3C3C;
const uint32_t F32Mark = 0x7FC0A5A5; // a NaN no reply decodes to by chance

struct Outputs
{
    unsigned short U16[2] = {U16Mark, U16Mark};
    float F32[2];
    int I32[2] = {I32Mark, I32Mark};
    short Range = RangeMark;

    Outputs()
    {
        memcpy(&F32[0], &F32Mark, sizeof F32Mark);
        memcpy(&F32[1], &F32Mark, sizeof F32Mark);
    }
    bool Untouched(bool RangeMayChange) const
    {
        uint32_t Bits[2];
        memcpy(Bits, F32, sizeof Bits);
        return U16[0] == U16Mark && U16[1] == U16Mark && Bits[0] == F32Mark && Bits[1] == F32Mark &&
               I32[0] == I32Mark && I32[1] == I32Mark && (RangeMayChange || Range == RangeMark);
    }
};

ScriptedLine* Line;
FirmWare* Board;
const unsigned char* Greeting;
size_t GreetingSize;

void SendGreeting()
{
    Line->Deliver(Greeting, GreetingSize);
}

char Connect(const Record& R)
{
    Greeting = R.Bytes;
    GreetingSize = R.Size;
    TestClock::At(TestClock::Now_us() + GreetingDelay_us, SendGreeting);
    const char Result = Board->Init(Line->Path());
    TestClock::At(0, nullptr);
    return Result;
}

char RunCommand(Operation Op, Outputs& Out)
{
    switch (Op) {
    case OpBattery:
        return Board->GetBatteryVoltage_mV(&Out.U16[0], &Out.U16[1]);
    case OpRollPitch:
        return Board->GetRollPitch(&Out.F32[0], &Out.F32[1]);
    case OpServoPosition:
        return Board->GetServoPosition(&Out.U16[0]);
    case OpButton:
        return Board->GetButtonStatus();
    case OpSetServoPosition:
        return Board->SetServoPosition(512);
    case OpSetServoSpeed:
        return Board->SetServoSpeed(256);
    case OpTracksEnable:
        return Board->Tracks_Enable();
    case OpTracksVelocity:
        return Board->Tracks_SetVelocity(-150, 150);
    case OpTracksAcceleration:
        return Board->Tracks_SetAcceleration(100);
    case OpTracksPosition:
        return Board->Tracks_GetPosition(&Out.I32[0], &Out.I32[1]);
    case OpTracksCurrent:
        return Board->Tracks_GetCurrent(&Out.I32[0], &Out.I32[1]);
    case OpUltrasonicRequest:
        return Board->US_RequestMeasurement(2);
    case OpUltrasonicRange:
        return Board->US_GetRange(2, &Out.Range);
    case OpUltrasonicFull:
        return Board->US_FullMeasurement(2, &Out.Range);
    default:
        return 0;
    }
}

void Check(Operation Op, char Result, const Outputs& Out)
{
    if (Op == OpButton)
        return;
    if (Op == OpInit) {
        Require(Result == 1 || Result == -7 || Result == -8, "connection result");
        return;
    }
    Require(Result == 1 || (Result < 0 && Result >= Operations[Op].LowestCode), "command result");
    // A negative range is handed over with its failure.
    const bool RangeMayChange = Op == OpUltrasonicFull || (Op == OpUltrasonicRange && Result == -4);
    if (Result != 1)
        Require(Out.Untouched(RangeMayChange), "outputs left as they were after a failure");
}

unsigned ReadRecords(const uint8_t* Data, size_t Size, Record* Records)
{
    unsigned Count = 0;
    size_t At = 0;
    while (At < Size && Count < MaxRecords) {
        Record& R = Records[Count++];
        R.Op = static_cast<Operation>(Data[At++] % OperationCount);
        const size_t Wanted = At < Size ? Data[At++] : 0;
        R.Bytes = Data + At;
        R.Size = Wanted < Size - At ? Wanted : Size - At;
        At += R.Size;
    }
    return Count;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static ScriptedLine TheLine(ScriptedLine::BoardFrames);
    static FirmWare TheBoard;
    Line = &TheLine;
    Board = &TheBoard;
    Require(FirmWareInspector::OpenPort(*Board, Line->Path()) == 1, "board port opens");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    Record Records[MaxRecords];
    const unsigned Count = ReadRecords(Data, Size, Records);
    Line->Reset();
    for (unsigned i = 0; i < Count; ++i)
        if (Records[i].Op != OpInit)
            Line->Script(Records[i].Bytes, Records[i].Size);
    for (unsigned i = 0; i < Count; ++i) {
        if (i > 0 && Records[i].Op == OpInit)
            continue;
        Outputs Out;
        const char Result = Records[i].Op == OpInit ? Connect(Records[i]) : RunCommand(Records[i].Op, Out);
        Trace(Operations[Records[i].Op].Name, Result);
        Check(Records[i].Op, Result, Out);
    }
    // The script points into this input, which is gone after the call.
    Line->Reset();
    return 0;
}
