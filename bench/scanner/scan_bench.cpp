// Processor time and heap use of one full 682-step GetDistance, taken from
// the scanner model over a pty.
//
// The driver busy-polls by design: on the real 115200-baud line the host's
// processor is busy for the whole wire time of the reply, so its processor time
// there is the wire time whatever the driver does. Over a pty the whole reply
// is there at once, so the processor time of a scan is the driver's own cost of
// taking it in: one read and one time-of-day query per byte, the checks and the
// decoding. Reported as a share of the scan's wire time, that is the part of
// the line time which is real work; the rest is waiting. The pty figure also
// holds the wait for the model to compose its reply, so it is an upper bound.
#include "RangeScanner.h"
#include "ScannerModel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

// ---- Heap calls of the measuring thread, counted while Counting is set. ----
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
extern "C" void __libc_free(void*);

namespace
{
__thread bool Counting = false;
std::atomic<long> Allocations{0};

void Count()
{
    if (Counting)
        ++Allocations;
}
} // namespace

extern "C" void* malloc(size_t Size)
{
    Count();
    return __libc_malloc(Size);
}
extern "C" void* calloc(size_t N, size_t Size)
{
    Count();
    return __libc_calloc(N, Size);
}
extern "C" void* realloc(void* P, size_t Size)
{
    Count();
    return __libc_realloc(P, Size);
}
extern "C" void* aligned_alloc(size_t Align, size_t Size)
{
    Count();
    return __libc_memalign(Align, Size);
}
extern "C" int posix_memalign(void** Out, size_t Align, size_t Size)
{
    Count();
    *Out = __libc_memalign(Align, Size);
    return *Out ? 0 : ENOMEM;
}
extern "C" void free(void* P)
{
    __libc_free(P);
}

void* operator new(size_t Size)
{
    if (void* P = std::malloc(Size))
        return P;
    throw std::bad_alloc();
}
void* operator new[](size_t Size)
{
    return operator new(Size);
}
void operator delete(void* P) noexcept
{
    std::free(P);
}
void operator delete[](void* P) noexcept
{
    std::free(P);
}
void operator delete(void* P, size_t) noexcept
{
    std::free(P);
}
void operator delete[](void* P, size_t) noexcept
{
    std::free(P);
}

namespace
{
const int First = ScannerModel::FirstMeasuredStep;
const int Last = ScannerModel::LastMeasuredStep;
const int Steps = Last - First + 1;
const int WarmUp = 5;
const int Rounds = 200;
const double Baud = 115200.0;
const double BitsPerByte = 10.0; // start, 8 data, stop

// Bytes on the wire for one scan: the command and the whole reply.
long WireBytes()
{
    const long CommandLine = 13;
    const long DataChars = 3L * Steps;
    const long DataLines = (DataChars + ScannerModel::DataLineChars - 1) / ScannerModel::DataLineChars;
    const long Reply = CommandLine + 4 /* status */ + 6 /* time stamp */ + DataChars + 2 * DataLines + 1;
    return CommandLine + Reply;
}

// A clock that cannot be read gives no figure at all.
double Now_ms(clockid_t Clock)
{
    timespec T;
    if (clock_gettime(Clock, &T) != 0) {
        std::perror("clock_gettime");
        std::exit(1);
    }
    return T.tv_sec * 1e3 + T.tv_nsec / 1e6;
}

double Percentile(std::vector<double> V, double P)
{
    std::sort(V.begin(), V.end());
    return V[static_cast<size_t>(P * (V.size() - 1))];
}

bool CounterWorks()
{
    Counting = true;
    std::string* Probe = new std::string(100, 'x');
    Counting = false;
    delete Probe;
    const bool Seen = Allocations.load() > 0;
    Allocations = 0;
    return Seen;
}
} // namespace

int main()
{
    if (!CounterWorks()) {
        std::fprintf(stderr, "scanner_bench: the allocation counter sees nothing\n");
        return 1;
    }
    char Dir[] = "/tmp/scanner-bench-XXXXXX";
    if (mkdtemp(Dir) == nullptr)
        return 1;
    const std::string Link = std::string(Dir) + "/ttyLidar";
    ScannerModel Model;
    int Result = 1;
    if (Model.Start(Link)) {
        RangeScanner Scanner;
        std::vector<int> Distance(Steps + 1);
        std::vector<double> Cpu, Wall;
        int Failures = 0;
        if (Scanner.Open(Link.c_str()) == 1) {
            for (int i = 0; i < WarmUp + Rounds; ++i) {
                const double C0 = Now_ms(CLOCK_THREAD_CPUTIME_ID), W0 = Now_ms(CLOCK_MONOTONIC);
                Counting = true;
                const int Stamp = Scanner.GetDistance(First, Last, 1, Distance.data());
                Counting = false;
                const double C1 = Now_ms(CLOCK_THREAD_CPUTIME_ID), W1 = Now_ms(CLOCK_MONOTONIC);
                Failures += Stamp < 0 || Distance[Steps] != -1;
                if (i >= WarmUp) {
                    Cpu.push_back(C1 - C0);
                    Wall.push_back(W1 - W0);
                }
            }
            const double Wire_ms = WireBytes() * BitsPerByte / Baud * 1e3;
            const double Median = Percentile(Cpu, 0.5);
            std::printf("GetDistance(%d, %d, 1): %d values, %ld bytes on the wire, %.1f ms at 115200 baud\n", First,
                        Last, Steps, WireBytes(), Wire_ms);
            std::printf("processor time per scan over a pty: median %.3f ms, p95 %.3f ms (wall median %.3f ms)\n",
                        Median, Percentile(Cpu, 0.95), Percentile(Wall, 0.5));
            std::printf("ratio to wire time: %.4f (%.2f %% of the line time is work), %.2f us per byte\n",
                        Median / Wire_ms, 100.0 * Median / Wire_ms, 1e3 * Median / WireBytes());
            std::printf("heap allocations during %d scans: %ld\n", Rounds + WarmUp, Allocations.load());
            std::printf("failed scans: %d\n", Failures);
            Result = Allocations.load() == 0 && Failures == 0 ? 0 : 1;
        }
    }
    Model.Stop();
    rmdir(Dir);
    return Result;
}
