#include "RunRecord.h"

#include <time.h>

#include <cerrno>
#include <climits>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "DurableFile.h"
#include "RunDirectoryName.h"
#include "talvorn.h"

using json = nlohmann::ordered_json; // keys in the order written, for a reader of the file
namespace Format = RecordFormat;

namespace {

// The extra 1 is for the slash between directory and file name.
const int PathSize = RunRecord::TextSize + sizeof Format::FileName + 1;
const int TimeTextSize = 40;
const int JsonIndent = 2;
const long SecondsPerMinute = 60;
const long SecondsPerHour = 3600;
const long MillisecondsPerSecond = 1000;
const long NanosecondsPerMillisecond = 1000000;

// The record's keys of the readings, in the order of RunRecord::Reading.
const char* const ReadingKeys[RunRecord::ReadingCount] = {Format::KeyBatteryElectronics, Format::KeyBatteryPower,
                                                          Format::KeyRoll, Format::KeyPitch};

// A null source gives an empty text; a long one is cut to Size - 1 characters and still
// terminated.
void CopyText(char* Target, size_t Size, const char* Source)
{
    snprintf(Target, Size, "%s", Source != nullptr ? Source : "");
}

// A wait the monotonic clock could not measure: written as null, never as a figure.
const unsigned long UnknownWait_ms = ULONG_MAX;
const timespec ClockUnread = {-1, -1};

timespec MonotonicNow()
{
    timespec Now;
    return clock_gettime(CLOCK_MONOTONIC, &Now) == 0 ? Now : ClockUnread;
}

bool ClockRead(const timespec& Time)
{
    return Time.tv_nsec >= 0;
}

unsigned long ElapsedSince_ms(const timespec& Start)
{
    const timespec Now = MonotonicNow();
    if (!ClockRead(Start) || !ClockRead(Now))
        return UnknownWait_ms;
    const long long Elapsed_ms = (static_cast<long long>(Now.tv_sec) - Start.tv_sec) * MillisecondsPerSecond +
                                 (Now.tv_nsec - Start.tv_nsec) / NanosecondsPerMillisecond;
    return Elapsed_ms > 0 ? static_cast<unsigned long>(Elapsed_ms) : 0;
}

// True when Number is exactly a (normal) float's value, tested on its digits
// so that the excess precision of an i386 FPU cannot blur it.
bool IsFloatValue(double Number)
{
    int Exponent = 0;
    const double Scaled = std::ldexp(std::frexp(Number, &Exponent), FLT_MANT_DIG);
    return std::isfinite(Number) && Scaled == std::trunc(Scaled) &&
           (Number == 0 || (Exponent >= FLT_MIN_EXP && Exponent <= FLT_MAX_EXP));
}

// The board's readings are floats: one widened to a double is written as the
// float's shortest text (0.2, not 0.20000000298023224), which reads back to the
// same float; any other number keeps its own shortest text.
double ShortestReading(double Number)
{
    if (!IsFloatValue(Number))
        return Number;
    char Text[32];
    const std::to_chars_result Written = std::to_chars(Text, Text + sizeof Text, static_cast<float>(Number));
    double Shortest = Number;
    if (Written.ec == std::errc())
        std::from_chars(Text, Written.ptr, Shortest);
    return Shortest;
}

// ISO 8601 local time with its UTC offset, e.g. 2012-07-05T09:03:07+02:00.
// time() gives -1 when it cannot tell the time: no date is made up from it.
json IsoTime(time_t Time)
{
    struct tm Local;
    if (Time == static_cast<time_t>(-1) || localtime_r(&Time, &Local) == nullptr)
        return nullptr;
    char Text[TimeTextSize];
    if (strftime(Text, sizeof Text, "%Y-%m-%dT%H:%M:%S", &Local) == 0)
        return nullptr;
    const long Offset = Local.tm_gmtoff;
    const long Magnitude = Offset < 0 ? -Offset : Offset;
    char Zone[TimeTextSize];
    snprintf(Zone, sizeof Zone, "%c%02ld:%02ld", Offset < 0 ? '-' : '+', Magnitude / SecondsPerHour,
             Magnitude % SecondsPerHour / SecondsPerMinute);
    return std::string(Text) + Zone;
}

const char* Verdict(bool Aborted, bool Failed)
{
    // An abort outranks a failure: a run stopped by a signal is reported as aborted even if it had
    // errors.
    if (Aborted)
        return Format::VerdictAborted;
    return Failed ? Format::VerdictFail : Format::VerdictPass;
}

// Hands Result back so that a caller can report and return in one statement.
char Complain(const char* Path, int Failure, char Result)
{
    fprintf(stderr, "Run record not written (%s): %s\n", Path, strerror(Failure));
    return Result;
}

} // namespace

RunRecord::RunRecord()
    : StartTime(0), HasSettings(false), Robot_ID(0), Firmware_device{}, Lidar_device{}, Data_directory{},
      Kinect_config_file{}, Run_directory{}, MadeRunDirectory(false), StartupFailed(false), StartupStep{},
      StartupCode(0), Signal(nullptr), StopFlag(nullptr), Lines{}, LineCount(0), LinesNotKept(0), ErrorCount(0),
      AcknowledgedCount(0), FailedPollCount(0), PendingLine(NoLine), WaitStart{}, Readings{}
{
}

void RunRecord::Start()
{
    StartTime = time(nullptr);
}

// Copies the texts, so the record does not depend on Robot afterwards. Robot must not be null.
void RunRecord::Take_Settings(const Talvorn* Robot)
{
    HasSettings = true;
    Robot_ID = Robot->Robot_ID;
    CopyText(Firmware_device, sizeof Firmware_device, Robot->Get_Firmware_device());
    CopyText(Lidar_device, sizeof Lidar_device, Robot->Get_Lidar_device());
    CopyText(Data_directory, sizeof Data_directory, Robot->Data_directory);
    CopyText(Kinect_config_file, sizeof Kinect_config_file, Robot->Get_Kinect_config_file());
}

// A path set here makes Write use that directory; while it is empty, Write makes one itself.
void RunRecord::Set_RunDirectory(const char* Path)
{
    CopyText(Run_directory, sizeof Run_directory, Path);
}

// The last call for a reading wins. Which is used as an index and must be below ReadingCount.
void RunRecord::Set_Reading(Reading Which, double Number)
{
    Readings[Which] = {true, Number};
}

void RunRecord::Set_StartupFailure(const char* Step, char Code)
{
    StartupFailed = true;
    CopyText(StartupStep, sizeof StartupStep, Step);
    StartupCode = Code;
}

void RunRecord::Set_Signal(const char* Name)
{
    // Only the pointer is kept, so the text must live until Write has run. A non-null name also
    // makes the verdict an abort.
    Signal = Name;
}

void RunRecord::Set_StopFlag(const volatile sig_atomic_t* Flag)
{
    StopFlag = Flag;
}

const char* RunRecord::SignalName() const
{
    if (Signal != nullptr || StopFlag == nullptr)
        return Signal;
    const int Number = *StopFlag;
    for (const Format::StopSignal& S : Format::StopSignals)
        if (S.Number == Number)
            return S.Name;
    return nullptr;
}

void RunRecord::Add_Line(const char* Message, bool Error)
{
    if (Error) {
        ErrorCount++;
        WaitStart = MonotonicNow();
    }
    if (LineCount == Format::MaxLines) {
        LinesNotKept++;
        PendingLine = Error ? LostLine : NoLine;
        return;
    }
    Line& Kept = Lines[LineCount];
    CopyText(Kept.Message, sizeof Kept.Message, Message);
    Kept.Error = Error;
    Kept.Acknowledged = false;
    Kept.Waited = false;
    Kept.Wait_ms = 0;
    Kept.FailedPolls = 0;
    PendingLine = Error ? LineCount : NoLine;
    LineCount++;
}

void RunRecord::Begin_Wait()
{
    if (PendingLine >= 0)
        Lines[PendingLine].Waited = true;
}

void RunRecord::Note_FailedPoll()
{
    FailedPollCount++;
    if (PendingLine >= 0)
        Lines[PendingLine].FailedPolls++;
}

void RunRecord::Acknowledge()
{
    // Also makes a second call for the same error do nothing, so it is counted once.
    if (PendingLine == NoLine)
        return;
    AcknowledgedCount++;
    if (PendingLine != LostLine) {
        Lines[PendingLine].Acknowledged = true;
        Lines[PendingLine].Wait_ms = ElapsedSince_ms(WaitStart);
    }
    PendingLine = NoLine;
}

// Named as the data-directory check names it, at the time it is made. Another run
// of the same second (two failed start-ups in a row) gets Name_2 and so on: its
// record is never lost, nor written into the other run's directory.
char RunRecord::Make_RunDirectory()
{
    const time_t Now = time(nullptr);
    struct tm Local;
    if (Now == static_cast<time_t>(-1) || localtime_r(&Now, &Local) == nullptr)
        return Complain(Data_directory, EOVERFLOW, -1);
    char Name[TextSize];
    const int Length = RunDirectoryName::Format(Name, sizeof Name, Data_directory, Robot_ID, &Local);
    if (Length < 0 || Length >= TextSize)
        return Complain(Data_directory, ENAMETOOLONG, -1);
    char Path[TextSize];
    int Failure = EEXIST;
    for (int Run = 1; Run <= RunDirectoryName::MaxSameSecond && Failure == EEXIST; Run++) {
        const int Written = RunDirectoryName::FormatRun(Path, sizeof Path, Name, Run);
        if (Written < 0 || Written >= TextSize)
            return Complain(Name, ENAMETOOLONG, -1);
        Failure = DurableFile::Make_Directory(Path, RunDirectoryName::Mode);
    }
    if (Failure != 0)
        return Complain(Name, Failure, -1);
    CopyText(Run_directory, sizeof Run_directory, Path);
    MadeRunDirectory = true;
    return 1;
}

// A stop signal that comes while the record is written is named in it: the
// record is written again, once, as the first signal is the only one noted.
char RunRecord::Write()
{
    if (!HasSettings)
        return 0;
    if (Data_directory[0] == '\0')
        return Complain(Format::KeyDataDirectory, ENOENT, -1);
    if (Run_directory[0] == '\0' && Make_RunDirectory() != 1)
        return -1;
    const char* Written = SignalName();
    char Result = Write_Durably(Written);
    while (Result == 1 && SignalName() != Written) {
        Written = SignalName();
        Result = Write_Durably(Written);
    }
    return Result;
}

char RunRecord::Write_Durably(const char* SignalText)
{
    json Record = json::object();
    Record[Format::KeyFormat] = Format::Version;
    Record[Format::KeySoftwareVersion] = ROBOT_CHECKUP_VERSION;
    Record[Format::KeyRobot] = Robot_ID;
    Record[Format::KeyStart] = IsoTime(StartTime);
    Record[Format::KeyEnd] = IsoTime(time(nullptr));
    Record[Format::KeySettings] = {{Format::KeyRobotId, Robot_ID},
                                   {Format::KeyFirmwareDevice, Firmware_device},
                                   {Format::KeyLidarDevice, Lidar_device},
                                   {Format::KeyDataDirectory, Data_directory},
                                   {Format::KeyKinectConfigFile, Kinect_config_file}};
    Record[Format::KeyRunDirectory] = Run_directory;
    if (StartupFailed)
        Record[Format::KeyStartup] = {{Format::KeyStep, StartupStep}, {Format::KeyCode, StartupCode}};
    else
        Record[Format::KeyStartup] = nullptr;
    Record[Format::KeySignal] = SignalText != nullptr ? json(SignalText) : json(nullptr);
    Record[Format::KeyBoardLinkLost] = FailedPollCount > 0;

    json LinesJson = json::array();
    for (int i = 0; i < LineCount; i++) {
        json Entry = {{Format::KeyMessage, Lines[i].Message},
                      {Format::KeyStatus, Lines[i].Error ? Format::StatusError : Format::StatusOk},
                      {Format::KeyAcknowledged, Lines[i].Acknowledged}};
        if (Lines[i].Acknowledged)
            Entry[Format::KeyWait] =
                Lines[i].Wait_ms == UnknownWait_ms ? json(nullptr) : json(Lines[i].Wait_ms);
        if (Lines[i].Waited)
            Entry[Format::KeyFailedPolls] = Lines[i].FailedPolls;
        LinesJson.push_back(Entry);
    }
    Record[Format::KeyLines] = LinesJson;
    Record[Format::KeyLinesNotKept] = LinesNotKept;

    json ReadingsJson = json::object();
    for (int i = 0; i < ReadingCount; i++) {
        const Value& V = Readings[i];
        if (!V.Measured)
            ReadingsJson[ReadingKeys[i]] = nullptr;
        else if (std::isnan(V.Number))
            ReadingsJson[ReadingKeys[i]] = Format::NotANumber;
        else
            ReadingsJson[ReadingKeys[i]] = ShortestReading(V.Number);
    }
    Record[Format::KeyReadings] = ReadingsJson;

    const int LinesSeen = LineCount + LinesNotKept;
    Record[Format::KeySummary] = {{Format::KeySummaryLines, LinesSeen},
                                  {Format::KeySummaryOk, LinesSeen - ErrorCount},
                                  {Format::KeySummaryErrors, ErrorCount},
                                  {Format::KeySummaryAcknowledged, AcknowledgedCount},
                                  {Format::KeyFailedPolls, FailedPollCount},
                                  {Format::KeyVerdict, Verdict(SignalText != nullptr, ErrorCount > 0 || StartupFailed)}};

    // Settings come from a file anyone may have written: bad UTF-8 is replaced, not thrown.
    std::string Content = Record.dump(JsonIndent, ' ', false, json::error_handler_t::replace);
    Content += '\n';

    char Path[PathSize];
    snprintf(Path, sizeof Path, "%s/%s", Run_directory, Format::FileName);
    const int Failure = DurableFile::Write(Path, Content.data(), Content.size(), FileMode);
    if (Failure != 0)
        return Complain(Path, Failure, -2);
    // The run directory's own name lasts once its parent is synced; a directory the
    // record made was synced there when it was made.
    if (!MadeRunDirectory) {
        const int Synced = DurableFile::Sync_Parent(Run_directory);
        if (Synced != 0)
            return Complain(Run_directory, Synced, -3);
    }
    return 1;
}
