#include "RunRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "talvorn.h"

using json = nlohmann::ordered_json; // keys in the order written, for a reader of the file

const char RunRecord::FileName[] = "checkup.json";

namespace {

RunRecord* ActiveRecord = nullptr;

const int PathSize = RunRecord::TextSize + 32;
const int TimeTextSize = 40;
const char TemporarySuffix[] = ".XXXXXX";
const int JsonIndent = 2;
const long SecondsPerMinute = 60;
const long SecondsPerHour = 3600;

void CopyText(char* Target, size_t Size, const char* Source)
{
    snprintf(Target, Size, "%s", Source != nullptr ? Source : "");
}

// ISO 8601 local time with its UTC offset, e.g. 2012-07-05T09:03:07+02:00.
json IsoTime(time_t Time)
{
    struct tm Local;
    if (localtime_r(&Time, &Local) == nullptr)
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

// A value printed by a check, taken back from its line: Format ends in %lf and a unit.
bool ReadBack(const char* Message, const char* Format, double* Value)
{
    int End = -1;
    return sscanf(Message, Format, Value, &End) == 1 && End >= 0 && Message[End] == '\0';
}

bool WriteAll(int Fd, const char* Data, unsigned long Length)
{
    unsigned long Done = 0;
    while (Done < Length) {
        const ssize_t n = write(Fd, Data + Done, Length - Done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        Done += static_cast<unsigned long>(n);
    }
    return true;
}

struct Reading
{
    const char* Name;
    const char* Formats[2]; // within limits, out of range
};

// The texts of the battery and inclinometer checks, as they print them.
const Reading Readings[] = {
    {"battery_electronics_V", {"Batteries [electronics] %lfV%n", nullptr}},
    {"battery_power_V", {"Batteries [Power] %lfV%n", nullptr}},
    {"roll_rad", {"Roll %lf radians%n", "Roll, value out of range %lf radians%n"}},
    {"pitch_rad", {"Pitch %lf radians%n", "Pitch, value out of range %lf radians%n"}},
};

} // namespace

RunRecord::RunRecord()
    : StartTime(0), HasSettings(false), Robot_ID(0), Firmware_device{}, Lidar_device{}, Data_directory{},
      Kinect_config_file{}, Run_directory{}, Lines{}, LineCount(0), LinesNotKept(0), ErrorCount(0),
      AcknowledgedCount(0), PendingLine(NoLine)
{
}

RunRecord::~RunRecord()
{
    if (ActiveRecord == this)
        ActiveRecord = nullptr;
}

void RunRecord::Start()
{
    StartTime = time(nullptr);
    ActiveRecord = this;
}

void RunRecord::Take_Settings(const Talvorn* Robot)
{
    HasSettings = true;
    Robot_ID = Robot->Robot_ID;
    CopyText(Firmware_device, sizeof Firmware_device, Robot->Get_Firmware_device());
    CopyText(Lidar_device, sizeof Lidar_device, Robot->Get_Lidar_device());
    CopyText(Data_directory, sizeof Data_directory, Robot->Data_directory);
    CopyText(Kinect_config_file, sizeof Kinect_config_file, Robot->Get_Kinect_config_file());
}

void RunRecord::Note_Line(const char* Message, bool Error)
{
    if (ActiveRecord != nullptr)
        ActiveRecord->Add_Line(Message, Error);
}

void RunRecord::Note_Acknowledgement()
{
    if (ActiveRecord != nullptr)
        ActiveRecord->Acknowledge();
}

void RunRecord::Note_RunDirectory(const char* Path)
{
    if (ActiveRecord != nullptr)
        CopyText(ActiveRecord->Run_directory, sizeof ActiveRecord->Run_directory, Path);
}

void RunRecord::Add_Line(const char* Message, bool Error)
{
    if (Error) {
        ErrorCount++;
        WaitClock.InitTimer();
    }
    if (LineCount == MaxLines) {
        LinesNotKept++;
        PendingLine = Error ? LostLine : NoLine;
        return;
    }
    Line& Kept = Lines[LineCount];
    CopyText(Kept.Message, sizeof Kept.Message, Message);
    Kept.Error = Error;
    Kept.Acknowledged = false;
    Kept.Wait_ms = 0;
    PendingLine = Error ? LineCount : NoLine;
    LineCount++;
}

// The acknowledgement belongs to the error line just shown.
void RunRecord::Acknowledge()
{
    if (PendingLine == NoLine)
        return;
    AcknowledgedCount++;
    if (PendingLine != LostLine) {
        Lines[PendingLine].Acknowledged = true;
        Lines[PendingLine].Wait_ms = WaitClock.ElapsedTime_ms();
    }
    PendingLine = NoLine;
}

char RunRecord::Write()
{
    if (Run_directory[0] == '\0')
        return 0;

    json Record = json::object();
    Record["format"] = FormatVersion;
    Record["robot"] = HasSettings ? json(Robot_ID) : json(nullptr);
    Record["start"] = IsoTime(StartTime);
    Record["end"] = IsoTime(time(nullptr));
    if (HasSettings) {
        Record["settings"] = {{"Robot_ID", Robot_ID},
                              {"Firmware_device", Firmware_device},
                              {"Lidar_device", Lidar_device},
                              {"Data_directory", Data_directory},
                              {"Kinect_config_file", Kinect_config_file}};
    } else {
        Record["settings"] = nullptr;
    }
    Record["run_directory"] = Run_directory;

    json LinesJson = json::array();
    for (int i = 0; i < LineCount; i++) {
        json Entry = {{"message", Lines[i].Message},
                      {"status", Lines[i].Error ? "error" : "ok"},
                      {"acknowledged", Lines[i].Acknowledged}};
        if (Lines[i].Acknowledged)
            Entry["wait_ms"] = Lines[i].Wait_ms;
        LinesJson.push_back(Entry);
    }
    Record["lines"] = LinesJson;
    Record["lines_not_kept"] = LinesNotKept;

    json ReadingsJson = json::object();
    for (const Reading& R : Readings) {
        ReadingsJson[R.Name] = nullptr;
        for (int i = 0; i < LineCount && ReadingsJson[R.Name].is_null(); i++) {
            double Value;
            for (const char* Format : R.Formats)
                if (Format != nullptr && ReadBack(Lines[i].Message, Format, &Value))
                    ReadingsJson[R.Name] = Value;
        }
    }
    Record["readings"] = ReadingsJson;

    const int LinesSeen = LineCount + LinesNotKept;
    Record["summary"] = {{"lines", LinesSeen},
                         {"ok", LinesSeen - ErrorCount},
                         {"errors", ErrorCount},
                         {"acknowledged", AcknowledgedCount},
                         {"verdict", ErrorCount == 0 ? "pass" : "fail"}};

    // Settings come from a file anyone may have written: bad UTF-8 is replaced, not thrown.
    std::string Content = Record.dump(JsonIndent, ' ', false, json::error_handler_t::replace);
    Content += '\n';

    char Path[PathSize];
    const int Length = snprintf(Path, sizeof Path, "%s/%s", Run_directory, FileName);
    if (Length < 0 || Length >= PathSize) {
        fprintf(stderr, "Run record not written (%s): path too long\n", Run_directory);
        return -1;
    }
    return Write_File(Content.data(), Content.size(), Path);
}

// Whole or not at all: a temporary file beside the record, renamed into place.
char RunRecord::Write_File(const char* Content, unsigned long Length, const char* Path)
{
    char Temporary[PathSize + sizeof TemporarySuffix];
    snprintf(Temporary, sizeof Temporary, "%s%s", Path, TemporarySuffix);
    const int Fd = mkstemp(Temporary);
    if (Fd < 0) {
        fprintf(stderr, "Run record not written (%s): %s\n", Path, strerror(errno));
        return -1;
    }
    char Result = WriteAll(Fd, Content, Length) && fsync(Fd) == 0 ? 1 : -2;
    int Failure = errno;
    if (close(Fd) != 0 && Result == 1) {
        Result = -2;
        Failure = errno;
    }
    if (Result == 1 && rename(Temporary, Path) != 0) {
        Result = -3;
        Failure = errno;
    }
    if (Result != 1) {
        unlink(Temporary);
        fprintf(stderr, "Run record not written (%s): %s\n", Path, strerror(Failure));
    }
    return Result;
}
