#ifndef HTMLREPORT_H
#define HTMLREPORT_H

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "FleetModel.h"
#include "RunRecordReader.h"
#include "RunSummary.h"

// Reads one run's detail for its page: false and a reason when it cannot.
typedef bool (*DetailReader)(const RunSummary& Run, RunDetail* Detail, std::string* Reason, void* Context);

class ReportDirectory;

// The fleet's runs as static pages that need no network and no server:
//   index.html            the robots that need attention, then the others as a grid, the newest runs
//   runs.html, runs-N     the runs that did not pass, newest first, RunsPerPage a page
//   robot-ID.html         the robot's card, trend charts, pictures, its newest runs; robot-ID-N.html older ones
//   runs/robot-ID/X.html  a run that did not pass: lines, readings, settings, the pictures taken after it
class HtmlReport
{
public:
    static constexpr size_t RunsPerPage = 500;
    static constexpr size_t IndexRuns = 100;
    static constexpr size_t ChartRuns = 1000; // the newest runs of a robot its charts show

    // The fleet as its model has it: its robots' states, the runs of its window; Roots
    // are where the records and the captures lie.
    HtmlReport(const FleetModel& Fleet, const std::vector<std::string>& Roots);

    // Writes the pages into Directory: made if missing (its parent must exist), or
    // empty, or one written by an earlier report, whose pages no longer written are
    // removed. Returns false, said on Errors, when it cannot be written (one line)
    // or a run's detail cannot be read (its page then says why). Read is called
    // from several threads at once (the history's worker pool).
    bool Write(const std::string& Directory, DetailReader Read, void* Context, FILE* Errors);

    // The record file a summary was read from, read again in full.
    static bool ReadFromRecord(const RunSummary& Run, RunDetail* Detail, std::string* Reason, void* Context);

    // Text for an HTML text or quoted attribute context.
    static std::string Escape(const std::string& Text);

private:
    struct Robot
    {
        const RobotStatus* Status = nullptr;
        bool Known = false;
        int Number = 0;
        size_t Latest = NoRun;    // over every record read, not only the window
        std::vector<size_t> Runs; // of the window, oldest first
        std::vector<size_t> NewestFirst;
    };
    static constexpr size_t NoRun = static_cast<size_t>(-1);
    static constexpr size_t AllCaptures = static_cast<size_t>(-1);
    struct Capture
    {
        std::string Directory; // as found under the data root
        bool Known = false;
        int Robot = 0;
        time_t Local = 0; // its name's local time, as seconds of a UTC clock
        int Run = 1;      // of that second: 1, or the n of _capture_n
    };

    const FleetModel& Fleet;
    const std::vector<RunSummary>& Runs;
    std::vector<std::string> Roots;
    time_t Now;
    std::vector<Robot> Robots; // in the order of attention
    std::vector<size_t> Newest; // every run, newest first
    std::vector<Capture> Captures;
    std::vector<std::string> Pages; // per run, its page under the report; empty when it has none

    static bool HasPage(const RunSummary& Run);
    void Group();
    void FindCaptures();
    void NamePages();
    std::vector<size_t> Charted(const Robot& R) const;
    std::string RunLink(size_t Run, const std::string& Base, const std::string& Text) const;
    std::string Card(const Robot& R, const std::string& Base) const;
    std::string Since(const Robot& R) const;
    std::string AttentionRow(const Robot& R) const;
    std::string Tile(const Robot& R) const;
    std::string Row(size_t Run, const std::string& Base) const;
    std::string RunsTable(const std::vector<size_t>& Rows, size_t First, size_t Count, const std::string& Base) const;
    std::string Charts(const Robot& R) const;
    std::string Thumbnails(const Capture& C, const std::string& PageDirectory) const;
    std::vector<const Capture*> CapturesAfter(const Robot& R, size_t Position) const;
    std::string RunPage(const Robot& R, size_t Position, const RunDetail* Detail, const std::string& Reason,
                        const std::string& PageDirectory) const;
    std::string IndexBody(size_t NotPassed) const;
    std::string UnreadPage() const;
    std::string RecordName(const std::string& Path) const;
    bool WriteRobot(const Robot& R, ReportDirectory* Out, DetailReader Read, void* Context,
                    std::string* Notices) const;
};

#endif
