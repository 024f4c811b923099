// The history as text lines, CSV and JSON Lines, per run and per robot.
#include "RunHistory.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

const long SecondsPerMinute = 60;
const long SecondsPerHour = 3600;
const long SecondsPerDay = 86400;
// An age of 172799 seconds still reads "47h ago"; at 172800 it becomes "2 days ago".
const long HoursShownUpTo = 2 * SecondsPerDay; // older ages in days
// The two marks differ in meaning: "?" stands for something the record lacks or holds implausibly,
// "-" for a reading that is NaN without being marked implausible.
const char Unknown[] = "?";
const char NotMeasured[] = "-";
const char ChecksSeparator[] = "; ";
const char FormulaStarts[] = "=+-@";

// The enumerators are bit positions in RunSummary::ImplausibleReadings, so their order must stay
// that of the four reading fields there.
enum ReadingBit { ElectronicsBit, PowerBit, RollBit, PitchBit };

bool Implausible(const RunSummary& Run, int Bit)
{
    // RollBit is 2, for example, so roll is tested with the mask 4.
    return (Run.ImplausibleReadings & (1u << Bit)) != 0;
}

// The attribute has the compiler check the arguments against the format: parameter 2 is the
// format, the variable arguments start at 3. It sits on a separate declaration because GCC does
// not accept it in this place on a definition.
void Append(std::string* Out, const char* Format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string* Out, const char* Format, ...)
{
    // The longest use is the counts of AppendRobotLine: 33 fixed characters and three counts of up
    // to 10 digits make 63, which with the terminator just fills the buffer. A longer format needs
    // a larger one.
    char Text[64];
    va_list Arguments;
    va_start(Arguments, Format);
    const int Length = vsnprintf(Text, sizeof Text, Format, Arguments);
    va_end(Arguments);
    // vsnprintf returns the length the whole text would have had, not what it stored, so the
    // length is capped at the 63 characters really in the buffer. A negative result is an error
    // and appends nothing.
    if (Length > 0)
        Out->append(Text, static_cast<size_t>(std::min<int>(Length, sizeof Text - 1)));
}

// A field padded to Width, so that the columns of the text lines stand under each other.
void Padded(std::string* Out, const std::string& Field, size_t Width)
{
    // A field longer than Width is appended whole, never cut: it pushes the rest of its line to
    // the right. The test below also keeps the unsigned subtraction from wrapping.
    Out->append(Field);
    if (Field.size() < Width)
        Out->append(Width - Field.size(), ' ');
}

std::string CountText(int Count)
{
    return Count == RunSummary::Unknown ? Unknown : std::to_string(Count);
}

std::string RobotText(bool Known, int Robot)
{
    return Known ? std::to_string(Robot) : Unknown;
}

std::string ReadingText(double Value, bool Implausible, const char* Format)
{
    // This test has to come before the NaN one: an implausible reading is stored as NaN too, and
    // would otherwise be shown as not measured.
    if (Implausible)
        return Unknown;
    if (std::isnan(Value))
        return NotMeasured;
    char Text[32];
    snprintf(Text, sizeof Text, Format, Value);
    return Text;
}

const char VoltsFormat[] = "%.2fV";
const char RadiansFormat[] = "%.3f";
const size_t TimeWidth = 25; // 2024-05-01 10:03:07+02:00
const size_t RobotWidth = 3;
const size_t VerdictWidth = 7; // aborted
const size_t CountWidth = 2;
const size_t VoltsWidth = 6;   // 22.80V
const size_t RadiansWidth = 6; // -0.012

// Turns the recorded 2024-05-01T10:03:07+02:00 into 2024-05-01 10:03:07+02:00, keeping the robot's
// local time and offset. Writing at index 10 relies on a known start having that form, which is
// why unknown starts leave first.
std::string WhenText(const RunSummary& Run)
{
    if (!Run.StartKnown)
        return Unknown;
    const size_t DateLength = 10; // YYYY-MM-DD, then T
    std::string When = Run.Start;
    When[DateLength] = ' ';
    return When;
}

// How long ago, in the largest unit that keeps a small number.
std::string AgeText(time_t Then, time_t Now)
{
    // Divisions below drop the remainder, so 5400 seconds read "1h ago". A start later than Now,
    // as when two clocks disagree, gives a negative age and gets words instead of a figure.
    const long long Age = static_cast<long long>(Now) - static_cast<long long>(Then);
    char Text[48];
    if (Age < 0)
        snprintf(Text, sizeof Text, "in the future");
    else if (Age < SecondsPerMinute)
        snprintf(Text, sizeof Text, "%llds ago", Age);
    else if (Age < SecondsPerHour)
        snprintf(Text, sizeof Text, "%lldmin ago", Age / SecondsPerMinute);
    else if (Age < HoursShownUpTo)
        snprintf(Text, sizeof Text, "%lldh ago", Age / SecondsPerHour);
    else
        snprintf(Text, sizeof Text, "%lld days ago", Age / SecondsPerDay);
    return Text;
}

// The failed start-up step is one of the error lines, shown on its own when the
// record kept no line of it.
bool StepShownAlone(const RunSummary& Run)
{
    // The step counts as already shown only when a kept message equals it exactly.
    // FailingChecksNotShown uses the same test, so that the messages listed and the "+N more"
    // after them add up.
    return !Run.StartupStep.empty() &&
           std::find(Run.FailingChecks.begin(), Run.FailingChecks.end(), Run.StartupStep) == Run.FailingChecks.end();
}

// What went wrong in a run: the failed start-up step, the first error lines, how
// many more, and the signal that ended it.
void AppendTrouble(std::string* Out, const RunSummary& Run)
{
    bool First = true;
    // Item writes the heading before the first message and the separator before later ones; First
    // carries that state on to the count and the signal below.
    const auto Item = [&](const std::string& Text) {
        Out->append(First ? "  failing: " : ChecksSeparator);
        RunHistory::AppendPrintable(Out, Text);
        First = false;
    };
    if (StepShownAlone(Run))
        Item(Run.StartupStep);
    for (const std::string& Check : Run.FailingChecks)
        Item(Check);
    const int More = RunHistory::FailingChecksNotShown(Run);
    if (More > 0) {
        // With no message kept the count has to bring the heading itself: five errors and no text
        // give "  failing: +5 more".
        Out->append(First ? "  failing: " : " ");
        Append(Out, "+%d more", More);
        First = false;
    }
    if (!Run.Signal.empty()) {
        // A signal is not a failing check, so on its own it follows two spaces without the
        // "failing" heading.
        Out->append(First ? "  " : ChecksSeparator);
        Out->append("ended by ");
        RunHistory::AppendPrintable(Out, Run.Signal);
    }
}

std::string VerdictText(const std::string& Verdict)
{
    // Escaping happens here, before the caller pads, so the column width is counted on the text as
    // shown.
    return Verdict.empty() ? Unknown : RunHistory::Printable(Verdict);
}

// ---- Columns of CSV and JSON Lines: one table each, for the header, the rows and the objects.

struct Cell
{
    // Type says which one of the members below holds the value; the others keep their defaults. A
    // cell left at Null is how every unknown value reaches the output: an empty CSV field or a
    // JSON null.
    enum Kind { Null, Integer, Real, Text, List } Type = Null;
    long long Whole = 0;
    double Number = 0;
    std::string Chars;
    // Borrowed, not copied: the vector must outlive the cell. The run columns point it into the
    // run being printed.
    const std::vector<std::string>* Items = nullptr;
};

Cell Whole(bool Known, long long Value)
{
    Cell C;
    if (Known) {
        C.Type = Cell::Integer;
        C.Whole = Value;
    }
    return C;
}

Cell Count(int Value)
{
    return Whole(Value != RunSummary::Unknown, Value);
}

Cell Real(double Value)
{
    Cell C;
    // NaN and infinities become Null, as JSON has no number for them. Unlike the text lines, these
    // formats therefore do not tell an implausible reading from one not measured.
    if (std::isfinite(Value)) {
        C.Type = Cell::Real;
        C.Number = Value;
    }
    return C;
}

Cell Text(const std::string& Value)
{
    Cell C;
    // An empty string is the summary's way of saying that a text is absent, so it becomes Null and
    // not "".
    if (!Value.empty()) {
        C.Type = Cell::Text;
        C.Chars = Value;
    }
    return C;
}

std::string UtcText(time_t Time)
{
    struct tm Utc;
    char Text[32];
    // A time that cannot be converted gives an empty string, which Text() then turns into Null.
    if (gmtime_r(&Time, &Utc) == nullptr || strftime(Text, sizeof Text, "%Y-%m-%dT%H:%M:%SZ", &Utc) == 0)
        return "";
    return Text;
}

struct RunColumn
{
    const char* Name;
    Cell (*Value)(const RunSummary& Run);
};

// The order here is both the CSV column order and the JSON member order, and the names are written
// as they stand, without quoting or escaping. A start-up code of 0 means that there is none and
// becomes Null.
const RunColumn RunColumns[] = {
    {RecordFormat::KeyStart, [](const RunSummary& R) { return R.StartKnown ? Text(R.Start) : Cell(); }},
    {"start_utc", [](const RunSummary& R) { return R.StartKnown ? Text(UtcText(R.StartUtc)) : Cell(); }},
    {RecordFormat::KeyRobot, [](const RunSummary& R) { return Whole(R.RobotKnown, R.Robot); }},
    {RecordFormat::KeyVerdict, [](const RunSummary& R) { return Text(R.Verdict); }},
    {RecordFormat::KeySummaryLines, [](const RunSummary& R) { return Count(R.Lines); }},
    {RecordFormat::KeySummaryErrors, [](const RunSummary& R) { return Count(R.Errors); }},
    {RecordFormat::KeySummaryAcknowledged, [](const RunSummary& R) { return Count(R.Acknowledged); }},
    {"failing_checks",
     [](const RunSummary& R) {
         Cell C;
         C.Type = Cell::List;
         C.Items = &R.FailingChecks;
         return C;
     }},
    {"failing_checks_not_shown", [](const RunSummary& R) { return Count(RunHistory::FailingChecksNotShown(R)); }},
    {"startup_step", [](const RunSummary& R) { return Text(R.StartupStep); }},
    {"startup_code", [](const RunSummary& R) { return Whole(R.StartupCode != 0, R.StartupCode); }},
    {RecordFormat::KeySignal, [](const RunSummary& R) { return Text(R.Signal); }},
    {RecordFormat::KeyBatteryElectronics, [](const RunSummary& R) { return Real(R.BatteryElectronics_V); }},
    {RecordFormat::KeyBatteryPower, [](const RunSummary& R) { return Real(R.BatteryPower_V); }},
    {RecordFormat::KeyRoll, [](const RunSummary& R) { return Real(R.Roll_rad); }},
    {RecordFormat::KeyPitch, [](const RunSummary& R) { return Real(R.Pitch_rad); }},
    {RecordFormat::KeyFormat, [](const RunSummary& R) { return Whole(true, R.Format); }},
    {RecordFormat::KeySoftwareVersion, [](const RunSummary& R) { return Text(R.SoftwareVersion); }},
    {RecordFormat::KeyRunDirectory, [](const RunSummary& R) { return Text(R.RunDirectory); }},
    {"path", [](const RunSummary& R) { return Text(R.Path); }},
};

struct RobotColumn
{
    // Rows come from RunHistory::Robots(), which sets Last for each robot it returns; the columns
    // below dereference it without a test.
    const char* Name;
    Cell (*Value)(const RobotSummary& Robot, time_t Now);
};

const RobotColumn RobotColumns[] = {
    {RecordFormat::KeyRobot, [](const RobotSummary& S, time_t) { return Whole(S.RobotKnown, S.Robot); }},
    {"runs", [](const RobotSummary& S, time_t) { return Count(S.Runs); }},
    {"failed", [](const RobotSummary& S, time_t) { return Count(S.Failed); }},
    {"aborted", [](const RobotSummary& S, time_t) { return Count(S.Aborted); }},
    {"last_start",
     [](const RobotSummary& S, time_t) { return S.Last->StartKnown ? Text(S.Last->Start) : Cell(); }},
    {"last_verdict", [](const RobotSummary& S, time_t) { return Text(S.Last->Verdict); }},
    {"last_age_s",
     [](const RobotSummary& S, time_t Now) {
         // Negative when the start lies after Now. For an unknown start the difference is still
         // computed, but Whole drops it.
         return Whole(S.Last->StartKnown, static_cast<long long>(Now) - S.Last->StartUtc);
     }},
    {RecordFormat::KeyBatteryElectronics, [](const RobotSummary& S, time_t) { return Real(S.BatteryElectronics_V); }},
    {RecordFormat::KeyBatteryPower, [](const RobotSummary& S, time_t) { return Real(S.BatteryPower_V); }},
};

// Only for Integer and Real cells. to_chars ignores the locale, so the decimal point never turns
// into a comma that would split a CSV field, and it writes the shortest digits that read back as
// the same double: 22.8 stays 22.8.
void AppendNumber(std::string* Out, const Cell& C)
{
    char Text[32];
    const auto Result = C.Type == Cell::Integer ? std::to_chars(Text, Text + sizeof Text, C.Whole)
                                                : std::to_chars(Text, Text + sizeof Text, C.Number);
    // to_chars writes no terminating zero; the end comes from Result.ptr.
    Out->append(Text, Result.ptr);
}

void AppendJsonString(std::string* Out, const std::string& Value)
{
    Out->push_back('"');
    RunHistory::AppendEscaped(Out, Value, RunHistory::Escaping::Json);
    Out->push_back('"');
}

void AppendJson(std::string* Out, const char* Name, const Cell& C, bool First)
{
    // The first member also opens the object; the closing brace is left to the caller, after its
    // last column.
    Out->append(First ? "{\"" : ",\"");
    Out->append(Name);
    Out->append("\":");
    switch (C.Type) {
    case Cell::Null: Out->append("null"); break;
    case Cell::Integer:
    case Cell::Real: AppendNumber(Out, C); break;
    case Cell::Text: AppendJsonString(Out, C.Chars); break;
    case Cell::List:
        // A list without items is written as [], not null.
        Out->push_back('[');
        for (size_t i = 0; i < C.Items->size(); i++) {
            if (i > 0)
                Out->push_back(',');
            AppendJsonString(Out, (*C.Items)[i]);
        }
        Out->push_back(']');
        break;
    }
}

// RFC 4180: a field with a comma, a quote or a line break is quoted, its quotes doubled.
// Line breaks are escaped before that, so a row is always one line. Text that a
// spreadsheet would take for a formula starts with a quote mark instead.
void AppendCsvText(std::string* Out, const std::string& Value)
{
    // The order of the steps matters: escape, then guard against formulas, then quote. The text
    // =SUM(1,2) gets a quote mark in front, and its comma then has the whole field quoted:
    // "'=SUM(1,2)". Escaping first also leaves no zero byte, which strchr would match as the end
    // of FormulaStarts. Numbers do not pass here, so a negative roll keeps its plain minus sign.
    std::string Shown = RunHistory::Printable(Value);
    if (!Shown.empty() && strchr(FormulaStarts, Shown[0]) != nullptr)
        Shown.insert(0, 1, '\'');
    if (Shown.find_first_of(",\"") == std::string::npos) {
        Out->append(Shown);
        return;
    }
    Out->push_back('"');
    for (const char C : Shown) {
        if (C == '"')
            Out->push_back('"');
        Out->push_back(C);
    }
    Out->push_back('"');
}

void AppendCsv(std::string* Out, const Cell& C, bool First)
{
    if (!First)
        Out->push_back(',');
    // Null writes nothing after its comma, so the row keeps its number of fields.
    switch (C.Type) {
    case Cell::Null: break;
    case Cell::Integer:
    case Cell::Real: AppendNumber(Out, C); break;
    case Cell::Text: AppendCsvText(Out, C.Chars); break;
    case Cell::List: {
        // Joined before it is escaped and quoted, so that the list is one field and the formula
        // guard looks at its first character only.
        std::string Joined;
        for (size_t i = 0; i < C.Items->size(); i++) {
            if (i > 0)
                Joined.append(ChecksSeparator);
            Joined.append((*C.Items)[i]);
        }
        AppendCsvText(Out, Joined);
        break;
    }
    }
}

// Taking the array by reference lets N be deduced, so one function serves both column tables; all
// it needs of a column is its Name.
template <typename Column, size_t N>
void PrintHeader(FILE* Out, const Column (&Columns)[N])
{
    std::string Line;
    for (size_t i = 0; i < N; i++) {
        if (i > 0)
            Line.push_back(',');
        Line.append(Columns[i].Name);
    }
    Line.append("\r\n");
    fwrite(Line.data(), 1, Line.size(), Out);
}

} // namespace

int RunHistory::FailingChecksNotShown(const RunSummary& Run)
{
    // Takes the larger of the two counts, so that an unknown Errors (-1) never lowers the result.
    // With 5 failing checks counted, 7 errors, 3 messages kept and the start-up step shown alone,
    // 7 - 3 - 1 leaves 3.
    const int All = std::max(Run.FailingCheckCount, Run.Errors);
    return std::max(0, All - static_cast<int>(Run.FailingChecks.size()) - (StepShownAlone(Run) ? 1 : 0));
}

// Appends without a line end; Print adds it. Pitch is not padded, since only the optional trouble
// text of varying length follows it.
void RunHistory::AppendLine(std::string* Out, const RunSummary& Run)
{
    Padded(Out, WhenText(Run), TimeWidth);
    Out->append("  robot ");
    Padded(Out, RobotText(Run.RobotKnown, Run.Robot), RobotWidth);
    Out->append("  ");
    Padded(Out, VerdictText(Run.Verdict), VerdictWidth);
    Out->append("  errors ");
    Padded(Out, CountText(Run.Errors), CountWidth);
    Out->append("  electronics ");
    Padded(Out, ReadingText(Run.BatteryElectronics_V, Implausible(Run, ElectronicsBit), VoltsFormat), VoltsWidth);
    Out->append("  power ");
    Padded(Out, ReadingText(Run.BatteryPower_V, Implausible(Run, PowerBit), VoltsFormat), VoltsWidth);
    Out->append("  roll ");
    Padded(Out, ReadingText(Run.Roll_rad, Implausible(Run, RollBit), RadiansFormat), RadiansWidth);
    Out->append("  pitch ");
    Out->append(ReadingText(Run.Pitch_rad, Implausible(Run, PitchBit), RadiansFormat));
    AppendTrouble(Out, Run);
}

std::string RunHistory::FormatLine(const RunSummary& Run)
{
    std::string Line;
    AppendLine(&Line, Run);
    return Line;
}

void RunHistory::Print(FILE* Out) const
{
    Print(Out, OutputFormat::Text);
}

void RunHistory::Print(FILE* Out, OutputFormat Format) const
{
    // Written before the loop, so that a history without runs still gives a CSV with its header.
    if (Format == OutputFormat::Csv)
        PrintHeader(Out, RunColumns);
    std::string Line;
    for (const RunSummary& Run : Loaded) {
        // Clearing keeps the capacity, so the one buffer is reused for all runs.
        Line.clear();
        bool First = true;
        switch (Format) {
        case OutputFormat::Text: AppendLine(&Line, Run); break;
        case OutputFormat::Csv:
            for (const RunColumn& C : RunColumns) {
                AppendCsv(&Line, C.Value(Run), First);
                First = false;
            }
            // Together with the line feed shared by all formats below, this ends the row in CR LF
            // like the header.
            Line.push_back('\r');
            break;
        case OutputFormat::Json:
            for (const RunColumn& C : RunColumns) {
                AppendJson(&Line, C.Name, C.Value(Run), First);
                First = false;
            }
            Line.push_back('}');
            break;
        }
        Line.push_back('\n');
        fwrite(Line.data(), 1, Line.size(), Out);
    }
}

// One pass over the runs, which relies on Load having sorted them oldest first. The Last pointers
// lead into Loaded, so the result must not be used after another Load.
std::vector<RobotSummary> RunHistory::Robots() const
{
    // Unknown robots after the known ones.
    std::map<std::pair<bool, int>, RobotSummary> ByRobot;
    for (const RunSummary& Run : Loaded) {
        // The key starts with "not known", and false sorts before true: known robots come first,
        // by number. Runs of no known robot share the key {true, 0} and so form a single entry.
        RobotSummary& S = ByRobot[{!Run.RobotKnown, Run.RobotKnown ? Run.Robot : 0}];
        S.RobotKnown = Run.RobotKnown;
        S.Robot = Run.Robot;
        S.Runs++;
        // The comparison adds 1 or 0. A run with any other verdict shows up in Runs alone, so
        // failed and aborted need not add up with the passes to the total.
        S.Failed += Run.Verdict == RecordFormat::VerdictFail;
        S.Aborted += Run.Verdict == RecordFormat::VerdictAborted;
        S.Last = &Run; // oldest first: the last one seen is the latest
        // Only a finite reading replaces the one held, so a voltage may come from an older run
        // than Last, and the two batteries from different runs.
        if (std::isfinite(Run.BatteryElectronics_V))
            S.BatteryElectronics_V = Run.BatteryElectronics_V;
        if (std::isfinite(Run.BatteryPower_V))
            S.BatteryPower_V = Run.BatteryPower_V;
    }
    std::vector<RobotSummary> Robots;
    for (const auto& Entry : ByRobot)
        Robots.push_back(Entry.second);
    return Robots;
}

void RunHistory::AppendRobotLine(std::string* Out, const RobotSummary& S, time_t Now)
{
    Out->append("robot ");
    Padded(Out, RobotText(S.RobotKnown, S.Robot), RobotWidth);
    Append(Out, "  runs %d  failed %d  aborted %d  last ", S.Runs, S.Failed, S.Aborted);
    Padded(Out, WhenText(*S.Last), TimeWidth);
    Out->append("  ");
    Padded(Out, VerdictText(S.Last->Verdict), VerdictWidth);
    Out->append("  ");
    Out->append(S.Last->StartKnown ? AgeText(S.Last->StartUtc, Now) : Unknown);
    Out->append("  electronics ");
    // The summary carries no implausible marks, hence false: a robot without a usable voltage in
    // its runs shows "-".
    Out->append(ReadingText(S.BatteryElectronics_V, false, VoltsFormat));
    Out->append("  power ");
    Out->append(ReadingText(S.BatteryPower_V, false, VoltsFormat));
}

void RunHistory::PrintRobots(FILE* Out, OutputFormat Format, time_t Now) const
{
    if (Format == OutputFormat::Csv)
        PrintHeader(Out, RobotColumns);
    std::string Line;
    // The returned vector lives until the loop ends, and its Last pointers lead into Loaded, not
    // into the vector.
    for (const RobotSummary& S : Robots()) {
        Line.clear();
        bool First = true;
        switch (Format) {
        case OutputFormat::Text: AppendRobotLine(&Line, S, Now); break;
        case OutputFormat::Csv:
            for (const RobotColumn& C : RobotColumns) {
                AppendCsv(&Line, C.Value(S, Now), First);
                First = false;
            }
            Line.push_back('\r');
            break;
        case OutputFormat::Json:
            for (const RobotColumn& C : RobotColumns) {
                AppendJson(&Line, C.Name, C.Value(S, Now), First);
                First = false;
            }
            Line.push_back('}');
            break;
        }
        Line.push_back('\n');
        fwrite(Line.data(), 1, Line.size(), Out);
    }
}
