// The drivers' results as a program sees them, for runs with a stepped wall
// clock: the same text whatever the clock does, unless a wait trusts it.
//   clock_step_probe wall        wall-clock readings before and after a step
//   clock_step_probe board LINK  connect to the board and send a few requests
//   clock_step_probe scan LINK   open the range finder and scan for a while

#include "FirmWare.h"
#include "RangeScanner.h"

#include <cstdio>
#include <cstring>
#include <sys/time.h>
#include <time.h>

namespace {

const int ScanStart = 44, ScanEnd = 725, ScanCluster = 1;
const int ScanValues = ScanEnd - ScanStart + 1;
const int LeastScans = 3;
const long ScanFor_ms = 1500;

long long Milliseconds(const timespec& T)
{
    return static_cast<long long>(T.tv_sec) * 1000 + T.tv_nsec / 1000000;
}

long long MonotonicNow_ms()
{
    timespec Now;
    return clock_gettime(CLOCK_MONOTONIC, &Now) == 0 ? Milliseconds(Now) : -1;
}

// time(), gettimeofday() and CLOCK_REALTIME in seconds, then the monotonic clock.
void PrintWallReadings()
{
    const time_t Time = time(nullptr);
    timeval Day;
    const int DayResult = gettimeofday(&Day, nullptr);
    timespec Real;
    const int RealResult = clock_gettime(CLOCK_REALTIME, &Real);
    std::printf("%lld %lld %lld %lld\n", static_cast<long long>(Time), DayResult == 0 ? static_cast<long long>(Day.tv_sec) : -1,
                RealResult == 0 ? static_cast<long long>(Real.tv_sec) : -1, MonotonicNow_ms());
}

int Board(const char* Link)
{
    FirmWare Host;
    const int Connected = Host.Init(Link);
    std::printf("\ninit %d\n", Connected);
    if (Connected != 1)
        return 1;
    unsigned short Elec = 0, Power = 0;
    const int Battery = Host.GetBatteryVoltage_mV(&Elec, &Power);
    std::printf("battery %d %u %u\n", Battery, Elec, Power);
    std::printf("button %d\n", Host.GetButtonStatus());
    return 0;
}

int Scan(const char* Link)
{
    RangeScanner Scanner;
    const int Opened = Scanner.Open(Link);
    std::printf("open %d\n", Opened);
    if (Opened != 1)
        return 1;
    static int Distance[ScanValues + 1];
    int Scans = 0, Failed = 0, Values = 0;
    const long long Start = MonotonicNow_ms();
    while (Scans < LeastScans || MonotonicNow_ms() - Start < ScanFor_ms) {
        const int Result = Scanner.GetDistance(ScanStart, ScanEnd, ScanCluster, Distance);
        Scans++;
        if (Result < 0) {
            Failed++;
            continue;
        }
        for (Values = 0; Distance[Values] != -1; Values++) {
        }
    }
    std::printf("failed scans %d\nvalues %d\n", Failed, Values);
    return 0;
}

} // namespace

int main(int Argc, char** Argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (Argc == 2 && std::strcmp(Argv[1], "wall") == 0) {
        PrintWallReadings();
        PrintWallReadings();
        return 0;
    }
    if (Argc == 3 && std::strcmp(Argv[1], "board") == 0)
        return Board(Argv[2]);
    if (Argc == 3 && std::strcmp(Argv[1], "scan") == 0)
        return Scan(Argv[2]);
    std::fprintf(stderr, "usage: %s wall | board LINK | scan LINK\n", Argv[0]);
    return 2;
}
