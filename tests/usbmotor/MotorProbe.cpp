// usbmotor-probe XML [tilt DEG | angle | led OPTION]...
// Starts the camera from XML, runs the steps in order and prints one line per
// result; the close line, if any, comes from the camera itself at the end.
#include "DepthRig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

const int ExitUsage = 2;

bool RunStep(DepthRig& Kinect, char** Argv, int Argc, int* i)
{
    const char* Step = Argv[*i];
    const bool HasValue = *i + 1 < Argc;
    if (std::strcmp(Step, "tilt") == 0 && HasValue) {
        std::printf("SetTiltAngle %d\n", Kinect.SetTiltAngle(std::atof(Argv[++*i])));
    } else if (std::strcmp(Step, "led") == 0 && HasValue) {
        std::printf("SetLedOption %d\n", Kinect.SetLedOption(static_cast<unsigned short>(std::atoi(Argv[++*i]))));
    } else if (std::strcmp(Step, "angle") == 0) {
        double Angle = 0;
        const int Result = Kinect.GetTiltAngle(&Angle);
        std::printf("GetTiltAngle %d %.1f\n", Result, Angle);
    } else {
        std::fprintf(stderr, "usbmotor-probe: unknown step '%s'\n", Step);
        return false;
    }
    return true;
}

} // namespace

// OpenNI's xnContextRelease deletes its own objects with the wrong type: the
// library's fault, which a sanitized probe must not stop at.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0:alloc_dealloc_mismatch=0";
}

int main(int Argc, char** Argv)
{
    if (Argc < 2) {
        std::fputs("usage: usbmotor-probe XML [tilt DEG | angle | led OPTION]...\n", stderr);
        return ExitUsage;
    }
    std::unique_ptr<DepthRig> Kinect(new DepthRig);
    std::printf("Init %d\n", Kinect->Init(Argv[1]));
    for (int i = 2; i < Argc; i++)
        if (!RunStep(*Kinect, Argv, Argc, &i))
            return ExitUsage;
    std::fflush(stdout);
    return 0;
}
