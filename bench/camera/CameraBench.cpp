// Camera capture costs on full 640 x 480 frames of the simulated Kinect, as a
// ratio to the 33 ms frame period, and the heap allocations a frame costs in
// Acquire + ConvertToCloud (must be none). Run under with-sim-openni.
#include "DepthRig.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

// glibc's own allocator entry points. The replacements at the end forward to these; calling malloc
// from inside malloc would recurse.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

namespace {

const double FramePeriod_s = 1.0 / 30.0;
const char NoMotorDevice = -6; // the benchmark runs without the USB motor model
const int WarmUpFrames = 5;
const int CountedFrames = 30;

std::atomic<long> Allocations(0);
// Thread-local, so only the thread that switched it on is counted; allocations made meanwhile by
// other threads pass without touching the total.
thread_local bool CountingAllocations = false;

// Runs inside malloc itself, so it must not allocate.
void CountAllocation()
{
    if (CountingAllocations)
        Allocations++;
}

std::unique_ptr<DepthRig> Rig;
std::string Folder;

using Clock = std::chrono::steady_clock;

// Mean wall time of one iteration over the frame period.
void FrameRatio(benchmark::State& State, Clock::time_point Start)
{
    // Example: 30 iterations in 0.5 s are 16.7 ms each, a frame_ratio of 0.5; above 1 the work no
    // longer keeps up with 30 frames a second.
    const double Elapsed_s = std::chrono::duration<double>(Clock::now() - Start).count();
    State.counters["frame_ratio"] = Elapsed_s / static_cast<double>(State.iterations()) / FramePeriod_s;
}

void AcquireAndConvert(benchmark::State& State)
{
    const Clock::time_point Start = Clock::now();
    for (auto _ : State) {
        if (Rig->Acquire() != 1)
            State.SkipWithError("Acquire failed");
        Rig->ConvertToCloud();
        benchmark::DoNotOptimize(Rig->NbPointCloud);
    }
    FrameRatio(State, Start);
}

// Converts the last acquired frame over and over, so the gap to AcquireAndConvert is the cost of
// Acquire. It needs a frame already acquired, which main sees to before any benchmark runs.
void ConvertToCloud(benchmark::State& State)
{
    const Clock::time_point Start = Clock::now();
    for (auto _ : State) {
        Rig->ConvertToCloud();
        benchmark::DoNotOptimize(Rig->NbPointCloud);
    }
    FrameRatio(State, Start);
}

// The save method is a template argument, giving one benchmark function per method. unique_ptr has
// no ->* operator, hence Rig.get() in the call.
template <char (DepthRig::*Save)(const char*)>
void Writer(benchmark::State& State, const char* Name)
{
    const std::string Path = Folder + "/" + Name;
    const Clock::time_point Start = Clock::now();
    for (auto _ : State)
        if ((Rig.get()->*Save)(Path.c_str()) != 1)
            State.SkipWithError("save failed");
    FrameRatio(State, Start);
    // main's rmdir only succeeds on an empty folder, so each writer removes its file.
    unlink(Path.c_str());
}

// The counter must see an allocation, or a zero below proves nothing.
bool CounterWorks()
{
    Allocations = 0;
    CountingAllocations = true;
    // 100 characters do not fit inside the string object, so this takes one block for the object
    // and another for the text.
    std::unique_ptr<std::string> Probe(new std::string(100, 'x'));
    CountingAllocations = false;
    return Allocations.load() > 0;
}

// Heap allocations on this thread over a run of frames, after OpenNI warmed up.
long AllocationsPerFrames()
{
    for (int i = 0; i < WarmUpFrames; i++)
        Rig->Acquire();
    // Zeroed after the warm-up, so that buffers allocated once for the first frames do not count.
    Allocations = 0;
    CountingAllocations = true;
    for (int i = 0; i < CountedFrames; i++) {
        Rig->Acquire();
        Rig->ConvertToCloud();
    }
    CountingAllocations = false;
    return Allocations.load();
}

} // namespace

extern "C" void* malloc(size_t Size)
{
    CountAllocation();
    return __libc_malloc(Size);
}
extern "C" void* calloc(size_t Count, size_t Size)
{
    CountAllocation();
    return __libc_calloc(Count, Size);
}
// Counted as one allocation even when the block grows in place.
extern "C" void* realloc(void* Block, size_t Size)
{
    CountAllocation();
    return __libc_realloc(Block, Size);
}
extern "C" void free(void* Block)
{
    __libc_free(Block);
}

int main(int argc, char** argv)
{
    const char* Xml = getenv("CAMERA_BENCH_XML");
    Rig.reset(new DepthRig());
    // Init must return exactly NoMotorDevice here; any other result ends the run, and Acquire is
    // then not tried.
    if (Rig->Init(Xml != nullptr ? Xml : SIM_OPENNI_DIR "/camera.xml") != NoMotorDevice || Rig->Acquire() != 1) {
        fprintf(stderr, "camera did not start (run under with-sim-openni)\n");
        return 1;
    }
    char Template[] = "/tmp/camera-bench.XXXXXX";
    if (mkdtemp(Template) == nullptr)
        return 1;
    Folder = Template;

    if (!CounterWorks()) {
        fprintf(stderr, "the allocation counter sees nothing\n");
        return 1;
    }
    const long Allocated = AllocationsPerFrames();
    printf("heap allocations in Acquire + ConvertToCloud over %d frames: %ld\n", CountedFrames, Allocated);

    // UseRealTime makes wall time, not CPU time, the basis of the reported rate, so time spent
    // waiting for a frame counts too.
    benchmark::RegisterBenchmark("Acquire+ConvertToCloud", AcquireAndConvert)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ConvertToCloud", ConvertToCloud)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SaveImage", Writer<&DepthRig::SaveImage>, "frame.bmp")->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SaveDepth", Writer<&DepthRig::SaveDepth>, "frame.depth")->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SaveCloud", Writer<&DepthRig::SaveCloud>, "frame.cloud")->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Destroyed here, while main is still running, rather than among the static objects at exit.
    Rig.reset();
    rmdir(Folder.c_str());
    // 2 tells a frame that allocates from 1, a bench that could not start.
    return Allocated == 0 ? 0 : 2;
}
