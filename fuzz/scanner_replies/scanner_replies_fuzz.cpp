// The range finder's replies, played through a real pty into the real link
// commands and scans. The input:
//   operation (1 byte), Start (2 bytes), End (2 bytes), Cluster (1 byte),
//   then replies, each a size N (2 bytes, low first) and N bytes,
// one reply for each command line the driver sends, in order.
// Each scan writes into arrays of exactly the size its request needs, with
// poisoned memory on both sides.
#include "RangeScanner.h"
#include "Require.h"
#include "ScriptedLine.h"
#include "TestClock.h"

#include <sanitizer/asan_interface.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace
{
enum Operation : unsigned char
{
    OpOpen,
    OpLaserOn,
    OpLaserOff,
    OpClose,
    OpDistance,
    OpDistanceIntensity,
    OpDistanceIntensityAGC,
    OperationCount
};

const int HeaderSize = 6;
// Start and End range a little beyond their four-digit field on both sides.
const int StepSpan = 10016;
const int StepBias = 8;
const int StepFieldMax = 9999;
const int MaxSteps = StepFieldMax + 1;
const int GuardInts = 64;

const char HealthySwitch[] = "SCIP2.0\n0Ee\n\n";
const char HealthyLaserOn[] = "BM\n00P\n\n";

// One output array: Need slots near the end of its arena, poison on both
// sides. The array starts on an 8-byte boundary, where the poison is exact.
class GuardedArray
{
public:
    int* Expose(int Need)
    {
        int* Array = Slots + GuardInts + ((MaxSteps + 1 - Need) & ~1);
        __asan_poison_memory_region(Slots, sizeof Slots);
        __asan_unpoison_memory_region(Array, Need * sizeof(int));
        return Array;
    }
    void Cover() { __asan_unpoison_memory_region(Slots, sizeof Slots); }

private:
    alignas(8) int Slots[GuardInts + MaxSteps + 1 + GuardInts];
};

struct Request
{
    Operation Op;
    int Start;
    int End;
    int Cluster;
};

uint8_t Previous[4096];
size_t PreviousSize;

ScriptedLine* Line;
RangeScanner* Scanner;
bool Connected;
GuardedArray Arrays[3];

unsigned U16(const uint8_t* Bytes)
{
    return Bytes[0] | Bytes[1] << 8;
}

bool Fits(int Value, int Max)
{
    return Value >= 0 && Value <= Max;
}

// Values one array can receive: one per step, or per group of Cluster steps
// (the last group possibly shorter), and the end mark.
int Need(const Request& R)
{
    if (!Fits(R.Start, StepFieldMax) || !Fits(R.End, StepFieldMax) || R.End < R.Start)
        return 1;
    const int Steps = R.End - R.Start + 1;
    const int Group = R.Op == OpDistance && R.Cluster > 1 ? R.Cluster : 1;
    return (Steps + Group - 1) / Group + 1;
}

void ScriptReplies(const uint8_t* Data, size_t Size)
{
    size_t At = HeaderSize;
    while (At + 2 <= Size) {
        const size_t Wanted = U16(Data + At);
        At += 2;
        const size_t Got = Wanted < Size - At ? Wanted : Size - At;
        Line->Script(Data + At, Got);
        At += Got;
    }
}

bool OpenHealthy()
{
    Line->Reset();
    Line->Script(reinterpret_cast<const unsigned char*>(HealthySwitch), sizeof HealthySwitch - 1);
    Line->Script(reinterpret_cast<const unsigned char*>(HealthyLaserOn), sizeof HealthyLaserOn - 1);
    const char Result = Scanner->Open(Line->Path());
    if (Result == 1)
        return true;
    // Seen once in millions of runs and never replayed: say so, with the input
    // that came before, and try once more before calling it a fault.
    fprintf(stderr, "healthy open gave %d after the input (hex) ", Result);
    for (size_t i = 0; i < PreviousSize; ++i)
        fprintf(stderr, "%02x", Previous[i]);
    fprintf(stderr, "\n");
    return false;
}

// Scans and laser commands need a link that Open completed.
void EnsureConnected()
{
    if (Connected)
        return;
    Connected = OpenHealthy() || OpenHealthy();
    Require(Connected, "a healthy scanner connects");
}

int Scan(const Request& R)
{
    const int Slots = Need(R);
    int* Distance = Arrays[0].Expose(Slots);
    int* Intensity = Arrays[1].Expose(Slots);
    int* AGC = Arrays[2].Expose(Slots);
    int Result = 0;
    if (R.Op == OpDistance)
        Result = Scanner->GetDistance(R.Start, R.End, R.Cluster, Distance);
    else if (R.Op == OpDistanceIntensity)
        Result = Scanner->GetDistanceIntensity(R.Start, R.End, Distance, Intensity);
    else
        Result = Scanner->GetDistanceIntensityAGC(R.Start, R.End, Distance, Intensity, AGC);
    Trace("scan", Result);
    if (Result >= 0)
        Trace("first distance", Distance[0]);
    for (GuardedArray& A : Arrays)
        A.Cover();
    return Result;
}

void Run(const Request& R)
{
    switch (R.Op) {
    case OpOpen: {
        const char Result = Scanner->Open(Line->Path());
        Trace("Open", Result);
        Require(Result == 1 || Result == -2 || Result == -3, "open result");
        Connected = Result == 1;
        break;
    }
    case OpLaserOn: {
        const int Result = Scanner->Laser_On();
        Trace("Laser_On", Result);
        Require(Result >= -3 && Result <= 0, "laser-on result");
        break;
    }
    case OpLaserOff: {
        const int Result = Scanner->Laser_Off();
        Trace("Laser_Off", Result);
        Require(Result >= -2 && Result <= 0, "laser-off result");
        break;
    }
    case OpClose: {
        const int Result = Scanner->Close();
        Trace("Close", Result);
        Require(Result >= -2 && Result <= 0, "close result");
        Connected = false;
        break;
    }
    default:
        Scan(R); // a time stamp may decode to any value
        break;
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static ScriptedLine TheLine(ScriptedLine::TextLines);
    static RangeScanner TheScanner;
    Line = &TheLine;
    Scanner = &TheScanner;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    if (Size < HeaderSize)
        return 0;
    Request R;
    R.Op = static_cast<Operation>(Data[0] % OperationCount);
    R.Start = static_cast<int>(U16(Data + 1) % StepSpan) - StepBias;
    R.End = static_cast<int>(U16(Data + 3) % StepSpan) - StepBias;
    R.Cluster = static_cast<signed char>(Data[5]);
    EnsureConnected();
    if (R.Op == OpOpen) {
        // Open is played on a closed link, as the robot does at start-up.
        Line->Reset();
        Scanner->Close();
        Connected = false;
    }
    Line->Reset();
    ScriptReplies(Data, Size);
    Run(R);
    // The script points into this input, which is gone after the call.
    Line->Reset();
    PreviousSize = Size < sizeof Previous ? Size : sizeof Previous;
    memcpy(Previous, Data, PreviousSize);
    return 0;
}
