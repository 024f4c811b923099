#ifndef RUNSUMMARY_H
#define RUNSUMMARY_H

#include <cstddef>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

// One distinct error message of a run, the check it belongs to and how many error
// lines carried it.
struct FailingMessage
{
    std::string Message;
    const char* Check = nullptr; // a name of CheckNames::Table, or CheckNames::Other
    int Count = 0;
};

// What the history shows of one check-up record. Every field the record lacks,
// or holds out of its range, is unknown: never narrowed, never a made-up figure.
struct RunSummary
{
    static constexpr int Unknown = -1; // for the counts, which are never negative
    // Distinct error messages kept per record, so that memory does not grow with the
    // lines of a record; the error lines of further messages are only counted.
    static constexpr size_t MaxFailingMessages = 8;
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
    // The error lines read, grouped by check and then by message, each group in the
    // order its first line came.
    std::vector<FailingMessage> Failing;
    int FailingLines = 0; // every error line read, its message kept or not
    std::string StartupStep; // the failed start-up step, if any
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

#endif
