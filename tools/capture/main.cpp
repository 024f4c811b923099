// talvorn-capture: camera frames and a range-finder scan of the robot, written as
// the drivers' own capture files and as files that common tools open.
#include "CaptureFiles.h"
#include "CheckUp.h"
#include "Exports.h"
#include "talvorn.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char Program[] = "talvorn-capture";
const char DefaultConfigFile[] = "../config/talvorn.conf";
const char RunDirectorySuffix[] = "_capture";
const mode_t RunDirectoryMode = 0700;
const mode_t OutDirectoryMode = 0777;

const int ExitDone = 0;
const int ExitDevice = 1;
const int ExitUsage = 2;
const int ExitConfig = 3;
const int ExitOutput = 4;
const int ExitInput = 5;

const int MaxFrames = 9999; // four digits in the file names
const int MaxStep = 9999;   // four digits on the scanner's command line
const double TiltLimit_deg = 31.0;
const int DefaultFirstStep = 44;
const int DefaultLastStep = 725;
const double DefaultAnglePerStep_deg = 360.0 / 1024.0;
const int DefaultFrontStep = 384;

const char Usage[] =
    "Usage: talvorn-capture [OPTION...]\n"
    "       talvorn-capture convert FILE...\n"
    "\n"
    "Captures camera frames and one range-finder scan into a new run directory under\n"
    "the configured Data_directory, named as robot_checkup names its run directory\n"
    "with \"_capture\" appended (mode 0700). Start it, like robot_checkup, from a\n"
    "directory beside the robot's config directory. Only the range finder and the\n"
    "camera (with its motor device) are opened.\n"
    "\n"
    "  --config FILE          configuration file (default ../config/talvorn.conf)\n"
    "  --out DIR              write into DIR instead (created if missing; its parent\n"
    "                         must exist)\n"
    "  --frames N             frames to capture, 1 to 9999 (default 1)\n"
    "  --no-scan              leave the range finder out\n"
    "  --no-camera            leave the camera out\n"
    "  --tilt DEG             tilt the camera to DEG, -31 to 31, before capturing\n"
    "  --steps FIRST:LAST     steps of the scan, 0 to 9999 (default 44:725)\n"
    "  --angle-per-step DEG   angle between two steps, above 0 and at most 360\n"
    "                         (default 0.3515625, 360/1024)\n"
    "  --front-step N         the step that points straight ahead, 0 to 9999\n"
    "                         (default 384)\n"
    "  --help                 this text\n"
    "\n"
    "Per frame, numbered from frame0001:\n"
    "  frame0001.bmp, frame0001.depth, frame0001.cloud  the camera driver's own files\n"
    "  frame0001.ply        binary little-endian PLY, float x y z, uchar red green blue\n"
    "  frame0001.pcd        binary PCD, fields x y z rgb (rgb: float holding the packed\n"
    "                       0x00RRGGBB bits, as PCL reads it)\n"
    "  frame0001-depth.png  16-bit greyscale PNG of the depth map, in its own unit,\n"
    "                       0 where there is no reading\n"
    "The scan (GetDistanceIntensity):\n"
    "  scan.csv   step,angle_deg,distance,intensity, one row per step; the angle is\n"
    "             (step - front step) x angle per step, positive to the left\n"
    "  scan.png   top-down: the robot at the centre facing up, a ring every metre,\n"
    "             one dot per distance of 20 or more (smaller values are error codes)\n"
    "\n"
    "convert FILE...  writes X.ply and X.pcd beside each X.cloud, and X-depth.png\n"
    "beside each X.depth. A file whose magic, sizes or length do not match its format\n"
    "is refused and nothing is written for it; the other files are still converted.\n"
    "\n"
    "On a terminal the frame being captured is shown; at the end the output\n"
    "directory is printed. Messages go to standard error and name the device or\n"
    "file and the driver operation's code. Exports are written under a temporary\n"
    "name and renamed into place, so a failed export leaves nothing behind; a\n"
    "driver capture file left partly written is removed, and the message says so.\n"
    "\n"
    "Exit status:\n"
    "  0  everything written\n"
    "  1  a device failed\n"
    "  2  wrong command line\n"
    "  3  the configuration file could not be read\n"
    "  4  a file or directory could not be written\n"
    "  5  convert: an input file was refused or could not be read\n"
    "convert tries every file and exits with the status of the first failure.\n";

struct Options
{
    const char* ConfigFile = DefaultConfigFile;
    const char* OutDirectory = nullptr;
    int Frames = 1;
    bool Scan = true;
    bool Camera = true;
    bool Tilt = false;
    double Tilt_deg = 0.0;
    int FirstStep = DefaultFirstStep;
    int LastStep = DefaultLastStep;
    ScanGeometry Geometry = {DefaultAnglePerStep_deg, DefaultFrontStep};
};

// Fixed buffers of the whole run: nothing is allocated per frame.
CaptureExports Exports;
CaptureFiles Inputs;
int ScanDistance[MaxStep + 2];
int ScanIntensity[MaxStep + 2];

void Complain(const char* Format, ...) __attribute__((format(printf, 1, 2)));
void Complain(const char* Format, ...)
{
    fflush(stdout);
    va_list Arguments;
    va_start(Arguments, Format);
    fprintf(stderr, "%s: ", Program);
    vfprintf(stderr, Format, Arguments);
    fputc('\n', stderr);
    va_end(Arguments);
}

int UsageError(const char* Format, const char* Argument)
{
    fprintf(stderr, "%s: ", Program);
    fprintf(stderr, Format, Argument);
    fprintf(stderr, " (see --help)\n");
    return ExitUsage;
}

bool ParseInt(const char* Text, int Min, int Max, int* Value)
{
    char* End = nullptr;
    errno = 0;
    const long Parsed = strtol(Text, &End, 10);
    if (errno != 0 || End == Text || *End != '\0' || Parsed < Min || Parsed > Max)
        return false;
    *Value = static_cast<int>(Parsed);
    return true;
}

bool ParseDouble(const char* Text, double* Value)
{
    char* End = nullptr;
    errno = 0;
    const double Parsed = strtod(Text, &End);
    if (errno != 0 || End == Text || *End != '\0' || !std::isfinite(Parsed))
        return false;
    *Value = Parsed;
    return true;
}

bool ParseSteps(const char* Text, int* First, int* Last)
{
    const char* Colon = strchr(Text, ':');
    char FirstText[16];
    if (Colon == nullptr || static_cast<size_t>(Colon - Text) >= sizeof FirstText)
        return false;
    memcpy(FirstText, Text, static_cast<size_t>(Colon - Text));
    FirstText[Colon - Text] = '\0';
    return ParseInt(FirstText, 0, MaxStep, First) && ParseInt(Colon + 1, 0, MaxStep, Last) && *First <= *Last;
}

// Returns -1 when the command line is good, otherwise the exit status.
int ParseOptions(int argc, char** argv, Options* Out)
{
    for (int i = 1; i < argc; i++) {
        const char* Option = argv[i];
        const bool HasValue = i + 1 < argc;
        const char* Value = HasValue ? argv[i + 1] : nullptr;
        if (strcmp(Option, "--help") == 0 || strcmp(Option, "-h") == 0) {
            fputs(Usage, stdout);
            return ExitDone;
        } else if (strcmp(Option, "--no-scan") == 0) {
            Out->Scan = false;
            continue;
        } else if (strcmp(Option, "--no-camera") == 0) {
            Out->Camera = false;
            continue;
        } else if (strcmp(Option, "--config") != 0 && strcmp(Option, "--out") != 0 &&
                   strcmp(Option, "--frames") != 0 && strcmp(Option, "--tilt") != 0 &&
                   strcmp(Option, "--steps") != 0 && strcmp(Option, "--angle-per-step") != 0 &&
                   strcmp(Option, "--front-step") != 0) {
            return UsageError("unknown argument '%s'", Option);
        }
        if (!HasValue)
            return UsageError("%s needs a value", Option);
        i++;
        bool Good = true;
        if (strcmp(Option, "--config") == 0) {
            Out->ConfigFile = Value;
        } else if (strcmp(Option, "--out") == 0) {
            Out->OutDirectory = Value;
        } else if (strcmp(Option, "--frames") == 0) {
            Good = ParseInt(Value, 1, MaxFrames, &Out->Frames);
        } else if (strcmp(Option, "--tilt") == 0) {
            Good = ParseDouble(Value, &Out->Tilt_deg) && std::fabs(Out->Tilt_deg) <= TiltLimit_deg;
            Out->Tilt = true;
        } else if (strcmp(Option, "--steps") == 0) {
            Good = ParseSteps(Value, &Out->FirstStep, &Out->LastStep);
        } else if (strcmp(Option, "--angle-per-step") == 0) {
            Good = ParseDouble(Value, &Out->Geometry.AnglePerStep_deg) && Out->Geometry.AnglePerStep_deg > 0.0 &&
                   Out->Geometry.AnglePerStep_deg <= 360.0;
        } else {
            Good = ParseInt(Value, 0, MaxStep, &Out->Geometry.FrontStep);
        }
        if (!Good)
            return UsageError("bad value for %s", Option);
    }
    if (!Out->Scan && !Out->Camera)
        return UsageError("%s", "--no-scan and --no-camera leave nothing to capture");
    if (Out->Tilt && !Out->Camera)
        return UsageError("%s", "--tilt needs the camera");
    return -1;
}

bool JoinPath(char* Path, const char* Directory, const char* Name)
{
    const int Length = snprintf(Path, PATH_MAX, "%s/%s", Directory, Name);
    return Length >= 0 && Length < PATH_MAX;
}

bool FramePath(char* Path, const char* Directory, int Frame, const char* Suffix)
{
    char Name[32];
    snprintf(Name, sizeof Name, "frame%04d%s", Frame, Suffix);
    return JoinPath(Path, Directory, Name);
}

// Exports vanish whole on failure, so the message can say nothing was left.
bool Exported(char Result, const char* Path)
{
    if (Result == CaptureExports::Done)
        return true;
    if (Result == CaptureExports::EncodeFailed)
        Complain("%s: %s (nothing written)", Path, CaptureExports::ResultText(Result));
    else
        Complain("%s: %s: %s (nothing written)", Path, CaptureExports::ResultText(Result), strerror(Exports.Error()));
    return false;
}

// The drivers write in place; what a failed one left is removed, and the message says so.
bool Saved(char Result, const char* Operation, const char* Path, bool MayBePartial)
{
    if (Result == 1)
        return true;
    const char* Left = "nothing written";
    if (MayBePartial) {
        if (unlink(Path) == 0)
            Left = "partial file removed";
        else if (errno != ENOENT)
            Left = "partial file left, it could not be removed";
    }
    Complain("%s: %s error %d (%s)", Path, Operation, Result, Left);
    return false;
}

bool MakeOutDirectory(const Options& Run, const Talvorn& Robot, char* Directory)
{
    if (Run.OutDirectory != nullptr) {
        if (snprintf(Directory, PATH_MAX, "%s", Run.OutDirectory) >= PATH_MAX) {
            Complain("%s: %s", Run.OutDirectory, strerror(ENAMETOOLONG));
            return false;
        }
        struct stat Info;
        if (mkdir(Directory, OutDirectoryMode) != 0 && !(errno == EEXIST && stat(Directory, &Info) == 0 &&
                                                         S_ISDIR(Info.st_mode))) {
            Complain("output directory %s: %s", Directory, strerror(errno == EEXIST ? ENOTDIR : errno));
            return false;
        }
        return true;
    }
    const time_t Now = time(nullptr);
    struct tm Local;
    localtime_r(&Now, &Local);
    const int Length = CheckUp::FormatRunDirectory(Directory, PATH_MAX - sizeof RunDirectorySuffix + 1,
                                                   Robot.Data_directory, Robot.Robot_ID, &Local);
    if (Length < 0 || Length >= static_cast<int>(PATH_MAX - sizeof RunDirectorySuffix + 1)) {
        Complain("run directory under %s: %s", Robot.Data_directory, strerror(ENAMETOOLONG));
        return false;
    }
    strcat(Directory, RunDirectorySuffix);
    if (mkdir(Directory, RunDirectoryMode) != 0) {
        Complain("run directory %s: %s", Directory, strerror(errno));
        return false;
    }
    return true;
}

// Index of the driver's -1 end mark: the number of values it stored.
int Stored(const int* Values, int Capacity)
{
    int Count = 0;
    while (Count < Capacity && Values[Count] != -1)
        Count++;
    return Count;
}

int CaptureScan(const Options& Run, Talvorn* Robot, const char* Directory)
{
    const int Steps = Run.LastStep - Run.FirstStep + 1;
    const int TimeStamp = Robot->Hokuyo.GetDistanceIntensity(Run.FirstStep, Run.LastStep, ScanDistance, ScanIntensity);
    if (TimeStamp < 0) {
        Complain("range finder %s: GetDistanceIntensity error %d", Robot->Get_Lidar_device(), TimeStamp);
        return ExitDevice;
    }
    const int Distances = Stored(ScanDistance, Steps + 1);
    const int Intensities = Stored(ScanIntensity, Steps + 1);
    if (Distances != Steps || Intensities != Steps) {
        Complain("range finder %s: GetDistanceIntensity gave %d distances and %d intensities for %d steps",
                 Robot->Get_Lidar_device(), Distances, Intensities, Steps);
        return ExitDevice;
    }
    char Path[PATH_MAX];
    if (!JoinPath(Path, Directory, "scan.csv") ||
        !Exported(Exports.WriteScanCsv(Path, Run.Geometry, Run.FirstStep, ScanDistance, ScanIntensity, Steps), Path))
        return ExitOutput;
    if (!JoinPath(Path, Directory, "scan.png") ||
        !Exported(Exports.WriteScanPng(Path, Run.Geometry, Run.FirstStep, ScanDistance, Steps), Path))
        return ExitOutput;
    return ExitDone;
}

int CaptureFrame(DepthRig* Kinect, const char* Directory, int Frame)
{
    char Path[PATH_MAX];
    if (!FramePath(Path, Directory, Frame, "-depth.png")) {
        Complain("%s/frame%04d: %s", Directory, Frame, strerror(ENAMETOOLONG));
        return ExitOutput;
    }
    const char Acquired = Kinect->Acquire();
    if (Acquired != 1) {
        Complain("camera: Acquire error %d", Acquired);
        return ExitDevice;
    }
    Kinect->ConvertToCloud();
    FramePath(Path, Directory, Frame, ".bmp");
    if (!Saved(Kinect->SaveImage(Path), "SaveImage", Path, true))
        return ExitOutput;
    FramePath(Path, Directory, Frame, ".depth");
    char Result = Kinect->SaveDepth(Path);
    if (!Saved(Result, "SaveDepth", Path, Result == -4))
        return ExitOutput;
    FramePath(Path, Directory, Frame, ".cloud");
    Result = Kinect->SaveCloud(Path);
    if (!Saved(Result, "SaveCloud", Path, Result == -4))
        return ExitOutput;
    FramePath(Path, Directory, Frame, ".ply");
    if (!Exported(Exports.WritePly(Path, Kinect->PointsCloud, Kinect->ColorsCloud, Kinect->NbPointCloud), Path))
        return ExitOutput;
    FramePath(Path, Directory, Frame, ".pcd");
    if (!Exported(Exports.WritePcd(Path, Kinect->PointsCloud, Kinect->ColorsCloud, Kinect->NbPointCloud), Path))
        return ExitOutput;
    FramePath(Path, Directory, Frame, "-depth.png");
    if (!Exported(Exports.WriteDepthPng(Path, Kinect->pDepth, Kinect->DepthWidth, Kinect->DepthHeight), Path))
        return ExitOutput;
    return ExitDone;
}

int CaptureFrames(const Options& Run, DepthRig* Kinect, const char* Directory)
{
    const bool Terminal = isatty(STDOUT_FILENO) == 1;
    int Status = ExitDone;
    for (int Frame = 1; Frame <= Run.Frames && Status == ExitDone; Frame++) {
        if (Terminal) {
            printf("\rCapturing frame %d of %d", Frame, Run.Frames);
            fflush(stdout);
        }
        Status = CaptureFrame(Kinect, Directory, Frame);
    }
    if (Terminal) {
        putchar('\n');
        fflush(stdout);
    }
    return Status;
}

int OpenDevices(const Options& Run, Talvorn* Robot)
{
    if (Run.Scan) {
        const char Opened = Robot->Hokuyo.Open(Robot->Get_Lidar_device());
        if (Opened != 1) {
            Complain("range finder %s: Open error %d", Robot->Get_Lidar_device(), Opened);
            return ExitDevice;
        }
    }
    if (Run.Camera) {
        const char Started = Robot->Kinect.Init(Robot->Get_Kinect_config_file());
        if (Started != 1) {
            Complain("camera %s: Init error %d", Robot->Get_Kinect_config_file(), Started);
            return ExitDevice;
        }
        if (Run.Tilt) {
            const char Tilted = Robot->Kinect.SetTiltAngle(Run.Tilt_deg);
            if (Tilted != 1) {
                Complain("camera tilt motor: SetTiltAngle error %d", Tilted);
                return ExitDevice;
            }
        }
    }
    return ExitDone;
}

int Capture(const Options& Run)
{
    Talvorn Robot;
    const char Loaded = Robot.LoadConfigFile(Run.ConfigFile);
    if (Loaded != 1) {
        Complain("configuration file %s: LoadConfigFile error %d", Run.ConfigFile, Loaded);
        return ExitConfig;
    }
    int Status = OpenDevices(Run, &Robot);
    if (Status != ExitDone)
        return Status;
    char Directory[PATH_MAX];
    if (!MakeOutDirectory(Run, Robot, Directory))
        return ExitOutput;
    if (Run.Scan)
        Status = CaptureScan(Run, &Robot, Directory);
    if (Status == ExitDone && Run.Camera)
        Status = CaptureFrames(Run, &Robot.Kinect, Directory);
    if (Status == ExitDone)
        printf("Files written to %s\n", Directory);
    else
        Complain("capture stopped; the files written so far are in %s", Directory);
    return Status;
}

// X.cloud gives X.ply and X.pcd; X.depth gives X-depth.png.
bool HasSuffix(const char* Path, const char* Suffix, size_t* StemLength)
{
    const size_t Length = strlen(Path), SuffixLength = strlen(Suffix);
    if (Length < SuffixLength || strcmp(Path + Length - SuffixLength, Suffix) != 0)
        return false;
    *StemLength = Length - SuffixLength;
    return true;
}

bool SiblingPath(char* Out, const char* Path, size_t StemLength, const char* Suffix)
{
    const int Length = snprintf(Out, PATH_MAX, "%.*s%s", static_cast<int>(StemLength), Path, Suffix);
    if (Length < 0 || Length >= PATH_MAX) {
        Complain("%s: %s (nothing written)", Path, strerror(ENAMETOOLONG));
        return false;
    }
    return true;
}

int InputRefused(char Result, const char* Path)
{
    if (Result == -1)
        Complain("%s: cannot be read: %s (nothing written)", Path, strerror(Inputs.Error()));
    else
        Complain("%s: refused: %s (nothing written)", Path, Inputs.Problem());
    return ExitInput;
}

int ConvertCloud(const char* Path, size_t StemLength)
{
    char Ply[PATH_MAX], Pcd[PATH_MAX];
    if (!SiblingPath(Ply, Path, StemLength, ".ply") || !SiblingPath(Pcd, Path, StemLength, ".pcd"))
        return ExitOutput;
    const char Result = Inputs.ReadCloud(Path);
    if (Result != 1)
        return InputRefused(Result, Path);
    if (!Exported(Exports.WritePly(Ply, Inputs.Points, Inputs.Colours, Inputs.NbPoints), Ply))
        return ExitOutput;
    printf("%s -> %s\n", Path, Ply);
    if (!Exported(Exports.WritePcd(Pcd, Inputs.Points, Inputs.Colours, Inputs.NbPoints), Pcd))
        return ExitOutput;
    printf("%s -> %s\n", Path, Pcd);
    return ExitDone;
}

int ConvertDepth(const char* Path, size_t StemLength)
{
    char Png[PATH_MAX];
    if (!SiblingPath(Png, Path, StemLength, "-depth.png"))
        return ExitOutput;
    const char Result = Inputs.ReadDepth(Path);
    if (Result != 1)
        return InputRefused(Result, Path);
    if (!Exported(Exports.WriteDepthPng(Png, Inputs.Depth, Inputs.DepthWidth, Inputs.DepthHeight), Png))
        return ExitOutput;
    printf("%s -> %s\n", Path, Png);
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

int Convert(int Count, char** Files)
{
    if (Count == 0)
        return UsageError("%s", "convert needs at least one file");
    int Status = ExitDone;
    for (int i = 0; i < Count; i++) {
        const int FileStatus = ConvertFile(Files[i]);
        if (Status == ExitDone)
            Status = FileStatus;
    }
    return Status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && strcmp(argv[1], "convert") == 0)
        return Convert(argc - 2, argv + 2);
    Options Run;
    const int Parsed = ParseOptions(argc, argv, &Run);
    if (Parsed >= 0)
        return Parsed;
    return Capture(Run);
}
