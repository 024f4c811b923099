// One command round trip against the board model over a pty, as a ratio to
// the 2 ms drain every command spends, and the heap allocations a command makes.

#include "AllocationCounter.h"
#include "BoardModel.h"
#include "FirmWare.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const double DrainBudget_ms = 2.0;
const int WarmUp = 50;

// Takes its own copy because it sorts, and needs at least one sample. The index is rounded down:
// of 1000 samples the median is entry 499 and the 99th percentile entry 989, counted from 0.
double Percentile(std::vector<double> Samples, double Fraction)
{
    std::sort(Samples.begin(), Samples.end());
    size_t At = static_cast<size_t>(Fraction * static_cast<double>(Samples.size() - 1));
    return Samples[At];
}

// Runs the command in three passes: warm-up, timing, then allocation counting. True only if no
// timed command failed and none allocated; where allocations cannot be counted they read 0 and the
// failures alone decide.
template <typename Command> bool Measure(const char* Name, int Rounds, Command Run)
{
    for (int i = 0; i < WarmUp; i++)
        Run();
    std::vector<double> Samples;
    // Reserved up front, so that storing a sample does not reallocate between commands.
    Samples.reserve(static_cast<size_t>(Rounds));
    int Failures = 0;
    for (int i = 0; i < Rounds; i++) {
        Clock::time_point Start = Clock::now();
        // A negative result is a failed command; its time is still kept as a sample.
        if (Run() < 0)
            Failures++;
        Samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - Start).count());
    }
    double Median = Percentile(Samples, 0.5);
    // Example: a median of 2.5 ms prints a ratio of 1.25.
    std::printf("%-22s median %.3f ms  p99 %.3f ms  ratio to the 2 ms drain %.2f  failures %d\n", Name, Median,
                Percentile(Samples, 0.99), Median / DrainBudget_ms, Failures);

    // A separate pass without clock or samples, so that only the command itself can allocate.
    AllocationCounter::Begin();
    for (int i = 0; i < Rounds; i++)
        Run();
    long Allocations = AllocationCounter::End();
    if (AllocationCounter::Available())
        std::printf("%-22s heap allocations in %d commands: %ld\n", Name, Rounds, Allocations);
    else
        std::printf("%-22s heap allocations: not counted in a sanitizer build\n", Name);
    return Failures == 0 && Allocations == 0;
}

} // namespace

int main(int Argc, char** Argv)
{
    int Rounds = Argc > 1 ? std::atoi(Argv[1]) : 1000;
    // atoi gives 0 for text that is not a number, so that lands here too.
    if (Rounds <= 0) {
        std::fprintf(stderr, "usage: %s [ROUNDS]\n", Argv[0]);
        return 2;
    }
    // The process id keeps the link names of two simultaneous runs apart.
    std::string Link = "/tmp/talvorn-board-bench-" + std::to_string(getpid());
    BoardModel Board;
    if (!Board.Start(Link)) {
        std::fprintf(stderr, "cannot start the board model\n");
        return 1;
    }
    // Declared after Board, so it is destroyed first, while the model still exists.
    FirmWare Host;
    if (Host.Init(Link.c_str()) != 1) {
        std::fprintf(stderr, "\nno connection to the board model\n");
        return 1;
    }
    std::printf("\n");
    if (AllocationCounter::Available()) {
        // The counter must see an allocation, or its zeros prove nothing.
        AllocationCounter::Begin();
        // Two allocations, the vector object and its four ints, hence the test for 2.
        delete new std::vector<int>(4);
        if (AllocationCounter::End() < 2) {
            std::fprintf(stderr, "allocation counter does not see operator new\n");
            return 1;
        }
    }

    bool Ok = Measure("GetButtonStatus", Rounds, [&] { return Host.GetButtonStatus(); });
    int Left, Right;
    // Ok comes last in the && so that this measurement runs even if an earlier one failed.
    Ok = Measure("Tracks_GetPosition", Rounds, [&] { return Host.Tracks_GetPosition(&Left, &Right); }) && Ok;
    Ok = Measure("Tracks_SetVelocity", Rounds, [&] { return Host.Tracks_SetVelocity(0, 0); }) && Ok;
    std::fflush(stdout);
    return Ok ? 0 : 1;
}
