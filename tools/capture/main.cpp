// talvorn-capture: camera frames and a range-finder scan of the robot, written as
// the drivers' own capture files and as files that common tools open.
#include "CaptureOptions.h"
#include "CaptureSession.h"
#include "Convert.h"

#include <cstring>

int main(int argc, char** argv)
{
    if (argc >= 2 && strcmp(argv[1], "convert") == 0)
        return CaptureTool::Convert(argc - 2, argv + 2);
    CaptureTool::Options Run;
    const int Parsed = CaptureTool::ParseOptions(argc, argv, &Run);
    if (Parsed >= 0)
        return Parsed;
    return CaptureTool::Capture(Run);
}
