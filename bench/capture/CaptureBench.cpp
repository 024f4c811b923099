// Costs of talvorn-capture's exports on a full 640 x 480 frame of the simulated
// scene, each as a ratio to the 33 ms frame period, with the heap allocations
// one export makes on top of its buffers sized once; and what a file's
// durability (data and directory synced) adds to a frame's largest export.
#include "AllocationCounter.h"
#include "DurableFile.h"
#include "Exports.h"
#include "SimScene.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const double FramePeriod_s = 1.0 / 30.0;
const unsigned Width = SimScene::FullWidth;
const unsigned Height = SimScene::FullHeight;
const int ScanFirst = 44;
// Both end steps are included: 682 readings.
const int ScanSteps = 725 - 44 + 1;

// Points and Colours run in parallel: entry i of both describes the same pixel. Depth holds every
// pixel, the other two only pixels with a reading.
struct Frame
{
    std::vector<XnDepthPixel> Depth;
    std::vector<XnUInt8> Image;
    std::vector<XnPoint3D> Points;
    std::vector<XnRGB24Pixel> Colours;

    // The result borrows the vectors' storage, so it is valid only while this Frame lives and its
    // vectors are not resized.
    CameraFrame Camera() const
    {
        return CameraFrame{Depth.data(),  Width,          Height,         Image.data(), Width, Height,
                           Points.data(), Colours.data(), int(Points.size())};
    }
};

// Builds either the simulated scene or, with Full, a sloping surface without holes. The slope runs
// from 800 at pixel (0, 0) to 800 + 1278 + 1437 = 3515 at (639, 479), so no depth is 0 and all
// 307,200 pixels get a point.
Frame MakeFrame(bool Full)
{
    Frame F;
    F.Depth.resize(Width * Height);
    for (unsigned y = 0; y < Height; y++)
        for (unsigned x = 0; x < Width; x++) {
            const XnDepthPixel d = Full ? 800 + (x * 2 + y * 3) % 3000 : SimScene::DepthAt(x, y, 0, false);
            F.Depth[y * Width + x] = d;
            // Depth 0 means no reading: the pixel stays in Depth but adds no point or colour.
            if (d == 0)
                continue;
            const SimScene::Colour c = SimScene::ColourAt(x, y, 0);
            // Pixel column and row serve as x and y; the writers' cost is measured, not the
            // geometry.
            F.Points.push_back(XnPoint3D{float(x), float(y), float(d)});
            F.Colours.push_back(XnRGB24Pixel{c.Red, c.Green, c.Blue});
        }
    return F;
}

// One object shared by the benchmarks, so its buffers, once sized, are reused from one export to
// the next.
std::unique_ptr<CaptureExports> Exports(new CaptureExports);
std::string Folder;
// Both frames have static storage because their addresses are template arguments of the benchmarks
// below.
const Frame Scene = MakeFrame(false);
const Frame Full = MakeFrame(true);
int Distance[ScanSteps], Intensity[ScanSteps];
const ScanGeometry Geometry = {360.0 / 1024.0, 384};

using Clock = std::chrono::steady_clock;

// Times one writer. Write(path) exports and returns a CaptureExports result; Write(nullptr) only
// reports a byte count. Folder must be set before this runs.
template <class Export>
void Measure(benchmark::State& State, const char* Name, Export Write)
{
    const std::string Path = Folder + "/" + Name;
    if (Write(Path.c_str()) != CaptureExports::Done) // warm-up, and the file systems's first blocks
        State.SkipWithError("export failed");
    long Allocations = 0;
    const Clock::time_point Start = Clock::now();
    for (auto _ : State) {
        // Counting is on only around the export, so allocations by the benchmark library stay out.
        // Begin starts a new count each time, which is why the results are summed here.
        if (AllocationCounter::Available())
            AllocationCounter::Begin();
        const char Result = Write(Path.c_str());
        if (AllocationCounter::Available())
            Allocations += AllocationCounter::End();
        if (Result != CaptureExports::Done)
            State.SkipWithError("export failed");
    }
    const double Elapsed_s = std::chrono::duration<double>(Clock::now() - Start).count();
    const double Iterations = static_cast<double>(State.iterations());
    State.counters["frame_ratio"] = Elapsed_s / Iterations / FramePeriod_s;
    if (AllocationCounter::Available())
        State.counters["allocations"] = static_cast<double>(Allocations) / Iterations;
    // Called with a null path, after the clock was read, so it writes nothing and costs no
    // measured time.
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(Write(nullptr)));
    unlink(Path.c_str());
}

// Each writer, given a null path, returns the bytes it handles (for the throughput column).
template <const Frame* F>
void Ply(benchmark::State& State)
{
    Measure(State, "frame.ply", [](const char* Path) -> long {
        // 15 bytes a point, three 4-byte floats and three colour bytes: 4,608,000 bytes for the
        // full frame.
        if (Path == nullptr)
            return long(F->Points.size()) * 15;
        return Exports->WritePly(Path, F->Points.data(), F->Colours.data(), int(F->Points.size()));
    });
}

template <const Frame* F>
void Pcd(benchmark::State& State)
{
    Measure(State, "frame.pcd", [](const char* Path) -> long {
        // Counted per pixel, holes included, so scene and full both report 4,915,200 bytes.
        if (Path == nullptr)
            return long(Width * Height) * 16;
        return Exports->WritePcd(Path, F->Camera());
    });
}

template <const Frame* F>
void DepthPng(benchmark::State& State)
{
    Measure(State, "frame-depth.png", [](const char* Path) -> long {
        // The size of the 16-bit depth input, 614,400 bytes, not of the compressed file.
        if (Path == nullptr)
            return long(Width * Height * 2);
        return Exports->WriteDepthPng(Path, F->Depth.data(), Width, Height);
    });
}

template <const Frame* F>
void DepthViewPng(benchmark::State& State)
{
    Measure(State, "frame-depth-view.png", [](const char* Path) -> long {
        if (Path == nullptr)
            return long(Width * Height * 2);
        return Exports->WriteDepthView(Path, F->Depth.data(), Width, Height);
    });
}

// The bytes of a full frame's PCD, committed as ExportFile does now (written,
// closed, renamed) and as DurableFile does (synced, renamed, directory synced).
std::vector<char> PcdBytes(size_t(Width * Height) * 16 + 600, 'p');

// Returns 0 or an errno value. The temporary file sits beside the target, so rename stays within
// one file system and replaces the target in one step. Nothing is synced, which is the difference
// being measured.
int Plain(const char* Path, const void* Data, size_t Size)
{
    char Temporary[PATH_MAX];
    snprintf(Temporary, sizeof Temporary, "%s.tmp", Path);
    const int Fd = open(Temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (Fd < 0)
        return errno;
    const int Written = DurableFile::Write_All(Fd, Data, Size);
    // close comes first in the test so that the descriptor is released even after a failed write;
    // the write's error then takes precedence over that of close.
    if (close(Fd) != 0 || Written != 0)
        return Written != 0 ? Written : errno;
    return rename(Temporary, Path) == 0 ? 0 : errno;
}

// Both variants commit the same bytes through the same Measure, so the gap between their times is
// the price of durability. The errno value is turned into the result Measure compares with.
template <bool Durable>
void Commit(benchmark::State& State)
{
    Measure(State, "commit.pcd", [](const char* Path) -> long {
        if (Path == nullptr)
            return long(PcdBytes.size());
        const int Error = Durable ? DurableFile::Write(Path, PcdBytes.data(), PcdBytes.size(), 0644)
                                  : Plain(Path, PcdBytes.data(), PcdBytes.size());
        return Error == 0 ? CaptureExports::Done : CaptureExports::WriteFailed;
    });
}

void FillScan()
{
    for (int i = 0; i < ScanSteps; i++) {
        // Example: step 1 gives 1007, step 429 gives 1000 + 3003 % 3000 = 1003, step 50 the code
        // 10 and step 100 the code 0. Real distances stay within 1000 to 3999, clear of the codes.
        Distance[i] = i % 50 == 0 ? i % 20 : 1000 + (i * 7) % 3000; // every 50th an error code
        Intensity[i] = 2000 + i;
    }
}

void ScanCsv(benchmark::State& State)
{
    // Filled by each scan benchmark itself, so that either can run alone under a name filter.
    FillScan();
    Measure(State, "scan.csv", [](const char* Path) -> long {
        // Two ints a step, distance and intensity: 682 * 8 = 5456 bytes.
        if (Path == nullptr)
            return long(ScanSteps) * 4 * 2;
        return Exports->WriteScanCsv(Path, Geometry, ScanFirst, Distance, Intensity, ScanSteps);
    });
}

void ScanPng(benchmark::State& State)
{
    FillScan();
    Measure(State, "scan.png", [](const char* Path) -> long {
        // Only distances are drawn, so one int a step: 2728 bytes.
        if (Path == nullptr)
            return long(ScanSteps) * 4;
        return Exports->WriteScanPng(Path, Geometry, ScanLabel{7, 0}, ScanFirst, Distance, ScanSteps);
    });
}

} // namespace

// The simulated scene (holes in 1 of 5 patches) and a frame with a reading at every pixel.
BENCHMARK_TEMPLATE(Ply, &Scene)->Name("ply/scene")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Ply, &Full)->Name("ply/full")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Pcd, &Scene)->Name("pcd/scene")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Pcd, &Full)->Name("pcd/full")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(DepthPng, &Scene)->Name("depth_png/scene")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(DepthPng, &Full)->Name("depth_png/full")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(DepthViewPng, &Scene)->Name("depth_view/scene")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(DepthViewPng, &Full)->Name("depth_view/full")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Commit, false)->Name("commit_pcd/plain")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Commit, true)->Name("commit_pcd/durable")->Unit(benchmark::kMillisecond);
BENCHMARK(ScanCsv)->Name("scan_csv")->Unit(benchmark::kMillisecond);
BENCHMARK(ScanPng)->Name("scan_png")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    const char* Base = getenv("TMPDIR");
    std::string Template = std::string(Base ? Base : "/tmp") + "/talvorn_capture_bench.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's own writable storage; the length
    // does not change.
    if (mkdtemp(&Template[0]) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    // Set before the benchmarks run, since Measure builds each path from it.
    Folder = Template;
    printf("Exports written to %s (its file system is part of the cost)\n", Folder.c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Succeeds only on an empty directory, which is why Measure unlinks each file.
    rmdir(Folder.c_str());
    return 0;
}
