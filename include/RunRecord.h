#ifndef RUNRECORD_H
#define RUNRECORD_H

#include <ctime>

#include "TtyLink.h"

class Talvorn;

// The run record of one check-up: its report lines, kept in a fixed table, written
// as checkup.json into the run directory at the end of the run.
// The check-up reports to the record that was started last; with none started,
// its notes go nowhere.
class RunRecord
{
public:
    static constexpr int FormatVersion = 1;
    static constexpr int MaxLines = 256;   // a healthy run has about 25; only the motion loops repeat theirs
    static constexpr int MessageSize = 128; // the checks' own message buffers
    static constexpr int TextSize = 1024;
    static const char FileName[];

    RunRecord();
    ~RunRecord();
    RunRecord(const RunRecord&) = delete;
    RunRecord& operator=(const RunRecord&) = delete;

    // Takes the start time and becomes the record the check-up reports to.
    void Start();
    // The robot number and the five settings, once the configuration was read.
    void Take_Settings(const Talvorn* Robot);
    // 1 written, 0 nothing to write (no run directory was created), or the step that
    // failed: -1 the temporary file, -2 its content, -3 renaming it into place.
    // A failure is one line on standard error.
    char Write();

    // The check-up's hooks.
    static void Note_Line(const char* Message, bool Error);
    static void Note_Acknowledgement();
    static void Note_RunDirectory(const char* Path);

    int Get_LineCount() const { return LineCount; }
    int Get_LinesNotKept() const { return LinesNotKept; }

private:
    struct Line
    {
        char Message[MessageSize];
        bool Error;
        bool Acknowledged;
        unsigned long Wait_ms;
    };

    void Add_Line(const char* Message, bool Error);
    void Acknowledge();
    char Write_File(const char* Content, unsigned long Length, const char* Path);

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

    Line Lines[MaxLines];
    int LineCount;    // lines kept in the table
    int LinesNotKept; // lines after the table was full
    int ErrorCount;   // over every line, kept or not
    int AcknowledgedCount;
    int PendingLine;
    TimeOut WaitClock; // from the last error line to its acknowledgement
};

#endif
