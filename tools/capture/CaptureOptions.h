#ifndef CAPTUREOPTIONS_H
#define CAPTUREOPTIONS_H

#include "Exports.h"

namespace CaptureTool {

const int MaxFrames = 9999; // four digits in the file names
const int MaxStep = 9999;   // four digits on the scanner's command line

// A capture as the command line asks for it.
struct Options
{
    Options();

    const char* ConfigFile;   // nullptr: the default, as SiteConfig finds it
    const char* OutDirectory; // nullptr: a new run directory under Data_directory
    int Frames;
    bool Scan;
    bool Camera;
    bool Tilt;
    double Tilt_deg;
    int FirstStep;
    int LastStep;
    ScanGeometry Geometry;
};

// Returns -1 when the command line is good, otherwise the exit status
// (ExitDone after --help, ExitUsage with the message given).
int ParseOptions(int argc, char** argv, Options* Out);

} // namespace CaptureTool

#endif
