#include "FleetMetrics.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

#include "CheckLimits.h"
#include "CheckNames.h"
#include "DurableFile.h"
#include "RunRecordFormat.h"

namespace {

// One sample's value: the shortest text that reads back as the same double.
std::string Number(double Value)
{
    char Text[32];
    const auto End = std::to_chars(Text, Text + sizeof Text, Value).ptr;
    return std::string(Text, End);
}

std::string RobotLabel(const RunSummary& Run)
{
    return "robot=\"" + FleetMetrics::LabelValue(std::to_string(Run.Robot)) + "\"";
}

// A family is written only with samples: HELP and TYPE, then every sample together.
void Family(std::string* Out, const char* Name, const char* Help, const std::string& Samples)
{
    if (Samples.empty())
        return;
    const std::string Full = std::string(FleetMetrics::Prefix) + Name;
    *Out += "# HELP " + Full + " " + Help + "\n# TYPE " + Full + " gauge\n" + Samples;
}

void Sample(std::string* Samples, const char* Name, const std::string& Labels, double Value)
{
    *Samples += std::string(FleetMetrics::Prefix) + Name + (Labels.empty() ? "" : "{" + Labels + "}") + " " +
                Number(Value) + "\n";
}

// The check-up's own limits beside each robot's readings, so that a rule compares
// a reading with the limit the check-up applied rather than a copy of it.
const struct
{
    const char* Battery;
    const char* Bound;
    double Volts;
} BatteryLimits[] = {
    {"electronics", "lower", CheckLimits::BatteryMin_V},
    {"electronics", "upper", CheckLimits::BatteryMax_V},
    {"power", "lower", CheckLimits::BatteryMin_V},
    {"power", "upper", CheckLimits::BatteryMax_V},
};

// The failing lines of a run by check name: only names of the fixed set, never a message.
std::map<std::string, int> FailingByCheck(const RunSummary& Run)
{
    std::map<std::string, int> Count;
    for (const std::string& Message : Run.FailingChecks)
        Count[CheckNames::Of(Message.c_str())]++;
    if (Run.FailingChecks.empty() && !Run.StartupStep.empty())
        Count[CheckNames::Of(Run.StartupStep.c_str())]++;
    return Count;
}

// The latest run of each robot that passed.
std::vector<size_t> LatestPassed(const std::vector<RunSummary>& Runs)
{
    std::vector<RunSummary> Passed;
    std::vector<size_t> Index;
    for (size_t i = 0; i < Runs.size(); i++) {
        if (Runs[i].Verdict == RecordFormat::VerdictPass) {
            Passed.push_back(Runs[i]);
            Index.push_back(i);
        }
    }
    std::vector<size_t> Latest;
    for (size_t i : FleetMetrics::Latest(Passed))
        Latest.push_back(Index[i]);
    return Latest;
}

struct Reading
{
    const char* Name;
    const char* Help;
    const char* Label; // an extra label, or null
    double RunSummary::*Field;
};

// Families whose samples are one reading each; rows with the same name make one family.
const Reading Readings[] = {
    {"battery_volts", "Battery voltage printed by the robot's latest check-up.", "battery=\"electronics\"",
     &RunSummary::BatteryElectronics_V},
    {"battery_volts", "", "battery=\"power\"", &RunSummary::BatteryPower_V},
    {"roll_radians", "Roll printed by the robot's latest check-up.", nullptr, &RunSummary::Roll_rad},
    {"pitch_radians", "Pitch printed by the robot's latest check-up.", nullptr, &RunSummary::Pitch_rad},
};

const char* const KnownVerdicts[] = {RecordFormat::VerdictPass, RecordFormat::VerdictFail,
                                     RecordFormat::VerdictAborted};

std::string VerdictSamples(const std::vector<RunSummary>& Runs, const std::vector<size_t>& Latest)
{
    std::string Samples;
    for (size_t i : Latest) {
        const RunSummary& Run = Runs[i];
        if (Run.Verdict.empty())
            continue;
        bool Known = false;
        for (const char* Verdict : KnownVerdicts) {
            Known = Known || Run.Verdict == Verdict;
            Sample(&Samples, "verdict", RobotLabel(Run) + ",verdict=\"" + Verdict + "\"", Run.Verdict == Verdict);
        }
        if (!Known)
            Sample(&Samples, "verdict", RobotLabel(Run) + ",verdict=\"" + FleetMetrics::LabelValue(Run.Verdict) + "\"",
                   1);
    }
    return Samples;
}

} // namespace

std::vector<size_t> FleetMetrics::Latest(const std::vector<RunSummary>& Runs)
{
    std::map<int, size_t> ByRobot;
    for (size_t i = 0; i < Runs.size(); i++) {
        const RunSummary& Run = Runs[i];
        if (!Run.RobotKnown)
            continue;
        const auto Found = ByRobot.find(Run.Robot);
        if (Found == ByRobot.end()) {
            ByRobot.emplace(Run.Robot, i);
            continue;
        }
        const RunSummary& Kept = Runs[Found->second];
        if (Run.StartKnown ? !Kept.StartKnown || Run.StartUtc >= Kept.StartUtc : !Kept.StartKnown)
            Found->second = i;
    }
    std::vector<size_t> Latest;
    for (const auto& Entry : ByRobot)
        Latest.push_back(Entry.second);
    return Latest;
}

std::string FleetMetrics::LabelValue(const std::string& Value)
{
    std::string Escaped;
    for (char C : Value) {
        if (C == '\\')
            Escaped += "\\\\";
        else if (C == '"')
            Escaped += "\\\"";
        else if (C == '\n')
            Escaped += "\\n";
        else
            Escaped += C;
    }
    return Escaped;
}

std::string FleetMetrics::Text(const std::vector<RunSummary>& Runs, size_t Unread, time_t Now)
{
    const std::vector<size_t> Latest = FleetMetrics::Latest(Runs);
    std::string Out;

    std::string Samples;
    Sample(&Samples, "metrics_time_seconds", "", static_cast<double>(Now));
    Family(&Out, "metrics_time_seconds", "When talvorn-history wrote these metrics, in seconds since the epoch.",
           Samples);

    Samples.clear();
    Sample(&Samples, "unread_records", "", static_cast<double>(Unread));
    Family(&Out, "unread_records", "Check-up records under the data root that could not be read.", Samples);

    Samples.clear();
    for (size_t i : Latest) {
        if (Runs[i].StartKnown)
            Sample(&Samples, "start_time_seconds", RobotLabel(Runs[i]), static_cast<double>(Runs[i].StartUtc));
    }
    Family(&Out, "start_time_seconds", "Start of the robot's latest check-up, in seconds since the epoch.", Samples);

    Samples.clear();
    for (size_t i : LatestPassed(Runs)) {
        if (Runs[i].StartKnown)
            Sample(&Samples, "last_pass_time_seconds", RobotLabel(Runs[i]), static_cast<double>(Runs[i].StartUtc));
    }
    Family(&Out, "last_pass_time_seconds",
           "Start of the robot's latest check-up that passed, in seconds since the epoch.", Samples);

    Family(&Out, "verdict", "Verdict of the robot's latest check-up: 1 for the verdict it had, 0 for the others.",
           VerdictSamples(Runs, Latest));

    Samples.clear();
    for (size_t i : Latest) {
        if (Runs[i].Errors != RunSummary::Unknown)
            Sample(&Samples, "errors", RobotLabel(Runs[i]), Runs[i].Errors);
    }
    Family(&Out, "errors", "Error lines of the robot's latest check-up.", Samples);

    Samples.clear();
    for (size_t i : Latest) {
        for (const auto& Check : FailingByCheck(Runs[i]))
            Sample(&Samples, "failing_checks", RobotLabel(Runs[i]) + ",check=\"" + Check.first + "\"", Check.second);
    }
    Family(&Out, "failing_checks", "Failing lines of the robot's latest check-up, by check.", Samples);

    Samples.clear();
    for (size_t i : Latest) {
        for (const auto& Limit : BatteryLimits)
            Sample(&Samples, "battery_limit_volts",
                   RobotLabel(Runs[i]) + ",battery=\"" + Limit.Battery + "\",bound=\"" + Limit.Bound + "\"",
                   Limit.Volts);
    }
    Family(&Out, "battery_limit_volts", "Battery limits the check-up applies, both bounds included.", Samples);

    const size_t Count = sizeof Readings / sizeof Readings[0];
    for (size_t r = 0; r < Count;) {
        size_t Next = r;
        while (Next < Count && strcmp(Readings[Next].Name, Readings[r].Name) == 0)
            Next++;
        Samples.clear();
        for (size_t i : Latest) {
            for (size_t k = r; k < Next; k++) {
                const double Value = Runs[i].*(Readings[k].Field);
                if (!std::isfinite(Value))
                    continue;
                const std::string Extra = Readings[k].Label ? std::string(",") + Readings[k].Label : "";
                Sample(&Samples, Readings[r].Name, RobotLabel(Runs[i]) + Extra, Value);
            }
        }
        Family(&Out, Readings[r].Name, Readings[r].Help, Samples);
        r = Next;
    }
    return Out;
}

int FleetMetrics::Write(const std::vector<RunSummary>& Runs, size_t Unread, time_t Now, const char* File)
{
    const std::string Content = Text(Runs, Unread, Now);
    return DurableFile::Write(File, Content.data(), Content.size(), FileMode);
}
