#include "CaptureSession.h"
#include "CaptureMessages.h"
#include "CheckUp.h"
#include "SiteConfig.h"
#include "talvorn.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace CaptureTool {

namespace {

const char RunDirectorySuffix[] = "_capture";
const mode_t RunDirectoryMode = 0700;
const mode_t OutDirectoryMode = 0777;

// The settings the run needs, relative ones resolved as robot_checkup takes them.
struct RunSettings
{
    char Data_directory[PATH_MAX];
    char Lidar_device[PATH_MAX];
    char Kinect_config_file[PATH_MAX];
};

// The scanner's values and the driver's -1 end mark: nothing is allocated per scan.
int ScanDistance[MaxStep + 2];
int ScanIntensity[MaxStep + 2];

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

bool MakeOutDirectory(const Options& Run, const Talvorn& Robot, const RunSettings& Settings, char* Directory)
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
                                                   Settings.Data_directory, Robot.Robot_ID, &Local);
    if (Length < 0 || Length >= static_cast<int>(PATH_MAX - sizeof RunDirectorySuffix + 1)) {
        Complain("run directory under %s: %s", Settings.Data_directory, strerror(ENAMETOOLONG));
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

int CaptureScan(const Options& Run, Talvorn* Robot, const RunSettings& Settings, const char* Directory)
{
    const int Steps = Run.LastStep - Run.FirstStep + 1;
    const int TimeStamp = Robot->Hokuyo.GetDistanceIntensity(Run.FirstStep, Run.LastStep, ScanDistance, ScanIntensity);
    if (TimeStamp < 0) {
        Complain("range finder %s: GetDistanceIntensity error %d", Settings.Lidar_device, TimeStamp);
        return ExitDevice;
    }
    const int Distances = Stored(ScanDistance, Steps + 1);
    const int Intensities = Stored(ScanIntensity, Steps + 1);
    if (Distances != Steps || Intensities != Steps) {
        Complain("range finder %s: GetDistanceIntensity gave %d distances and %d intensities for %d steps",
                 Settings.Lidar_device, Distances, Intensities, Steps);
        return ExitDevice;
    }
    char Path[PATH_MAX];
    if (!JoinPath(Path, Directory, "scan.csv") ||
        !Exported(Run_Exports().WriteScanCsv(Path, Run.Geometry, Run.FirstStep, ScanDistance, ScanIntensity, Steps), Path))
        return ExitOutput;
    if (!JoinPath(Path, Directory, "scan.png") ||
        !Exported(Run_Exports().WriteScanPng(Path, Run.Geometry, Run.FirstStep, ScanDistance, Steps), Path))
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
    if (!Exported(Run_Exports().WritePly(Path, Kinect->PointsCloud, Kinect->ColorsCloud, Kinect->NbPointCloud), Path))
        return ExitOutput;
    FramePath(Path, Directory, Frame, ".pcd");
    if (!Exported(Run_Exports().WritePcd(Path, Kinect->PointsCloud, Kinect->ColorsCloud, Kinect->NbPointCloud), Path))
        return ExitOutput;
    FramePath(Path, Directory, Frame, "-depth.png");
    if (!Exported(Run_Exports().WriteDepthPng(Path, Kinect->pDepth, Kinect->DepthWidth, Kinect->DepthHeight), Path))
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

int OpenDevices(const Options& Run, Talvorn* Robot, const RunSettings& Settings)
{
    if (Run.Scan) {
        const char Opened = Robot->Hokuyo.Open(Settings.Lidar_device);
        if (Opened != 1) {
            Complain("range finder %s: Open error %d", Settings.Lidar_device, Opened);
            return ExitDevice;
        }
    }
    if (Run.Camera) {
        const char Started = Robot->Kinect.Init(Settings.Kinect_config_file);
        if (Started != 1) {
            Complain("camera %s: Init error %d", Settings.Kinect_config_file, Started);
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

// Only the settings this run uses must be there.
bool LoadSettings(const Options& Run, Talvorn* Robot, RunSettings* Settings)
{
    SiteConfig Site;
    const struct
    {
        bool Needed;
        const char* Key;
        char* Path;
    } Wanted[] = {
        {Run.OutDirectory == nullptr, Talvorn::KeyDataDirectory, Settings->Data_directory},
        {Run.Scan, Talvorn::KeyLidarDevice, Settings->Lidar_device},
        {Run.Camera, Talvorn::KeyKinectConfigFile, Settings->Kinect_config_file},
    };
    bool Good = Site.Load(Run.ConfigFile, Robot) == SiteConfig::Loaded;
    for (size_t i = 0; Good && i < sizeof Wanted / sizeof Wanted[0]; i++) {
        Wanted[i].Path[0] = '\0';
        Good = !Wanted[i].Needed || Site.Resolve(Wanted[i].Key, Wanted[i].Path) == SiteConfig::Loaded;
    }
    if (!Good)
        Complain("%s", Site.Problem());
    return Good;
}

} // namespace

int Capture(const Options& Run)
{
    Talvorn Robot;
    RunSettings Settings;
    if (!LoadSettings(Run, &Robot, &Settings))
        return ExitConfig;
    int Status = OpenDevices(Run, &Robot, Settings);
    if (Status != ExitDone)
        return Status;
    char Directory[PATH_MAX];
    if (!MakeOutDirectory(Run, Robot, Settings, Directory))
        return ExitOutput;
    if (Run.Scan)
        Status = CaptureScan(Run, &Robot, Settings, Directory);
    if (Status == ExitDone && Run.Camera)
        Status = CaptureFrames(Run, &Robot.Kinect, Directory);
    if (Status == ExitDone)
        printf("Files written to %s\n", Directory);
    else
        Complain("capture stopped; the files written so far are in %s", Directory);
    return Status;
}

} // namespace CaptureTool
