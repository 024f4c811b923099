#ifndef RUNHISTORY_H
#define RUNHISTORY_H

#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <QColor>
#include <QRect>

// What the history shows of one check-up record. Every field the record lacks,
// or holds out of its range, is unknown: never narrowed, never a made-up figure.
struct RunSummary
{
    static constexpr int Unknown = -1; // for the counts, which are never negative
    static constexpr size_t MaxFailingChecks = 3; // messages kept; the rest only counted

    std::string Path;         // the record file
    std::string RunDirectory; // as recorded
    int Format = 0;
    std::string SoftwareVersion; // empty before format 2
    std::string Start;           // as recorded: local time with its UTC offset
    time_t StartUtc = 0;
    bool StartKnown = false;
    int Robot = 0;
    bool RobotKnown = false;
    std::string Verdict; // pass, fail or aborted; anything else is shown as read, escaped
    int Errors = Unknown;
    int Lines = Unknown;
    int Acknowledged = Unknown;
    std::vector<std::string> FailingChecks; // the first error lines' messages
    int FailingCheckCount = 0;               // all of them, kept or not
    std::string StartupStep;                 // the failed start-up step, if any
    int StartupCode = 0;
    std::string Signal; // the signal that ended an aborted run
    // NaN where the run printed no such value or the record holds none that is plausible.
    double BatteryElectronics_V;
    double BatteryPower_V;
    double Roll_rad;
    double Pitch_rad;

    RunSummary();
};

// One report line of a record, for the page of a run.
struct RunLine
{
    std::string Message;
    bool Error = false;
    bool Acknowledged = false;
    long long Wait_ms = RunSummary::Unknown;
};

// Everything a run's own page shows. Read again for that page only, so that the
// history's memory does not grow with the lines of the records.
struct RunDetail
{
    RunSummary Summary;
    std::string End;
    std::vector<RunLine> Lines;
    int LinesNotKept = RunSummary::Unknown;
    std::vector<std::pair<std::string, std::string>> Settings; // name, value as recorded
};

// One panel of the plot: where it sits and the values it spans.
struct PlotPanel
{
    QRect Area;
    double Min = 0;
    double Max = 1;
    int Y(double Value) const;
};

// The check-up records found under a data root, oldest first.
class RunHistory
{
public:
    static const char RecordName[];
    static constexpr int PlotWidth = 1000;
    static constexpr int PlotHeight = 720;
    // The check-up's own limits.
    static constexpr double BatteryMin_V = 20.0;
    static constexpr double BatteryMax_V = 25.0;
    static constexpr double RollPitchLimit_rad = 0.056;
    static constexpr QRgb LimitColour = 0xffd62728;
    static constexpr QRgb ElectronicsColour = 0xff1f77b4;
    static constexpr QRgb PowerColour = 0xffff7f0e;
    static constexpr QRgb RollColour = 0xff2ca02c;
    static constexpr QRgb PitchColour = 0xff9467bd;

    // Reads every record under Root; one that cannot be read is named on Errors
    // and skipped. Returns false when Root itself cannot be walked.
    bool Load(const char* Root, FILE* Errors);
    void Print(FILE* Out) const;
    // Needs a Qt GUI application object for its text.
    bool Plot(const char* File) const;
    void Layout(PlotPanel* Batteries, PlotPanel* Inclination) const;
    int X(const PlotPanel& Panel, size_t Run) const;

    const std::vector<RunSummary>& Runs() const { return Loaded; }

    // Reading one record: false and a reason when it is not one.
    static bool ReadRecord(const std::string& Text, RunSummary* Run, std::string* Reason);
    static bool ReadDetail(const std::string& Text, RunDetail* Run, std::string* Reason);
    static bool ParseTime(const std::string& Text, time_t* Utc);
    static std::string FormatLine(const RunSummary& Run);

private:
    std::vector<RunSummary> Loaded;
};

#endif
