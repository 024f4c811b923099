// The fleet's rules, decided once for every view: each robot's latest run, its
// state, its readings and why it is on watch.
#include "FleetModel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>

#include "HistoryTime.h"
#include "RunFailures.h"
#include "RunRecordFormat.h"
#include "TextEscape.h"

namespace {

// Stands for a reading no run has measured. NaN fails every comparison with a limit, where a 0
// could pass for a measured value.
const double NoValue = std::numeric_limits<double>::quiet_NaN();
const int RateDigits = 2; // significant digits of a trend for people

} // namespace

// Never green but for passed; the marks are told apart without their colour.
const StateLook FleetModel::Looks[StateCount] = {
    {RobotState::Failed, "failed", "failed", "\u2717", 0xd62728, 2, true},
    {RobotState::Silent, "silent", "silent", "\u2026", 0x9467bd, 2, true},
    {RobotState::NeverSeen, "never seen", "never_seen", "\u2205", 0x7f7f7f, 2, true},
    {RobotState::UnknownVerdict, "verdict not known", "unknown", "?", 0x8c564b, 3, true},
    {RobotState::Aborted, "aborted", "aborted", "\u25a0", 0x303030, 1, true},
    {RobotState::Watch, "watch", "watch", "!", 0xe08a00, 1, true},
    {RobotState::Passed, "passed", "passed", "\u2713", 0x2ca02c, 0, false},
};

// The state's number is the index, so the rows of Looks have to follow the order of RobotState.
const StateLook& FleetModel::Look(RobotState State)
{
    return Looks[static_cast<size_t>(State)];
}

// Both batteries are measured in volts and share one margin; the other readings are angles and
// take the tilt margin.
double FleetRules::MarginOf(size_t Reading) const
{
    return Reading == RunReadings::Electronics || Reading == RunReadings::Power ? BatteryMargin_V : TiltMargin_rad;
}

ReadingStatus::ReadingStatus() : Value(NoValue) {}

// ---- The robots a fleet expects.

bool ExpectedRobots::Add(const std::string& List, std::string* Problem)
{
    // The cursor into List, which Whole moves past each number it reads and leaves alone on
    // failure.
    size_t i = 0;
    // The carriage return counts as a separator so that files with Windows line ends can be read.
    const auto Separator = [&](char C) { return C == ',' || C == ' ' || C == '\t' || C == '\r'; };
    const auto Whole = [&](long long* Value) {
        const char* First = List.data() + i;
        const auto Result = std::from_chars(First, List.data() + List.size(), *Value);
        // from_chars reports numbers too big for long long and accepts a minus sign, so the sign
        // and the range of int are checked here.
        if (Result.ec != std::errc() || Result.ptr == First || *Value < 0 || *Value > std::numeric_limits<int>::max())
            return false;
        i = static_cast<size_t>(Result.ptr - List.data());
        return true;
    };
    // Each round skips one separator or reads one word: "3, 7-9" gives 3, 7, 8 and 9.
    while (i < List.size()) {
        if (Separator(List[i])) {
            i++;
            continue;
        }
        const size_t Start = i;
        long long From = 0, To = 0;
        bool Good = Whole(&From);
        To = From;
        // "7-" fails because no number follows the dash, and "9-7" because the range runs
        // backwards.
        if (Good && i < List.size() && List[i] == '-') {
            i++;
            Good = Whole(&To) && To >= From;
        }
        // The word has to end here, which refuses "7a" and "3-5-7".
        Good = Good && (i == List.size() || Separator(List[i]));
        if (!Good) {
            // Goes back to the start of the word, so that the message shows all of it and not just
            // the part that failed.
            size_t End = Start;
            while (End < List.size() && !Separator(List[End]))
                End++;
            *Problem = "not a robot number or range: '" + TextEscape::Printable(List.substr(Start, End - Start)) + "'";
            // Numbers from earlier words of the list stay added.
            return false;
        }
        // To - From is one less than the numbers to add, hence "at or above" the maximum: with a
        // maximum of 10 and 8 held, 1-2 still fits (1 + 8) and 1-3 does not. The test comes before
        // the loop so that a huge range never fills the memory. Duplicates count too, as they go
        // only in Finish.
        if (static_cast<unsigned long long>(To - From) + Numbers.size() >= MaxRobots) {
            *Problem = "more than " + std::to_string(MaxRobots) + " robots expected";
            return false;
        }
        for (long long n = From; n <= To; n++)
            Numbers.push_back(static_cast<int>(n));
    }
    return true;
}

bool ExpectedRobots::AddFile(const char* File, std::string* Problem)
{
    std::ifstream In(File);
    if (!In) {
        *Problem = TextEscape::Printable(File) + ": " + strerror(errno);
        return false;
    }
    std::string Line;
    for (size_t Number = 1; std::getline(In, Line); Number++) {
        // The rest of a line after # is a comment. What is left may be empty, which adds nothing.
        const size_t Comment = Line.find('#');
        if (Comment != std::string::npos)
            Line.erase(Comment);
        std::string Reason;
        if (!Add(Line, &Reason)) {
            *Problem = TextEscape::Printable(File) + ":" + std::to_string(Number) + ": " + Reason;
            return false;
        }
    }
    // getline stops at the end of the file and on a read error alike; only the latter sets bad.
    if (In.bad()) {
        *Problem = TextEscape::Printable(File) + ": " + strerror(errno);
        return false;
    }
    return true;
}

// To be called after the last Add. unique drops only neighbours that are equal, so the sort has to
// come first, and FleetModel::Group needs expected numbers in order for its binary search.
void ExpectedRobots::Finish()
{
    std::sort(Numbers.begin(), Numbers.end());
    Numbers.erase(std::unique(Numbers.begin(), Numbers.end()), Numbers.end());
}

// ---- The model.

bool FleetModel::Later(const RunSummary& A, const RunSummary& B)
{
    // A known start beats an unknown one, then the later start wins. Paths settle a tie, so the
    // answer does not depend on the order in which the runs were read.
    if (A.StartKnown != B.StartKnown)
        return A.StartKnown;
    if (A.StartKnown && A.StartUtc != B.StartUtc)
        return A.StartUtc > B.StartUtc;
    return A.Path > B.Path;
}

FleetModel::FleetModel(const Source& From)
    : All(From.Runs), NotRead(From.Unread), Filter(From.Window), Settings(From.Rules), When(From.Now)
{
    // Group has to come first, since Judge needs each robot's latest run and watch reasons. The
    // robots point into the run list, so that list must outlive the model and stay unchanged.
    Group(From);
    for (RobotStatus& R : Fleet)
        Judge(&R);
}

void FleetModel::Group(const Source& From)
{
    // Known robots by number, then the runs of no known robot.
    std::map<std::pair<bool, int>, std::vector<size_t>> ByRobot;
    // The key starts with "not known", and false sorts before true, which puts the numbered robots
    // first. All runs without a number share the key {true, 0}. Indexes keep the order of the
    // list.
    for (size_t i = 0; i < All->size(); i++) {
        const RunSummary& Run = (*All)[i];
        if (Filter.Includes(Run.RobotKnown, Run.Robot))
            ByRobot[{!Run.RobotKnown, Run.RobotKnown ? Run.Robot : 0}].push_back(i);
    }
    // Robots asked for or expected are listed even with no run.
    for (int Robot : Filter.Robots)
        ByRobot[{false, Robot}];
    if (From.Expected != nullptr)
        for (int Robot : *From.Expected)
            if (Filter.Includes(true, Robot))
                ByRobot[{false, Robot}];
    // The runs of the window, counted per robot at the end; the state and the readings rest on all
    // runs of a robot, not just these.
    Selected = Filter.Select(*All);
    std::map<std::pair<bool, int>, size_t> Index;
    for (auto& Entry : ByRobot) {
        RobotStatus R;
        R.Known = !Entry.first.first;
        R.Robot = Entry.first.second;
        R.Expected = R.Known && From.Expected != nullptr &&
                     std::binary_search(From.Expected->begin(), From.Expected->end(), R.Robot);
        const std::vector<size_t>& Runs = Entry.second;
        R.Runs = Runs.size();
        // The last index is taken as the latest run, so the list has to come in oldest first. An
        // empty list leaves the robot without a latest run.
        if (!Runs.empty())
            R.Latest = &(*All)[Runs.back()];
        // Goes back from the newest run and stops at the first pass.
        for (auto i = Runs.rbegin(); i != Runs.rend() && R.LatestPassed == nullptr; ++i)
            if ((*All)[*i].Verdict == RecordFormat::VerdictPass)
                R.LatestPassed = &(*All)[*i];
        // Before FindWatch, which reads the values and InLatest flags set here.
        FindReadings(&R, Runs);
        FindWatch(&R, Runs);
        Index[Entry.first] = Fleet.size();
        Fleet.push_back(std::move(R));
    }
    for (size_t i : Selected) {
        const RunSummary& Run = (*All)[i];
        RobotStatus& R = Fleet[Index[{!Run.RobotKnown, Run.RobotKnown ? Run.Robot : 0}]];
        R.Window.push_back(i);
        // The comparison adds 1 or 0.
        R.WindowFailed += Run.Verdict == RecordFormat::VerdictFail;
        R.WindowAborted += Run.Verdict == RecordFormat::VerdictAborted;
    }
}

// Takes each reading from the newest run that measured it, which may be older than the latest run.
// InLatest tells the two cases apart, and From keeps the run the value came from.
void FleetModel::FindReadings(RobotStatus* R, const std::vector<size_t>& Runs) const
{
    if (R->Latest == nullptr)
        return;
    for (size_t w = 0; w < RunReadings::Count; w++) {
        ReadingStatus& S = R->Values[w];
        S.InLatest = RunReadings::Measured(*R->Latest, w);
        S.Implausible = RunReadings::Implausible(*R->Latest, w);
        for (auto i = Runs.rbegin(); i != Runs.rend(); ++i) {
            const RunSummary& Run = (*All)[*i];
            if (RunReadings::Measured(Run, w)) {
                S.Value = RunReadings::Value(Run, w);
                S.From = &Run;
                break;
            }
        }
    }
}

namespace {

// The least-squares line through the latest runs that measured a reading.
struct Trend
{
    bool Found = false;
    double Slope_per_s = 0;
    double MeanTime = 0; // seconds from the latest run
    double MeanValue = 0;
    time_t Latest = 0;
};

Trend TrendOf(const std::vector<RunSummary>& All, const std::vector<size_t>& Runs, size_t Which)
{
    Trend T;
    // The loop below stops at TrendRuns, so the arrays cannot overflow.
    double Times[FleetRules::TrendRuns];
    double Values[FleetRules::TrendRuns];
    size_t n = 0;
    for (auto i = Runs.rbegin(); i != Runs.rend() && n < FleetRules::TrendRuns; ++i) {
        const RunSummary& Run = All[*i];
        // A run with no start has no place on the time line; it is passed over and does not use up
        // one of the TrendRuns.
        if (!Run.StartKnown || !RunReadings::Measured(Run, Which))
            continue;
        if (n == 0)
            T.Latest = Run.StartUtc;
        // Times count from the newest run used, so they are 0 or negative. Small numbers keep the
        // squares below precise, which seconds since the epoch would not.
        Times[n] = static_cast<double>(Run.StartUtc - T.Latest);
        Values[n] = RunReadings::Value(Run, Which);
        n++;
    }
    // The last time stored is the oldest, so its negative is the span covered. MinTrendRuns must
    // be at least 3, because the scatter is divided by n - 2 further down.
    if (n < FleetRules::MinTrendRuns || -Times[n - 1] < FleetRules::MinTrendSpan_s)
        return T;
    double MeanT = 0, MeanV = 0;
    for (size_t i = 0; i < n; i++) {
        MeanT += Times[i];
        MeanV += Values[i];
    }
    MeanT /= static_cast<double>(n);
    MeanV /= static_cast<double>(n);
    // With times -2, -1, 0 and values 12.4, 12.2, 12.0, the means are -1 and 12.2, Sxy is -0.4 and
    // Sxx is 2, which makes a slope of -0.2.
    double Sxy = 0, Sxx = 0;
    for (size_t i = 0; i < n; i++) {
        Sxy += (Times[i] - MeanT) * (Values[i] - MeanV);
        Sxx += (Times[i] - MeanT) * (Times[i] - MeanT);
    }
    if (Sxx <= 0)
        return T;
    const double Slope = Sxy / Sxx;
    double Residuals = 0;
    for (size_t i = 0; i < n; i++) {
        const double Off = Values[i] - MeanV - Slope * (Times[i] - MeanT);
        Residuals += Off * Off;
    }
    // The standard error of the slope; two degrees of freedom go to the slope and the mean.
    const double SlopeError = std::sqrt(Residuals / static_cast<double>(n - 2) / Sxx);
    // The slope has to stand out from its own error. The negated test also turns NaN away. Values
    // that are all equal give 0 for both and pass, so FindTrend checks for a zero slope itself.
    if (!(std::fabs(Slope) >= FleetRules::MinTrendSignificance * SlopeError))
        return T; // scatter around a steady value
    T.Found = true;
    T.Slope_per_s = Slope;
    T.MeanTime = MeanT;
    T.MeanValue = MeanV;
    return T;
}

// With two digits 0.01234 gives 0.012, but 1234 gives 1.2e+03, as the general format turns to
// exponents. The decimal point does not depend on the locale.
std::string Significant(double Value, int Digits)
{
    char Text[32];
    const auto Result = std::to_chars(Text, Text + sizeof Text, Value, std::chars_format::general, Digits);
    return std::string(Text, Result.ptr);
}

// "in about 1 day", "in about 5 h", "already" for a crossing before Now.
std::string WhenText(time_t Crossing, time_t Now)
{
    const long long Left = static_cast<long long>(Crossing) - static_cast<long long>(Now);
    if (Left <= 0)
        return "already reached by the trend";
    if (Left < HistoryTime::SecondsPerDay) {
        // Half an hour is added to round to the nearest, and anything shorter reads as 1 h, never
        // 0 h.
        const long long Hours = std::max(1LL, (Left + HistoryTime::SecondsPerHour / 2) / HistoryTime::SecondsPerHour);
        return "in about " + std::to_string(Hours) + " h";
    }
    // Rounded to the nearest day, so 36 hours read as 2 days.
    const long long Days = (Left + HistoryTime::SecondsPerDay / 2) / HistoryTime::SecondsPerDay;
    return "in about " + std::to_string(Days) + (Days == 1 ? " day" : " days");
}

} // namespace

// The trend of a reading the latest run measured, and when it reaches the limit it heads for.
void FleetModel::FindTrend(ReadingStatus* S, const std::vector<size_t>& Runs, size_t Which) const
{
    const Trend T = TrendOf(*All, Runs, Which);
    // Without a value in the latest run the trend would describe an old state, and a zero slope
    // would divide by zero below.
    if (!S->InLatest || !T.Found || T.Slope_per_s == 0)
        return;
    const RunReadings::Kind& K = RunReadings::Table[Which];
    // The line is followed from its mean point to this limit. With a mean of 12.2 one day before
    // the latest run, a slope of -0.2 per day and a limit of 11, it takes 6 days from the mean, so
    // 5 from the latest run.
    const double Limit = T.Slope_per_s < 0 ? K.Low : K.High;
    S->HasTrend = true;
    S->Trend_per_s = T.Slope_per_s;
    // A trend that takes longer than time_t reaches (32 bits on the robot) crosses never. Half
    // its range, so that the time left until the crossing is still a time_t difference.
    const double Crossing = static_cast<double>(T.Latest) + T.MeanTime + (Limit - T.MeanValue) / T.Slope_per_s;
    const double Reach = static_cast<double>(std::numeric_limits<time_t>::max()) / 2;
    // Tested before the conversion below, since turning a double that does not fit into time_t is
    // undefined. The negated form refuses NaN as well.
    if (!(Crossing >= -Reach && Crossing <= Reach))
        return;
    S->HasCrossing = true;
    S->Crossing = static_cast<time_t>(std::llround(Crossing));
}

void FleetModel::FindWatch(RobotStatus* R, const std::vector<size_t>& Runs) const
{
    if (R->Latest == nullptr)
        return;
    for (size_t w = 0; w < RunReadings::Count; w++) {
        ReadingStatus& S = R->Values[w];
        // Done before any test, so that the trend is there for other users of the model, such as
        // the metrics, even when the reading is no reason for watch.
        FindTrend(&S, Runs, w);
        // Watch is for values still within their limits in the latest run.
        if (!S.InLatest || !RunReadings::WithinLimits(S.Value, w))
            continue;
        const RunReadings::Kind& K = RunReadings::Table[w];
        const double Margin = Settings.MarginOf(w);
        WatchReason Reason;
        Reason.Reading = w;
        Reason.Value = S.Value;
        // With a low limit of 11 and a margin of 0.5, a value of 11.3 is near and 11.5 is not.
        Reason.Near = S.Value < K.Low + Margin || S.Value > K.High - Margin;
        // Falls to the upper limit when the value is near neither; that is never shown, since such
        // a reason is either dropped or gets the limit of its crossing.
        Reason.Limit = S.Value < K.Low + Margin ? K.Low : K.High;
        Reason.HasTrend = S.HasTrend;
        Reason.Trend_per_s = S.Trend_per_s;
        const double Heading = S.Trend_per_s < 0 ? K.Low : K.High;
        // A trend away from the limit a reading is near leaves it near, no more.
        if (S.HasCrossing && (!Reason.Near || Heading == Reason.Limit) &&
            static_cast<long long>(S.Crossing) - static_cast<long long>(When) <= Settings.Horizon_s) {
            Reason.HasCrossing = true;
            Reason.Crossing = S.Crossing;
            Reason.Limit = Heading;
        }
        if (!Reason.Near && !Reason.HasCrossing)
            continue;
        Reason.Text = std::string(K.Name) + " " + RunReadings::Text(S.Value, w);
        // The crossing takes precedence in the text, even when the value is near its limit as
        // well.
        if (Reason.HasCrossing)
            Reason.Text += std::string(Reason.Trend_per_s < 0 ? ", falling " : ", rising ") +
                           Significant(std::fabs(Reason.Trend_per_s) * HistoryTime::SecondsPerDay, RateDigits) + " " +
                           K.Unit + " per day: limit " + WhenText(Reason.Crossing, When);
        else
            Reason.Text += ", within " + RunReadings::Fixed(Margin, K.Digits) + " " + K.Unit + " of its limit " +
                           RunReadings::Text(Reason.Limit, w);
        R->Watch.push_back(std::move(Reason));
    }
}

// Needs the watch reasons, so it runs after FindWatch. A robot without a run returns early, with
// neither age nor silence worked out.
void FleetModel::Judge(RobotStatus* R) const
{
    if (R->Latest == nullptr) {
        R->State = RobotState::NeverSeen;
        return;
    }
    const RunSummary& Latest = *R->Latest;
    // Negative when the run starts after Now; such a robot is not silent.
    if (Latest.StartKnown)
        R->Age_s = static_cast<long long>(When) - static_cast<long long>(Latest.StartUtc);
    // A latest run of no known time gives no news of when the robot was last seen.
    R->Silent = !Latest.StartKnown || R->Age_s > Settings.SilentAfter_s;
    // The order of the tests is the order of importance. An old failed run stays Failed and keeps
    // its Silent flag, which StateText adds to the text; an old aborted or passed run becomes
    // Silent.
    if (Latest.Verdict == RecordFormat::VerdictFail)
        R->State = RobotState::Failed;
    else if (R->Silent)
        R->State = RobotState::Silent;
    else if (Latest.Verdict == RecordFormat::VerdictAborted)
        R->State = RobotState::Aborted;
    else if (Latest.Verdict != RecordFormat::VerdictPass)
        R->State = RobotState::UnknownVerdict;
    else if (!R->Watch.empty())
        R->State = RobotState::Watch;
    else
        R->State = RobotState::Passed;
}

std::vector<size_t> FleetModel::ByAttention() const
{
    std::vector<size_t> Order(Fleet.size());
    for (size_t i = 0; i < Order.size(); i++)
        Order[i] = i;
    // Relies on RobotState listing the most urgent state first. The stable sort keeps robots of
    // the same state in the fleet's order, by number.
    std::stable_sort(Order.begin(), Order.end(),
                     [&](size_t A, size_t B) { return Fleet[A].State < Fleet[B].State; });
    return Order;
}

// The runs of no known robot share one entry, so the number is ignored when Known is false. Gives
// null when the robot is not listed.
const RobotStatus* FleetModel::Find(bool Known, int Robot) const
{
    for (const RobotStatus& R : Fleet)
        if (R.Known == Known && (!Known || R.Robot == Robot))
            return &R;
    return nullptr;
}

size_t FleetModel::CountIn(RobotState State) const
{
    size_t Count = 0;
    for (const RobotStatus& R : Fleet)
        Count += R.State == State;
    return Count;
}

size_t FleetModel::UnreadCount() const
{
    size_t Count = 0;
    // A record whose robot is not known counts whatever the filter, as it cannot be ruled out.
    for (const UnreadRecord& U : *NotRead)
        Count += !U.RobotKnown || Filter.Includes(true, U.Robot);
    return Count;
}

// Rounds down, so 119 seconds read as 1min. Hours go on up to 47h, which means days start at 2 and
// need no singular.
std::string FleetModel::AgeText(long long Age_s)
{
    char Text[48];
    if (Age_s < 0)
        snprintf(Text, sizeof Text, "in the future");
    else if (Age_s < HistoryTime::SecondsPerMinute)
        snprintf(Text, sizeof Text, "%llds ago", Age_s);
    else if (Age_s < HistoryTime::SecondsPerHour)
        snprintf(Text, sizeof Text, "%lldmin ago", Age_s / HistoryTime::SecondsPerMinute);
    else if (Age_s < 2 * HistoryTime::SecondsPerDay)
        snprintf(Text, sizeof Text, "%lldh ago", Age_s / HistoryTime::SecondsPerHour);
    else
        snprintf(Text, sizeof Text, "%lld days ago", Age_s / HistoryTime::SecondsPerDay);
    return Text;
}

std::string FleetModel::Name(const RobotStatus& Robot)
{
    return Robot.Known ? "robot " + std::to_string(Robot.Robot) : std::string("robot ?");
}

std::string FleetModel::StateText(const RobotStatus& R) const
{
    std::string Text = Look(R.State).Word;
    // Judge gives the states that read Latest here only to robots that have a latest run.
    switch (R.State) {
    case RobotState::Failed: {
        const std::string Failures = RunFailures::Text(*R.Latest);
        if (!Failures.empty())
            Text += ": " + Failures;
        break;
    }
    case RobotState::Aborted:
        if (!R.Latest->Signal.empty())
            Text += ": ended by " + R.Latest->Signal;
        break;
    case RobotState::UnknownVerdict: Text += ": '" + R.Latest->Verdict + "'"; break;
    case RobotState::Watch: {
        // A colon before the first reason, semicolons between the others.
        const char* Separator = ": ";
        for (const WatchReason& W : R.Watch) {
            Text += Separator + W.Text;
            Separator = "; ";
        }
        break;
    }
    default: break;
    }
    // Judge sets Silent only after finding a latest run, so Latest can be read here.
    if (R.Silent) {
        const std::string Silent = R.Latest->StartKnown ? "silent, latest run " + AgeText(R.Age_s)
                                                        : std::string("silent, no known time of its latest run");
        // For the state Silent this replaces the bare word; for others, such as an old failed run,
        // it follows the reason.
        Text = R.State == RobotState::Silent ? Silent : Text + "; " + Silent;
    }
    return Text;
}
