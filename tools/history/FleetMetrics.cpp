/*
 * Turns a judged fleet into Prometheus gauge families as one text and writes it to a file. Text
 * goes over the robots once and collects the samples of each family in a string of its own,
 * because the format wants all lines of a family together; Family then puts the header before
 * them. The families of the readings come from a table that ReadingFamilies walks in groups.
 * Latest works apart from this, on a plain list of runs.
 */
#include "FleetMetrics.h"

#include <cmath>
#include <map>

#include "DurableFile.h"
#include "RunReadings.h"
#include "RunRecordFormat.h"

namespace {

std::string Number(double Value)
{
    return RunReadings::Shortest(Value);
}

std::string RobotLabel(const RobotStatus& Robot)
{
    return "robot=\"" + std::to_string(Robot.Robot) + "\"";
}

// A family is written only with samples: HELP and TYPE, then every sample together.
void Family(std::string* Out, const std::string& Name, const char* Help, const std::string& Samples)
{
    if (Samples.empty())
        return;
    const std::string Full = std::string(FleetMetrics::Prefix) + Name;
    *Out += "# HELP " + Full + " " + Help + "\n# TYPE " + Full + " gauge\n" + Samples;
}

// Labels go in as they are, so a value from a record has to pass through LabelValue first. Without
// labels the braces are left out.
void Sample(std::string* Samples, const std::string& Name, const std::string& Labels, double Value)
{
    *Samples += std::string(FleetMetrics::Prefix) + Name + (Labels.empty() ? "" : "{" + Labels + "}") + " " +
                Number(Value) + "\n";
}

// How the metrics name each reading: a family per quantity, batteries told apart
// by a label. Rows with the same quantity make one family.
struct Reading
{
    RunReadings::Id Id;
    const char* Quantity; // battery, roll, pitch
    const char* Unit;     // volts, radians
    const char* Label;    // an extra label, or empty
    const char* What;     // for HELP: "Battery voltage"
};

// Rows of one quantity have to stay next to each other, as ReadingFamilies groups neighbours only;
// set apart, they would write the same family twice. They also share unit and HELP text, which are
// taken from the first row of the group.
const Reading Readings[] = {
    {RunReadings::Electronics, "battery", "volts", "battery=\"electronics\"", "Battery voltage"},
    {RunReadings::Power, "battery", "volts", "battery=\"power\"", "Battery voltage"},
    {RunReadings::Roll, "roll", "radians", "", "Roll"},
    {RunReadings::Pitch, "pitch", "radians", "", "Pitch"},
};
const size_t ReadingCount = sizeof Readings / sizeof Readings[0];

std::string Labels(const RobotStatus& Robot, const Reading& R, const std::string& More = "")
{
    std::string L = RobotLabel(Robot);
    if (*R.Label)
        L += std::string(",") + R.Label;
    if (!More.empty())
        L += "," + More;
    return L;
}

// What one robot gives a reading's families: the latest run's value, the check-up's
// limits, and the model's trend (the watch rule's own) and when it reaches the limit
// it heads for, whatever the horizon: the alert applies its own.
struct ReadingSamples
{
    std::string Value, Limit, Trend, Crossing;
};

// Adds one robot's samples for one reading. The names put together here have to match those
// ReadingFamilies gives to Family, or samples would stand under the wrong header.
void AddReading(ReadingSamples* S, const RobotStatus& Robot, const Reading& R)
{
    const RunReadings::Kind& K = RunReadings::Table[R.Id];
    const ReadingStatus& Status = Robot.Values[R.Id];
    const std::string Name = std::string(R.Quantity) + "_" + R.Unit;
    // A reading the latest run did not measure gives no sample, so that an older value does not
    // pass for a current one. The limits below are written all the same.
    if (Status.InLatest && std::isfinite(Status.Value))
        Sample(&S->Value, Name, Labels(Robot, R), Status.Value);
    Sample(&S->Limit, std::string(R.Quantity) + "_limit_" + R.Unit, Labels(Robot, R, "bound=\"lower\""), K.Low);
    Sample(&S->Limit, std::string(R.Quantity) + "_limit_" + R.Unit, Labels(Robot, R, "bound=\"upper\""), K.High);
    if (Status.HasTrend)
        Sample(&S->Trend, std::string(R.Quantity) + "_trend_" + R.Unit + "_per_second", Labels(Robot, R),
               Status.Trend_per_s);
    // A falling trend heads for the lower limit and a rising one for the upper, as in
    // FleetModel::FindTrend, where the crossing is worked out.
    if (Status.HasCrossing)
        Sample(&S->Crossing, std::string(R.Quantity) + "_limit_time_seconds",
               Labels(Robot, R, std::string("bound=\"") + (Status.Trend_per_s < 0 ? "lower" : "upper") + "\""),
               static_cast<double>(Status.Crossing));
}

void ReadingFamilies(std::string* Out, const FleetModel& Fleet)
{
    for (size_t r = 0; r < ReadingCount;) {
        size_t Next = r;
        // Compares the text, not the pointers. Row r matches itself, so Next moves on by at least
        // one and the outer loop ends.
        while (Next < ReadingCount && std::string(Readings[Next].Quantity) == Readings[r].Quantity)
            Next++;
        ReadingSamples S;
        for (const RobotStatus& Robot : Fleet.Robots()) {
            // Without a number there is no robot label, and without a run no reading; such robots
            // get no limits either.
            if (!Robot.Known || Robot.Latest == nullptr)
                continue;
            for (size_t k = r; k < Next; k++)
                AddReading(&S, Robot, Readings[k]);
        }
        const std::string Q = Readings[r].Quantity, U = Readings[r].Unit, What = Readings[r].What;
        Family(Out, Q + "_" + U, (What + " printed by the robot's latest check-up.").c_str(), S.Value);
        Family(Out, Q + "_limit_" + U, (What + " limits the check-up applies, both included.").c_str(), S.Limit);
        Family(Out, Q + "_trend_" + U + "_per_second",
               (What + " trend over the robot's recent runs (the watch rule's).").c_str(), S.Trend);
        Family(Out, Q + "_limit_time_seconds",
               ("When the " + Q + " trend reaches the limit it heads for, named by bound.")
                   .c_str(),
               S.Crossing);
        r = Next;
    }
}

const char* const KnownVerdicts[] = {RecordFormat::VerdictPass, RecordFormat::VerdictFail,
                                     RecordFormat::VerdictAborted};

// The robot must have a latest run. An empty verdict gives no sample at all.
void AddVerdict(std::string* Samples, const RobotStatus& Robot)
{
    const std::string& Verdict = Robot.Latest->Verdict;
    if (Verdict.empty())
        return;
    bool Known = false;
    // Each known verdict gets a sample, 0 or 1, so a series drops to 0 when the verdict changes
    // instead of vanishing.
    for (const char* V : KnownVerdicts) {
        Known = Known || Verdict == V;
        Sample(Samples, "verdict", RobotLabel(Robot) + ",verdict=\"" + V + "\"", Verdict == V);
    }
    // An unfamiliar verdict leaves the known ones at 0 and adds a sample of its own. It is text
    // from a record, hence the escaping.
    if (!Known)
        Sample(Samples, "verdict", RobotLabel(Robot) + ",verdict=\"" + FleetMetrics::LabelValue(Verdict) + "\"", 1);
}

// The failing lines of the latest run by check: names of the fixed set only, never a message.
void AddFailing(std::string* Samples, const RobotStatus& Robot)
{
    // Several messages may belong to one check, and two samples with the same labels would clash,
    // so their counts are added up: 2 and 3 lines of one check give one sample of 5.
    std::map<std::string, int> ByCheck;
    for (const FailingMessage& F : Robot.Latest->Failing)
        ByCheck[F.Check] += F.Count;
    for (const auto& C : ByCheck)
        Sample(Samples, "failing_checks", RobotLabel(Robot) + ",check=\"" + C.first + "\"", C.second);
}

void AddState(std::string* Samples, const RobotStatus& Robot)
{
    // One sample for each state in the table, with 1 only for the robot's own.
    for (const StateLook& Look : FleetModel::Looks)
        Sample(Samples, "state", RobotLabel(Robot) + ",state=\"" + Look.Key + "\"", Robot.State == Look.State);
}

} // namespace

// Returns indexes into Runs, not copies; they hold as long as that list is unchanged.
std::vector<size_t> FleetMetrics::Latest(const std::vector<RunSummary>& Runs)
{
    std::map<int, size_t> ByRobot;
    for (size_t i = 0; i < Runs.size(); i++) {
        if (!Runs[i].RobotKnown)
            continue;
        // emplace leaves an entry that is already there alone and points to it, so the run found
        // earlier is replaced only by a later one. The input may thus come in any order.
        const auto Found = ByRobot.emplace(Runs[i].Robot, i);
        if (!Found.second && FleetModel::Later(Runs[i], Runs[Found.first->second]))
            Found.first->second = i;
    }
    std::vector<size_t> Latest;
    for (const auto& Entry : ByRobot)
        Latest.push_back(Entry.second);
    return Latest;
}

// Goes through the value character by character, so the backslashes it adds are not escaped again:
// a"b becomes a\"b.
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

std::string FleetMetrics::Text(const FleetModel& Fleet)
{
    std::string Out, Samples;
    // The time comes from the model, so it matches the one the robots' ages were worked out with.
    Sample(&Samples, "metrics_time_seconds", "", static_cast<double>(Fleet.Now()));
    Family(&Out, "metrics_time_seconds", "When talvorn-history wrote these metrics, in seconds since the epoch.",
           Samples);
    Samples.clear();
    Sample(&Samples, "unread_records", "", static_cast<double>(Fleet.UnreadCount()));
    Family(&Out, "unread_records", "Check-up records under the data roots that could not be read.", Samples);

    // Every robot has a state, an expected one never seen too; the rest needs a run.
    std::string State, Start, LastPass, Verdict, Errors, Failing;
    for (const RobotStatus& Robot : Fleet.Robots()) {
        // The runs of no known robot have no number to label a sample with.
        if (!Robot.Known)
            continue;
        AddState(&State, Robot);
        // A pass with no known start is left out rather than written as time 0.
        if (Robot.LatestPassed != nullptr && Robot.LatestPassed->StartKnown)
            Sample(&LastPass, "last_pass_time_seconds", RobotLabel(Robot),
                   static_cast<double>(Robot.LatestPassed->StartUtc));
        if (Robot.Latest == nullptr)
            continue;
        if (Robot.Latest->StartKnown)
            Sample(&Start, "start_time_seconds", RobotLabel(Robot), static_cast<double>(Robot.Latest->StartUtc));
        AddVerdict(&Verdict, Robot);
        // An unknown count gives no sample, as the marker value would read like a real number of
        // errors.
        if (Robot.Latest->Errors != RunSummary::Unknown)
            Sample(&Errors, "errors", RobotLabel(Robot), Robot.Latest->Errors);
        AddFailing(&Failing, Robot);
    }
    // Written only after the loop, when each string holds the samples of every robot.
    Family(&Out, "state",
           "The robot's state by the history's rules: 1 for the state it is in, 0 for the others "
           "(never_seen: expected, no run read).",
           State);
    Family(&Out, "start_time_seconds", "Start of the robot's latest check-up, in seconds since the epoch.", Start);
    Family(&Out, "last_pass_time_seconds",
           "Start of the robot's latest check-up that passed, in seconds since the epoch.", LastPass);
    Family(&Out, "verdict", "Verdict of the robot's latest check-up: 1 for the verdict it had, 0 for the others.",
           Verdict);
    Family(&Out, "errors", "Error lines of the robot's latest check-up.", Errors);
    Family(&Out, "failing_checks", "Error lines of the robot's latest check-up, by check.", Failing);
    ReadingFamilies(&Out, Fleet);
    return Out;
}

int FleetMetrics::Write(const FleetModel& Fleet, const char* File)
{
    // The text is complete before the file is touched.
    const std::string Content = Text(Fleet);
    return DurableFile::Write(File, Content.data(), Content.size(), FileMode);
}
