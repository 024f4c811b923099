// Costs of talvorn-capture's exports on a full 640 x 480 frame of the simulated
// scene, each as a ratio to the 33 ms frame period, with the heap allocations
// one export makes on top of its buffers sized once.
#include "AllocationCounter.h"
#include "Exports.h"
#include "SimScene.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const double FramePeriod_s = 1.0 / 30.0;
const unsigned Width = SimScene::FullWidth;
const unsigned Height = SimScene::FullHeight;
const int ScanFirst = 44;
const int ScanSteps = 725 - 44 + 1;

struct Frame
{
    std::vector<XnDepthPixel> Depth;
    std::vector<XnPoint3D> Points;
    std::vector<XnRGB24Pixel> Colours;
};

Frame MakeFrame(bool Full)
{
    Frame F;
    F.Depth.resize(Width * Height);
    for (unsigned y = 0; y < Height; y++)
        for (unsigned x = 0; x < Width; x++) {
            const XnDepthPixel d = Full ? 800 + (x * 2 + y * 3) % 3000 : SimScene::DepthAt(x, y, 0, false);
            F.Depth[y * Width + x] = d;
            if (d == 0)
                continue;
            const SimScene::Colour c = SimScene::ColourAt(x, y, 0);
            F.Points.push_back(XnPoint3D{float(x), float(y), float(d)});
            F.Colours.push_back(XnRGB24Pixel{c.Red, c.Green, c.Blue});
        }
    return F;
}

std::unique_ptr<CaptureExports> Exports(new CaptureExports);
std::string Folder;
const Frame Scene = MakeFrame(false);
const Frame Full = MakeFrame(true);
int Distance[ScanSteps], Intensity[ScanSteps];
const ScanGeometry Geometry = {360.0 / 1024.0, 384};

using Clock = std::chrono::steady_clock;

template <class Export>
void Measure(benchmark::State& State, const char* Name, Export Write)
{
    const std::string Path = Folder + "/" + Name;
    if (Write(Path.c_str()) != CaptureExports::Done) // warm-up, and the file systems's first blocks
        State.SkipWithError("export failed");
    long Allocations = 0;
    const Clock::time_point Start = Clock::now();
    for (auto _ : State) {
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
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(Write(nullptr)));
    unlink(Path.c_str());
}

// Each writer, given a null path, returns the bytes it handles (for the throughput column).
template <const Frame* F>
void Ply(benchmark::State& State)
{
    Measure(State, "frame.ply", [](const char* Path) -> long {
        if (Path == nullptr)
            return long(F->Points.size()) * 15;
        return Exports->WritePly(Path, F->Points.data(), F->Colours.data(), int(F->Points.size()));
    });
}

template <const Frame* F>
void Pcd(benchmark::State& State)
{
    Measure(State, "frame.pcd", [](const char* Path) -> long {
        if (Path == nullptr)
            return long(F->Points.size()) * 16;
        return Exports->WritePcd(Path, F->Points.data(), F->Colours.data(), int(F->Points.size()));
    });
}

template <const Frame* F>
void DepthPng(benchmark::State& State)
{
    Measure(State, "frame-depth.png", [](const char* Path) -> long {
        if (Path == nullptr)
            return long(Width * Height * 2);
        return Exports->WriteDepthPng(Path, F->Depth.data(), Width, Height);
    });
}

void ScanCsvAndPng(benchmark::State& State)
{
    for (int i = 0; i < ScanSteps; i++) {
        Distance[i] = 1000 + (i * 7) % 3000;
        Intensity[i] = 2000 + i;
    }
    Measure(State, "scan", [](const char* Path) -> long {
        if (Path == nullptr)
            return long(ScanSteps) * 4 * 2;
        const std::string Csv = std::string(Path) + ".csv", Png = std::string(Path) + ".png";
        const char Result = Exports->WriteScanCsv(Csv.c_str(), Geometry, ScanFirst, Distance, Intensity, ScanSteps);
        return Result != CaptureExports::Done ? Result
                                              : Exports->WriteScanPng(Png.c_str(), Geometry, ScanFirst, Distance, ScanSteps);
    });
    unlink((Folder + "/scan.csv").c_str());
    unlink((Folder + "/scan.png").c_str());
}

} // namespace

// The simulated scene (holes in 1 of 5 patches) and a frame with a reading at every pixel.
BENCHMARK_TEMPLATE(Ply, &Scene)->Name("ply/scene")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Ply, &Full)->Name("ply/full")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Pcd, &Scene)->Name("pcd/scene")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Pcd, &Full)->Name("pcd/full")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(DepthPng, &Scene)->Name("depth_png/scene")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(DepthPng, &Full)->Name("depth_png/full")->Unit(benchmark::kMillisecond);
BENCHMARK(ScanCsvAndPng)->Name("scan_csv_and_png")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    const char* Base = getenv("TMPDIR");
    std::string Template = std::string(Base ? Base : "/tmp") + "/talvorn_capture_bench.XXXXXX";
    if (mkdtemp(&Template[0]) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    Folder = Template;
    printf("Exports written to %s (its file system is part of the cost)\n", Folder.c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rmdir(Folder.c_str());
    return 0;
}
