#include "CaptureSession.h"

#include "CaptureMessages.h"
#include "DriverCodes.h"
#include "RunDirectory.h"
#include "SiteConfig.h"
#include "talvorn.h"

#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace CaptureTool {

namespace {

const int Interrupted = -1; // a capture stopped by a signal: not an exit status

// The settings the run needs, relative ones resolved as robot_checkup takes them.
struct RunSettings
{
    char Firmware_device[PATH_MAX];
    char Data_directory[PATH_MAX];
    char Lidar_device[PATH_MAX];
    char Kinect_config_file[PATH_MAX];
};

// The camera driver's own files of a frame, written by name (SaveDriverOutput).
const struct
{
    // Suffix ends the file's name and Operation names the driver call in a failure message. The
    // rows are reached by index, so their order must match the cases in SaveDriverOutput.
    const char* Suffix;
    const char* Operation;
} DriverFiles[] = {
    {".bmp", "SaveImage"},
    {".depth", "SaveDepth"},
    {".cloud", "SaveCloud"},
};
// The exports of a frame, after the driver's files.
const char* const ExportSuffixes[] = {".ply", ".pcd", "-depth.png", "-depth-view.png"};
const char* const ScanFiles[] = {"scan.csv", "scan.png"};

// Upper bounds of the files, for the free-space check: a frame of the driver's
// capacity with every point valid; headers rounded up; the PNG stored unpacked.
const unsigned long long FramePixels = DepthRig::CloudCapacity;
const unsigned long long HeaderBound_bytes = 4096;
// Bytes per point for the seven files named at the end, 55 together. For 640 x 480 = 307200 points
// that is 16896000, plus 9600 for the 32nd part and 28672 for the headers: 16934272, the 17 MB of
// the usage text.
const unsigned long long FrameBound_bytes = FramePixels * (3 + 2 + 15 + 15 + 16 + 2 + 2) + FramePixels / 32 +
                                            7 * HeaderBound_bytes; // bmp depth cloud ply pcd png view
const unsigned long long ScanRowBound_bytes = 64;
const unsigned long long ScanPictureBound_bytes = 800ULL * 800 * 4 + HeaderBound_bytes;

// The scanner's values and the driver's -1 end mark: nothing is allocated per scan.
int ScanDistance[MaxStep + 2];
// Steps 0 to 9999 give 10000 values, and the end mark makes 10001, which is MaxStep + 2.
int ScanIntensity[MaxStep + 2];

// Holds the number of the last stop signal, 0 until one comes. The type is one a handler may write
// while the program reads it, and volatile makes each test read it afresh.
volatile sig_atomic_t Stop_Signal = 0;

void On_Stop(int Signal)
{
    Stop_Signal = Signal;
}

// SA_RESTART: the drivers end their own waits on the flag they are given, and
// the capture looks at it between files.
void Catch_Stop_Signals()
{
    struct sigaction Action;
    memset(&Action, 0, sizeof Action);
    Action.sa_handler = On_Stop;
    Action.sa_flags = SA_RESTART;
    sigemptyset(&Action.sa_mask);
    sigaction(SIGINT, &Action, nullptr);
    sigaction(SIGTERM, &Action, nullptr);
    sigaction(SIGHUP, &Action, nullptr); // a dropped session
}

// Ends the program by the signal that stopped it, as if it had not been caught.
void Reraise_Stop_Signal()
{
    const int Signal = Stop_Signal;
    if (Signal == 0)
        return;
    fflush(stdout);
    // Without the default action back in place, raise would only run On_Stop again and the program
    // would go on. The flush comes earlier because a program ended by a signal does not empty
    // stdio's buffers.
    signal(Signal, SIG_DFL);
    raise(Signal);
}

bool JoinPath(char* Path, const char* Directory, const char* Name)
{
    const int Length = snprintf(Path, PATH_MAX, "%s/%s", Directory, Name);
    // snprintf returns the length the whole path needs, without its closing zero, so a length of
    // PATH_MAX is already one byte too long.
    return Length >= 0 && Length < PATH_MAX;
}

// Directory/Name, or the message why it does not fit.
bool RunPath(char* Path, const char* Directory, const char* Name)
{
    if (JoinPath(Path, Directory, Name))
        return true;
    Complain("%s/%s: %s", Directory, Name, strerror(ENAMETOOLONG));
    return false;
}

// Frame 7 with ".ply" gives "frame0007.ply". The longest name, "frame9999-depth-view.png", takes
// 25 bytes with its zero, within the callers' 32.
void FrameName(char* Name, size_t Size, int Frame, const char* Suffix)
{
    snprintf(Name, Size, "frame%04d%s", Frame, Suffix);
}

// The scan's rows are its steps and one header line: 44:725 gives 683 x 64 = 43712 bytes, and the
// picture adds 2564096. Frames are multiplied as unsigned long long, since 9999 frames of 17 MB
// pass the range of 32 bits.
unsigned long long Estimate_bytes(const Options& Run)
{
    unsigned long long Total = 0;
    if (Run.Camera)
        Total += FrameBound_bytes * static_cast<unsigned long long>(Run.Frames);
    if (Run.Scan)
        Total += ScanRowBound_bytes * static_cast<unsigned long long>(Run.LastStep - Run.FirstStep + 2) +
                 ScanPictureBound_bytes;
    return Total;
}

// Only the settings this run uses must be there.
bool LoadSettings(const Options& Run, Talvorn* Robot, RunSettings* Settings)
{
    SiteConfig Site;
    Settings->Firmware_device[0] = '\0';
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
    // A name without a value ends the file: the settings before it are read, and
    // a needed one still empty is named; otherwise the file is refused as it is.
    TalvornSettings Read;
    const char Loaded = Site.Load(Run.ConfigFile, &Read);
    Robot->Robot_ID = Read.Robot_ID;
    bool Good = Loaded == SiteConfig::Loaded || Loaded == SiteConfig::Value_Missing;
    for (size_t i = 0; Good && i < sizeof Wanted / sizeof Wanted[0]; i++) {
        Wanted[i].Path[0] = '\0';
        Good = !Wanted[i].Needed || Site.Resolve(Wanted[i].Key, Wanted[i].Path) == SiteConfig::Loaded;
    }
    Good = Good && Loaded == SiteConfig::Loaded;
    if (!Good) {
        Complain("%s", Site.Problem());
        return false;
    }
    // The robot's serial lines, opened or not: the lock on them stands for all its devices.
    char* const Lines[] = {Settings->Firmware_device, Settings->Lidar_device};
    const char* const LineKeys[] = {Talvorn::KeyFirmwareDevice, Talvorn::KeyLidarDevice};
    for (size_t i = 0; i < sizeof Lines / sizeof Lines[0]; i++)
        if (Lines[i][0] == '\0' && Site.Resolve(LineKeys[i], Lines[i]) != SiteConfig::Loaded)
            Lines[i][0] = '\0';
    return true;
}

// Before anything is made or opened: a second program must not disturb the first.
bool LockDevices(const RunSettings& Settings, DeviceLock* Devices)
{
    for (const char* Line : {Settings.Firmware_device, Settings.Lidar_device})
        if (Line[0] != '\0' && Devices->Take(Line) != DeviceLock::Taken) {
            char Text[DeviceLock::PathSize + 128];
            Devices->Describe(Text, sizeof Text);
            Complain("%s; nothing captured", Text);
            return false;
        }
    return true;
}

// The output directory and its free space, before any device is opened.
bool MakeOutDirectory(const Options& Run, const Talvorn& Robot, const RunSettings& Settings, RunDirectory* Out)
{
    const bool Dated = Run.OutDirectory == nullptr;
    const char* Kind = Dated ? "run directory" : "output directory";
    const char Made = Dated ? Out->Make_Dated(Settings.Data_directory, Robot.Robot_ID, time(nullptr))
                            : Out->Make_Out(Run.OutDirectory);
    const char* Named = Dated ? Out->Path() : Run.OutDirectory;
    switch (Made) {
    case RunDirectory::Done: break;
    case RunDirectory::Not_Empty:
        Complain("%s %s: not empty (a capture writes only into a new or empty directory)", Kind, Named);
        return false;
    case RunDirectory::Too_Long:
        Complain("%s under %s: %s", Kind, Dated ? Settings.Data_directory : Run.OutDirectory, strerror(ENAMETOOLONG));
        return false;
    case RunDirectory::No_Free_Name:
        Complain("%s %s: it and the names up to _%d are taken", Kind, Named, RunDirectory::Max_Suffix);
        return false;
    default:
        Complain("%s %s: %s", Kind, Named, strerror(Out->Error()));
        return false;
    }
    const unsigned long long Needed = Estimate_bytes(Run);
    const char Space = Out->Check_Space(Needed);
    if (Space == RunDirectory::Done)
        return true;
    if (Space == RunDirectory::Too_Small)
        Complain("%s %s: %llu bytes free, the capture needs up to %llu bytes", Kind, Out->Path(), Out->Free_bytes(),
                 Needed);
    else
        Complain("%s %s: %s: %s", Kind, Out->Path(), Out->Failed_Call(), strerror(Out->Error()));
    Out->Remove_If_Unused();
    return false;
}

// Index of the driver's -1 end mark: the number of values it stored.
int Stored(const int* Values, int Capacity)
{
    // The caller passes one more than the steps asked for, so a list that runs on shows as a count
    // too high: for 682 steps an end mark at index 682 gives 682, and no mark up to there gives
    // 683.
    int Count = 0;
    while (Count < Capacity && Values[Count] != -1)
        Count++;
    return Count;
}

// Before each file but a unit's first: a stop signal leaves the unit being written out.
int Went_On()
{
    return Stop_Signal != 0 ? Interrupted : ExitDone;
}

int CaptureScan(const Options& Run, Talvorn* Robot, const RunSettings& Settings, const char* Directory)
{
    const int Steps = Run.LastStep - Run.FirstStep + 1;
    const time_t Taken = time(nullptr);
    errno = 0;
    const int TimeStamp = Robot->Hokuyo.GetDistanceIntensity(Run.FirstStep, Run.LastStep, ScanDistance, ScanIntensity);
    if (TimeStamp < 0 && Went_On() != ExitDone)
        return Interrupted;
    if (TimeStamp < 0) {
        char Text[256];
        Complain("range finder %s: %s", Settings.Lidar_device,
                 Describe_Code(Text, sizeof Text, "GetDistanceIntensity", TimeStamp, errno));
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
    if (!RunPath(Path, Directory, ScanFiles[0]) ||
        !Exported(Run_Exports().WriteScanCsv(Path, Run.Geometry, Run.FirstStep, ScanDistance, ScanIntensity, Steps),
                  Path))
        return ExitOutput;
    if (Went_On() != ExitDone)
        return Interrupted;
    if (!RunPath(Path, Directory, ScanFiles[1]) ||
        !Exported(Run_Exports().WriteScanPng(Path, Run.Geometry, ScanLabel{Robot->Robot_ID, Taken}, Run.FirstStep,
                                             ScanDistance, Steps),
                  Path))
        return ExitOutput;
    return ExitDone;
}

char SaveDriverOutput(DepthRig* Kinect, const char* Path, int Which)
{
    switch (Which) {
    case 0: return Kinect->SaveImage(Path);
    case 1: return Kinect->SaveDepth(Path);
    default: return Kinect->SaveCloud(Path);
    }
}

// One of the driver's files, made by the run directory and synced once written.
int SaveDriverFile(DepthRig* Kinect, RunDirectory* Out, int Frame, int Which)
{
    // Path is the name for the length test and the messages; DriverPath is what Create_File hands
    // back for the driver to write to. The file is created before the driver runs, so a name that
    // cannot be made is reported without calling the driver.
    char Name[32], Path[PATH_MAX], DriverPath[PATH_MAX];
    FrameName(Name, sizeof Name, Frame, DriverFiles[Which].Suffix);
    if (!RunPath(Path, Out->Path(), Name))
        return ExitOutput;
    if (Out->Create_File(Name, DriverPath) != RunDirectory::Done) {
        Complain("%s: cannot be created: %s (nothing written)", Path, strerror(Out->Error()));
        return ExitOutput;
    }
    errno = 0;
    const char Result = SaveDriverOutput(Kinect, DriverPath, Which);
    // Kept at once, because Keep_File and the formatting below may change errno.
    const int Error = errno;
    // Both must succeed: the driver with 1, and then Keep_File, which is skipped when the driver
    // failed. If Result is 1 past this line, the run directory failed and its call and error are
    // named; otherwise the driver's code is described.
    if (Result == 1 && Out->Keep_File() == RunDirectory::Done)
        return ExitDone;
    char Text[256];
    if (Result == 1)
        snprintf(Text, sizeof Text, "%s: %s", Out->Failed_Call(), strerror(Out->Error()));
    else
        Describe_Code(Text, sizeof Text, DriverFiles[Which].Operation, Result, Error);
    Complain("%s: %s (%s)", Path, Text, Out->Remove(Name) ? "file removed" : "file left, it could not be removed");
    return ExitOutput;
}

// Which is an index into ExportSuffixes, so cases and suffixes change together. The PLY gets just
// the first NbPointCloud points, while the PCD is built from the whole frame, as it keeps a point
// per depth pixel.
char ExportFrameFile(const DepthRig& Kinect, const char* Path, int Which)
{
    CaptureExports& Exports = Run_Exports();
    switch (Which) {
    case 0: return Exports.WritePly(Path, Kinect.PointsCloud, Kinect.ColorsCloud, Kinect.NbPointCloud);
    case 1: return Exports.WritePcd(Path, CameraFrame::Of(Kinect));
    case 2: return Exports.WriteDepthPng(Path, Kinect.pDepth, Kinect.DepthWidth, Kinect.DepthHeight);
    default: return Exports.WriteDepthView(Path, Kinect.pDepth, Kinect.DepthWidth, Kinect.DepthHeight);
    }
}

int CaptureFrame(DepthRig* Kinect, RunDirectory* Out, int Frame)
{
    char Name[32], Path[PATH_MAX];
    const char Acquired = Kinect->Acquire();
    if (Acquired != 1) {
        char Text[256];
        Complain("camera: %s", Describe_Code(Text, sizeof Text, "Acquire", Acquired, 0));
        return ExitDevice;
    }
    // Has to follow Acquire and come before the count is tested and the cloud files are written. A
    // frame without points is still written in full; the user is only warned.
    Kinect->ConvertToCloud();
    if (Kinect->NbPointCloud == 0)
        Complain("warning: frame %d has no valid point (no depth reading); its cloud files hold none", Frame);
    for (int i = 0; i < static_cast<int>(sizeof DriverFiles / sizeof DriverFiles[0]); i++) {
        if (i > 0 && Went_On() != ExitDone)
            return Interrupted;
        const int Status = SaveDriverFile(Kinect, Out, Frame, i);
        if (Status != ExitDone)
            return Status;
    }
    for (int i = 0; i < static_cast<int>(sizeof ExportSuffixes / sizeof ExportSuffixes[0]); i++) {
        if (Went_On() != ExitDone)
            return Interrupted;
        FrameName(Name, sizeof Name, Frame, ExportSuffixes[i]);
        if (!RunPath(Path, Out->Path(), Name) || !Exported(ExportFrameFile(*Kinect, Path, i), Path))
            return ExitOutput;
    }
    return ExitDone;
}

// Every file a frame may have left, for a frame cut short by a signal.
void RemoveFrame(RunDirectory* Out, int Frame)
{
    // The frame may have been stopped at any file, so all seven names are tried, and Remove's
    // result is ignored because some were never made.
    char Name[32];
    for (const auto& File : DriverFiles) {
        FrameName(Name, sizeof Name, Frame, File.Suffix);
        Out->Remove(Name);
    }
    for (const char* Suffix : ExportSuffixes) {
        FrameName(Name, sizeof Name, Frame, Suffix);
        Out->Remove(Name);
    }
}

// Returns the status, and in Complete the frames written whole.
int CaptureFrames(const Options& Run, DepthRig* Kinect, RunDirectory* Out, int* Complete)
{
    const bool Terminal = isatty(STDOUT_FILENO) == 1;
    int Status = ExitDone;
    *Complete = 0;
    for (int Frame = 1; Frame <= Run.Frames && Status == ExitDone; Frame++) {
        if (Terminal) {
            printf("\rCapturing frame %d of %d", Frame, Run.Frames);
            fflush(stdout);
        }
        // A signal seen here stops the run before the frame is acquired, and *Complete still names
        // the frame before. After a device or output failure the frame's files stay, as
        // RemoveFrame runs only for Interrupted.
        Status = Went_On() == ExitDone ? CaptureFrame(Kinect, Out, Frame) : Interrupted;
        if (Status == ExitDone)
            *Complete = Frame;
        else if (Status == Interrupted)
            RemoveFrame(Out, Frame);
    }
    if (Terminal) {
        putchar('\n');
        fflush(stdout);
    }
    return Status;
}

int OpenDevices(const Options& Run, Talvorn* Robot, const RunSettings& Settings)
{
    char Text[256];
    if (Run.Scan) {
        errno = 0;
        const char Opened = Robot->Hokuyo.Open(Settings.Lidar_device);
        if (Opened != 1) {
            if (Went_On() != ExitDone)
                return Interrupted; // the driver gave up its wait on the stop
            Complain("range finder %s: %s", Settings.Lidar_device,
                     Describe_Code(Text, sizeof Text, "Open", Opened, errno));
            return ExitDevice;
        }
    }
    if (Run.Camera) {
        const char Started = Robot->Kinect.Init(Settings.Kinect_config_file);
        if (Started != 1) {
            if (Went_On() != ExitDone)
                return Interrupted;
            Complain("camera %s: %s", Settings.Kinect_config_file, Describe_Code(Text, sizeof Text, "Init", Started, 0));
            return ExitDevice;
        }
        if (Run.Tilt && Went_On() == ExitDone) { // a stop leaves the camera where it is
            const char Tilted = Robot->Kinect.SetTiltAngle(Run.Tilt_deg);
            if (Tilted != 1) {
                if (Went_On() != ExitDone)
                    return Interrupted; // the tilt wait ends on the stop, the camera where it got to
                Complain("camera tilt motor: %s", Describe_Code(Text, sizeof Text, "SetTiltAngle", Tilted, 0));
                return ExitDevice;
            }
        }
    }
    return Went_On() == ExitDone ? ExitDone : Interrupted;
}

// What a stopped capture leaves: whole units only.
void ReportStop(bool ScanDone, int Frames, const char* Directory)
{
    // With the scan done and 3 frames this gives "the scan, frames 1 to 3"; with neither it gives
    // "nothing".
    char Complete[64];
    const char* Separator = ScanDone && Frames > 0 ? ", " : "";
    if (Frames == 0)
        snprintf(Complete, sizeof Complete, "%s", ScanDone ? "the scan" : "nothing");
    else if (Frames == 1)
        snprintf(Complete, sizeof Complete, "%s%sframe 1", ScanDone ? "the scan" : "", Separator);
    else
        snprintf(Complete, sizeof Complete, "%s%sframes 1 to %d", ScanDone ? "the scan" : "", Separator, Frames);
    Complain("stopped by %s; complete in %s: %s (the files of the unfinished part were removed)",
             strsignal(Stop_Signal), Directory, Complete);
}

int CaptureWith(const Options& Run, Talvorn* Robot, const RunSettings& Settings, RunDirectory* Out)
{
    Run_Exports().Write_In(Out->Descriptor()); // as the driver's files: never through a new name of the directory
    int Status = OpenDevices(Run, Robot, Settings);
    if (Status == ExitDevice) {
        Out->Remove_If_Unused();
        return Status;
    }
    bool ScanDone = false;
    int Frames = 0;
    if (Status == ExitDone && Run.Scan) {
        Status = CaptureScan(Run, Robot, Settings, Out->Path());
        ScanDone = Status == ExitDone;
        if (Status == Interrupted)
            for (const char* Name : ScanFiles)
                Out->Remove(Name);
    }
    if (Status == ExitDone && Run.Camera)
        Status = CaptureFrames(Run, &Robot->Kinect, Out, &Frames);
    if (Status == ExitDone)
        Status = Went_On(); // a signal after the last file still ends the program by it
    if (Status == Interrupted && !ScanDone && Frames == 0) {
        Out->Remove_If_Unused(); // rmdir: only an empty directory goes
        Complain("stopped by %s before the first file was written: nothing captured", strsignal(Stop_Signal));
        return Status;
    }
    const bool Synced = Out->Sync() == RunDirectory::Done;
    if (!Synced) {
        Complain("%s: %s: %s", Out->Path(), Out->Failed_Call(), strerror(Out->Error()));
        if (Status == ExitDone)
            Status = ExitOutput;
    }
    if (!Out->Still_There()) {
        Complain("%s: replaced during the capture: the files are in the directory made for it, not there",
                 Out->Path());
        if (Status == ExitDone)
            Status = ExitOutput;
    }
    if (Status == Interrupted)
        ReportStop(ScanDone, Frames, Out->Path());
    else if (Status == ExitDone)
        Say("Files written to %s\n", Out->Path());
    else
        Complain("capture stopped; the files written so far are in %s", Out->Path());
    return Status;
}

} // namespace

int Capture(const Options& Run)
{
    int Status = ExitConfig;
    {
        Talvorn Robot; // closes the devices as it goes, before a stop signal ends the program
        RunSettings Settings;
        RunDirectory Out;
        Catch_Stop_Signals();
        Robot.Set_StopFlag(&Stop_Signal);
        ExportFile::Refuse_Existing(true);
        if (!LoadSettings(Run, &Robot, &Settings))
            Status = ExitConfig;
        else if (!LockDevices(Settings, &Robot.Devices))
            Status = ExitInUse;
        else
            Status = MakeOutDirectory(Run, Robot, Settings, &Out) ? CaptureWith(Run, &Robot, Settings, &Out)
                                                                   : ExitOutput;
    }
    Reraise_Stop_Signal();
    return Status;
}

} // namespace CaptureTool
