#ifndef RUNRECORD_H
#define RUNRECORD_H

#include <sys/types.h>

#include <csignal>
#include <ctime>

#include "RunRecordFormat.h"

class Talvorn;

// The run record of one check-up: its report lines and readings, kept in fixed
// tables while the run goes on, and written once at its end as checkup.json into
// the run directory. Nothing in it allocates before Write.
class RunRecord
{
public:
    static constexpr int TextSize = 1024;
    static constexpr mode_t FileMode = 0600;

    // The values the checks measure, in the order of the record's readings.
    enum Reading { BatteryElectronics_V, BatteryPower_V, Roll_rad, Pitch_rad, ReadingCount };

    RunRecord();
    RunRecord(const RunRecord&) = delete;
    RunRecord& operator=(const RunRecord&) = delete;

    // Takes the start time.
    void Start();
    // The robot number and the five settings, once the configuration was read.
    void Take_Settings(const Talvorn* Robot);

    void Add_Line(const char* Message, bool Error);
    // The error line shown last now waits for the operator.
    void Begin_Wait();
    // A button poll of that wait the board did not answer.
    void Note_FailedPoll();
    // The acknowledgement of the error line shown last, if one waits for it.
    void Acknowledge();
    void Set_Reading(Reading Which, double Value);
    // The directory the check-up made for this run.
    void Set_RunDirectory(const char* Path);
    // The start-up step that failed: its error line and Talvorn::Init's result.
    void Set_StartupFailure(const char* Step, char Code);
    // The signal that ended the run; Name is kept, not copied.
    void Set_Signal(const char* Name);
    // The first stop signal received, as the program's handler notes it: one
    // that comes before the record is durable is named in it.
    void Set_StopFlag(const volatile sig_atomic_t* Flag);

    // Once the configuration was read: makes the run directory if the check-up
    // made none, writes the record and makes both durable. 1 written, 0 nothing to
    // write (no configuration), or the step that failed, with one line on standard
    // error: -1 the run directory, -2 the record file, -3 the data root's sync.
    char Write();

    int Get_LineCount() const { return LineCount; }
    int Get_LinesNotKept() const { return LinesNotKept; }
    const char* Get_RunDirectory() const { return Run_directory; }

private:
    struct Line
    {
        char Message[RecordFormat::MessageSize];
        bool Error;
        bool Acknowledged;
        bool Waited;
        unsigned long Wait_ms;
        int FailedPolls;
    };

    struct Value
    {
        bool Measured;
        double Number;
    };

    char Make_RunDirectory();
    const char* SignalName() const;
    char Write_Durably(const char* SignalText);

    static constexpr int NoLine = -1;   // no error line waits for its acknowledgement
    static constexpr int LostLine = -2; // the waiting error line came after the table was full

    time_t StartTime;
    bool HasSettings;
    int Robot_ID;
    char Firmware_device[TextSize];
    char Lidar_device[TextSize];
    char Data_directory[TextSize];
    char Kinect_config_file[TextSize];
    char Run_directory[TextSize];
    bool MadeRunDirectory; // by the record itself, durable from its creation

    bool StartupFailed;
    char StartupStep[RecordFormat::MessageSize];
    int StartupCode;
    const char* Signal;
    const volatile sig_atomic_t* StopFlag;

    Line Lines[RecordFormat::MaxLines];
    int LineCount;    // lines kept in the table
    int LinesNotKept; // lines after the table was full
    int ErrorCount;   // over every line, kept or not
    int AcknowledgedCount;
    int FailedPollCount; // over every wait
    int PendingLine;
    timespec WaitStart; // monotonic: from the last error line to its acknowledgement

    Value Readings[ReadingCount];
};

#endif
