/*
 * Makes viewable files from captures already on disk: Convert takes the names in order,
 * ConvertFile picks the path by suffix, and ConvertCloud or ConvertDepth builds the output names,
 * reads the input and exports two files. Input goes through one shared set of buffers, so both
 * exports of a file must be done before the next file is read. Each file gives a status of its
 * own, and a refused file does not stop those after it.
 */
#include "Convert.h"
#include "CaptureFiles.h"
#include "CaptureMessages.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace CaptureTool {

namespace {

// Buffers of the driver's capacity, read into one file at a time.
CaptureFiles Inputs;

// X.cloud gives X.ply and X.pcd; X.depth gives X-depth.png and X-depth-view.png.
bool HasSuffix(const char* Path, const char* Suffix, size_t* StemLength)
{
    const size_t Length = strlen(Path), SuffixLength = strlen(Suffix);
    // The length test comes first, as a shorter path would put the comparison before its start.
    // "a/frame0001.cloud" with ".cloud" leaves a stem of 11.
    if (Length < SuffixLength || strcmp(Path + Length - SuffixLength, Suffix) != 0)
        return false;
    *StemLength = Length - SuffixLength;
    return true;
}

bool SiblingPath(char* Out, const char* Path, size_t StemLength, const char* Suffix)
{
    // The precision copies just the stem, directory included, so the output lands beside the
    // input.
    const int Length = snprintf(Out, PATH_MAX, "%.*s%s", static_cast<int>(StemLength), Path, Suffix);
    if (Length < 0 || Length >= PATH_MAX) {
        Complain("%s: %s (nothing written)", Path, strerror(ENAMETOOLONG));
        return false;
    }
    return true;
}

int InputRefused(char Result, const char* Path)
{
    if (Result == CaptureFiles::Cannot_Read)
        Complain("%s: cannot be read: %s (nothing written)", Path, strerror(Inputs.Error()));
    else
        Complain("%s: refused: %s (nothing written)", Path, Inputs.Problem());
    return ExitInput;
}

int ConvertCloud(const char* Path, size_t StemLength)
{
    // Both names are built before the input is read, so a path too long for either output means
    // neither is written.
    char Ply[PATH_MAX], Pcd[PATH_MAX];
    if (!SiblingPath(Ply, Path, StemLength, ".ply") || !SiblingPath(Pcd, Path, StemLength, ".pcd"))
        return ExitOutput;
    const char Result = Inputs.ReadCloud(Path);
    if (Result != CaptureFiles::Done)
        return InputRefused(Result, Path);
    if (Inputs.NbPoints == 0)
        Complain("warning: %s holds no valid point; its PLY and PCD files hold none", Path);
    if (!Exported(Run_Exports().WritePly(Ply, Inputs.Points, Inputs.Colours, Inputs.NbPoints), Ply))
        return ExitOutput;
    Say("%s -> %s\n", Path, Ply);
    // The PLY was finished and reported above, so a failure here leaves it in place and changes
    // only the status.
    if (!Exported(Run_Exports().WritePcd(Pcd, Inputs.Points, Inputs.Colours, Inputs.NbPoints), Pcd))
        return ExitOutput;
    Say("%s -> %s (unorganised: a .cloud file keeps no pixel positions)\n", Path, Pcd);
    return ExitDone;
}

int ConvertDepth(const char* Path, size_t StemLength)
{
    char Png[PATH_MAX], View[PATH_MAX];
    if (!SiblingPath(Png, Path, StemLength, "-depth.png") || !SiblingPath(View, Path, StemLength, "-depth-view.png"))
        return ExitOutput;
    const char Result = Inputs.ReadDepth(Path);
    if (Result != CaptureFiles::Done)
        return InputRefused(Result, Path);
    if (!Exported(Run_Exports().WriteDepthPng(Png, Inputs.Depth, Inputs.DepthWidth, Inputs.DepthHeight), Png))
        return ExitOutput;
    Say("%s -> %s\n", Path, Png);
    if (!Exported(Run_Exports().WriteDepthView(View, Inputs.Depth, Inputs.DepthWidth, Inputs.DepthHeight), View))
        return ExitOutput;
    Say("%s -> %s (no cloud: a .depth file holds no real-world points; convert the frame's .cloud)\n", Path, View);
    return ExitDone;
}

int ConvertFile(const char* Path)
{
    size_t StemLength = 0;
    if (HasSuffix(Path, ".cloud", &StemLength))
        return ConvertCloud(Path, StemLength);
    if (HasSuffix(Path, ".depth", &StemLength))
        return ConvertDepth(Path, StemLength);
    Complain("%s: refused: neither a .cloud nor a .depth file (nothing written)", Path);
    return ExitInput;
}

} // namespace

int Convert(int Count, char** Files)
{
    if (Count == 0)
        return UsageError("%s", "convert needs at least one file");
    int Status = ExitDone;
    for (int i = 0; i < Count; i++) {
        const int FileStatus = ConvertFile(Files[i]);
        // Keeps the first failure: statuses 0, 5, 4 end as 5.
        if (Status == ExitDone)
            Status = FileStatus;
    }
    return Status;
}

} // namespace CaptureTool
