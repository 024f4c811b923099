#ifndef RUNHISTORY_H
#define RUNHISTORY_H

#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <QColor>
#include <QRect>

#include "AxisTicks.h"
#include "CheckLimits.h"
#include "RunRecordFormat.h"

// What the history shows of one check-up record. Every field the record lacks,
// or holds out of its range, is unknown: never narrowed, never a made-up figure.
struct RunSummary
{
    static constexpr int Unknown = -1; // for the counts, which are never negative
    static constexpr size_t MaxFailingChecks = 3; // messages kept; the rest only counted
    // Readings outside these are not believed: a battery of the robot gives a few
    // tens of volts, an inclination is an angle.
    static constexpr double PlausibleMin_V = 0.0;
    static constexpr double PlausibleMax_V = 60.0;
    static constexpr double PlausibleMax_rad = 3.14159265358979323846;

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
    // Readings the record holds but that are not plausible, one bit each in the
    // order above: shown as unknown rather than as not measured.
    unsigned ImplausibleReadings = 0;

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

// Which runs are kept: every condition given must hold.
struct RunFilter
{
    std::vector<int> Robots;            // any robot when empty
    std::vector<std::string> Verdicts;  // any verdict when empty
    bool HasSince = false;              // runs of no known start fail a time condition
    time_t Since = 0;
    bool HasUntil = false;
    time_t Until = 0;                   // inclusive
    size_t Last = 0;                    // the latest ones only; all when 0

    bool Matches(const RunSummary& Run) const; // all but Last
};

// One robot's runs in the history.
struct RobotSummary
{
    int Robot = 0;
    bool RobotKnown = false;
    int Runs = 0;
    int Failed = 0;
    int Aborted = 0;
    const RunSummary* Last = nullptr; // the latest run
    // The latest voltages measured, NaN when no run measured one.
    double BatteryElectronics_V = std::numeric_limits<double>::quiet_NaN();
    double BatteryPower_V = std::numeric_limits<double>::quiet_NaN();
};

// One panel of the plot: where it sits, the values it spans and its round ticks.
struct PlotPanel
{
    QRect Area;
    double Min = 0;
    double Max = 1;
    double Step = 1; // between two ticks: 1, 2 or 5 times a power of ten
    int Y(double Value) const;
};

// The time axis: spaced by real time.
struct TimeAxis
{
    time_t From = 0;
    time_t To = 1;
    int Left = 0;
    int Width = 1;
    int X(time_t Time) const;
};

// Where everything of the plot goes, for drawing it and for checking it.
struct PlotLayout
{
    static constexpr size_t PanelCount = 4; // electronics, power, roll, pitch
    PlotPanel Panels[PanelCount];
    TimeAxis Time;
    std::vector<TimeTick> Ticks;
    QRect Strip; // every run's verdict
    // Too many runs for their rings and lines: small points, the verdicts on the strip only.
    bool Dense = false;
    // The robots in the order of RunHistory::Robots(), and their colours.
    std::vector<std::pair<RobotSummary, QRgb>> Robots;
    size_t IndexOf(const RunSummary& Run) const; // in Robots
    QRgb ColourOf(const RunSummary& Run) const;
};

// The check-up records found under a data root, oldest first.
class RunHistory
{
public:
    static constexpr const char* RecordName = RecordFormat::FileName;
    static constexpr int PlotWidth = 1200;
    static constexpr int PlotHeight = 900;
    // The check-up's own limits.
    static constexpr double BatteryMin_V = CheckLimits::BatteryMin_V;
    static constexpr double BatteryMax_V = CheckLimits::BatteryMax_V;
    static constexpr double RollPitchLimit_rad = CheckLimits::RollPitchLimit_rad;
    static constexpr QRgb LimitColour = 0xffd62728; // also the ring of a failed run
    static constexpr QRgb AbortedColour = 0xff303030;
    static constexpr int MarkRadius = 6;        // of the ring around a failed or aborted run

    // Reads every record under Root; one that cannot be read is named on Errors
    // and skipped, as is a directory that cannot be listed. Symbolic links are
    // followed, each directory read once. Returns false when Root itself cannot be
    // walked.
    bool Load(const char* Root, FILE* Errors);
    bool Load(const char* Root, const RunFilter& Filter, FILE* Errors);
    // What the last Load could not read (Root included), and the records it read.
    size_t SkippedCount() const { return Skipped; }
    size_t RecordCount() const { return Records; }
    enum class OutputFormat { Text, Csv, Json };
    void Print(FILE* Out) const;
    void Print(FILE* Out, OutputFormat Format) const;
    // One line per robot, known robots by number, then the runs of no known robot.
    std::vector<RobotSummary> Robots() const;
    void PrintRobots(FILE* Out, OutputFormat Format, time_t Now) const;
    // The batteries, roll and pitch over time, one colour per robot (the fleet as a
    // band past a handful of robots), the limits dashed; PNG or JPEG by the file's
    // extension. False and the reason when it cannot be written. Needs a Qt GUI
    // application object for its text.
    bool Plot(const char* File, std::string* Reason) const;
    void Layout(PlotLayout* Layout) const;
    // A robot's colour, from its number, the same in every plot; never the limits' red.
    static QRgb RobotColour(size_t Number);

    const std::vector<RunSummary>& Runs() const { return Loaded; }

    // Reading one record: false and a reason when it is not one.
    static bool ReadRecord(const std::string& Text, RunSummary* Run, std::string* Reason);
    static bool ReadRecord(const char* Data, size_t Size, RunSummary* Run, std::string* Reason);
    static bool ReadDetail(const std::string& Text, RunDetail* Run, std::string* Reason);
    // A record's time: date, time and UTC offset, e.g. 2024-05-01T10:03:07+02:00.
    static bool ParseTime(const std::string& Text, time_t* Utc);
    // A bound given by the user: a date, or a date and time (T or a space between,
    // seconds optional), local or with its UTC offset (Z or +HH:MM). A start is its
    // first second; an end (Until) the last second of the day, minute or second named.
    static bool ParseBound(const std::string& Text, bool Until, time_t* Utc);
    static std::string FormatLine(const RunSummary& Run);
    static void AppendLine(std::string* Out, const RunSummary& Run);
    static void AppendRobotLine(std::string* Out, const RobotSummary& Robot, time_t Now);
    // Error lines of a run beyond the messages kept, the lines not kept included.
    static int FailingChecksNotShown(const RunSummary& Run);
    // Text as it may be shown on a terminal: control characters, the C1 and
    // direction controls, bytes that are not UTF-8 and the backslash escaped.
    static void AppendPrintable(std::string* Out, const std::string& Text);
    // The same controls as \u escapes inside a JSON string, with its quotes and
    // backslashes; a byte that is not UTF-8 becomes U+FFFD.
    enum class Escaping { Terminal, Json };
    static void AppendEscaped(std::string* Out, const std::string& Text, Escaping Form);
    static std::string Printable(const std::string& Text);

private:
    std::vector<RunSummary> Loaded;
    size_t Skipped = 0;
    size_t Records = 0;
};

#endif
