#ifndef FLEETMODEL_H
#define FLEETMODEL_H

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "RunReadings.h"
#include "RunFilter.h"
#include "RunSummary.h"

// A robot's state, decided once for every view. The order is the order of
// attention: a robot in an earlier state is listed before one in a later state.
enum class RobotState { Failed, Silent, NeverSeen, UnknownVerdict, Aborted, Watch, Passed };

// How each state is shown: its word, its mark and its colour (never green but for
// passed), and where a monitoring check puts it.
struct StateLook
{
    RobotState State;
    const char* Word;   // "silent"
    const char* Key;    // in CSV, JSON and metrics: "never_seen"
    const char* Mark;   // one character
    unsigned Colour;    // 0xRRGGBB
    int CheckStatus;    // 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN
    bool Attention;     // listed with the robots that need attention
};

// The settings of the rules.
struct FleetRules
{
    static constexpr long long DefaultSilentAfter_s = 7 * 86400LL;
    static constexpr double DefaultBatteryMargin_V = 0.5;
    static constexpr double DefaultTiltMargin_rad = 0.006;
    static constexpr long long DefaultHorizon_s = 7 * 86400LL;
    static constexpr size_t TrendRuns = 10;   // the latest runs that measured the reading
    static constexpr size_t MinTrendRuns = 3; // fewer make no trend
    static constexpr long long MinTrendSpan_s = 3600; // runs closer in time than this make no trend
    // A steady reading's scatter is no trend: the slope must be this many times its
    // standard error (with 10 runs, about 99.8 % sure it is not scatter; with 3, a
    // near straight line is needed).
    static constexpr double MinTrendSignificance = 4.0;

    long long SilentAfter_s = DefaultSilentAfter_s;
    double BatteryMargin_V = DefaultBatteryMargin_V;
    double TiltMargin_rad = DefaultTiltMargin_rad;
    long long Horizon_s = DefaultHorizon_s;

    double MarginOf(size_t Reading) const;
};

// Why a robot is on watch: one reading near its limit or heading for it.
struct WatchReason
{
    size_t Reading = 0;  // RunReadings::Id
    double Value = 0;    // the latest run's
    double Limit = 0;    // the limit it is near or heading for
    bool Near = false;   // within the margin of that limit
    bool HasTrend = false;
    double Trend_per_s = 0;  // least-squares slope over the recent runs
    bool HasCrossing = false;
    time_t Crossing = 0;     // when the trend reaches the limit
    std::string Text;        // "power battery 20.13 V, falling 0.1 V per day: limit in about 1 day"
};

// A reading as every view gives it: the latest run's value, or where that run did
// not measure it, the last one measured and when.
struct ReadingStatus
{
    bool InLatest = false;    // the latest run measured it: Value is the latest run's
    bool Implausible = false; // the latest run's record held a value not believed
    double Value;             // the latest run's, or the last measured; NaN when none
    const RunSummary* From = nullptr; // the run Value comes from; null when none measured it
    // The least-squares trend over the latest runs that measured it, and when it
    // reaches the limit it heads for, whatever the horizon (the watch rule's own).
    bool HasTrend = false;
    double Trend_per_s = 0;
    bool HasCrossing = false;
    time_t Crossing = 0;
    ReadingStatus();
};

// One robot of the fleet.
struct RobotStatus
{
    bool Known = false; // false: the runs whose record names no robot
    int Robot = 0;
    bool Expected = false;
    RobotState State = RobotState::NeverSeen;
    bool Silent = false; // also set when another state came first
    long long Age_s = 0; // of the latest run, when its start is known
    const RunSummary* Latest = nullptr;       // over every record read, not the window
    const RunSummary* LatestPassed = nullptr; // the same, of the runs that passed
    size_t Runs = 0;                          // every run read
    std::vector<size_t> Window;               // its runs in the window, oldest first
    size_t WindowFailed = 0;
    size_t WindowAborted = 0;
    ReadingStatus Values[RunReadings::Count]; // by RunReadings::Id
    std::vector<WatchReason> Watch;
};

// A record or directory that could not be read, and why.
struct UnreadRecord
{
    std::string Path;
    std::string Reason;
    bool RobotKnown = false; // from its run directory's name, when it is one
    int Robot = 0;
};

// The robots a fleet expects: numbers and ranges, "1-40,45", from the command line
// or a file (one list a line, # to the end of a line is a comment).
class ExpectedRobots
{
public:
    static constexpr size_t MaxRobots = 100000;
    bool Add(const std::string& List, std::string* Problem);
    bool AddFile(const char* File, std::string* Problem);
    const std::vector<int>& Robots() const { return Numbers; } // sorted, each once
    void Finish();

private:
    std::vector<int> Numbers;
};

// The fleet as every view shows it: each robot's latest run and state, the runs of
// the window, what was not read, the rules and the time they were applied at.
class FleetModel
{
public:
    struct Source
    {
        const std::vector<RunSummary>* Runs;        // every record read, oldest first
        const std::vector<UnreadRecord>* Unread;
        const std::vector<int>* Expected;           // sorted; may be empty
        RunFilter Window;                           // its Robots narrow the fleet
        FleetRules Rules;
        time_t Now;
    };
    explicit FleetModel(const Source& From);

    static const StateLook& Look(RobotState State);
    static constexpr size_t StateCount = 7;
    static const StateLook Looks[StateCount]; // in the order of RobotState

    // Known robots by number, then the runs of no known robot.
    const std::vector<RobotStatus>& Robots() const { return Fleet; }
    // Indices of the robots in the order of attention (state, then number).
    std::vector<size_t> ByAttention() const;
    const RobotStatus* Find(bool Known, int Robot) const;
    // Every run read, and those of the window (indices into Runs, oldest first).
    const std::vector<RunSummary>& Runs() const { return *All; }
    const std::vector<size_t>& Window() const { return Selected; }
    const std::vector<UnreadRecord>& Unread() const { return *NotRead; }
    const FleetRules& Rules() const { return Settings; }
    time_t Now() const { return When; }
    size_t CountIn(RobotState State) const;
    // What was not read and may be a record of a robot shown: all of it, but for
    // records whose run directory names a robot left out by Window.Robots.
    size_t UnreadCount() const;

    // The one rule for a robot's latest run: the latest known start wins, and a run
    // without one only over runs without one; then the later path. True when A is
    // later than B.
    static bool Later(const RunSummary& A, const RunSummary& B);
    // Oldest first: the order of Runs.
    static bool Earlier(const RunSummary& A, const RunSummary& B) { return Later(B, A); }

    // For a person: "2h ago", "3 days ago".
    static std::string AgeText(long long Age_s);
    // The state's word with its reasons, "failed: Servomotor ×2", "watch: power battery
    // ...", "silent, latest run 30 days ago": with text as recorded, to escape for the view.
    std::string StateText(const RobotStatus& Robot) const;
    // "robot 7", or "robot ?" for runs of no known robot.
    static std::string Name(const RobotStatus& Robot);

private:
    void Group(const Source& From);
    void Judge(RobotStatus* Robot) const;
    void FindReadings(RobotStatus* Robot, const std::vector<size_t>& Runs) const;
    void FindTrend(ReadingStatus* Reading, const std::vector<size_t>& Runs, size_t Which) const;
    void FindWatch(RobotStatus* Robot, const std::vector<size_t>& Runs) const;

    const std::vector<RunSummary>* All;
    const std::vector<UnreadRecord>* NotRead;
    RunFilter Filter;
    FleetRules Settings;
    time_t When;
    std::vector<size_t> Selected;
    std::vector<RobotStatus> Fleet;
};

#endif
