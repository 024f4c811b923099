// The history as text lines, CSV and JSON Lines, per run and per robot.
#include "RunOutput.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "RunReadings.h"
#include "RunFailures.h"
#include "RunRecordFormat.h"
#include "TextEscape.h"

namespace {

// Turns the fleet's runs and robots into output lines, in one of three forms. Text lines are built
// field by field with padded columns. CSV and JSON Lines share one column table per kind of row:
// each column's function makes a Cell from the row, and the form decides how that Cell is written,
// so both carry the same values in the same order. Each line is gathered in a string that Write
// ends, sends out and empties for the next one.
const char Unknown[] = "?";
const char NotMeasured[] = "-";
// AppendCsvText compares the first character of a text field with these.
const char FormulaStarts[] = "=+-@";
const char NoRunInWindow[] = "no run in the window";
const char NotInLatest[] = "not measured in the latest run";
// Indexed by the reading numbers of RunReadings, so the names must stand in the order of those
// numbers.
const char* const ReadingColumns[RunReadings::Count] = {"electronics", "power", "roll", "pitch"};

const size_t TimeWidth = 25; // 2024-05-01 10:03:07+02:00
const size_t RobotWidth = 3;
const size_t VerdictWidth = 7; // aborted
const size_t StateWidth = 12;  // ✓ never seen
const size_t CountWidth = 2;
const size_t VoltsWidth = 6;   // 22.80V
const size_t RadiansWidth = 6; // -0.012

// The attribute lets the compiler check the arguments against the format; it stands on a separate
// declaration because GCC does not take it there on a definition.
void Append(std::string* Out, const char* Format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string* Out, const char* Format, ...)
{
    char Text[96];
    va_list Arguments;
    va_start(Arguments, Format);
    const int Length = vsnprintf(Text, sizeof Text, Format, Arguments);
    va_end(Arguments);
    // vsnprintf returns the length the whole text would have had, so it is held to the 95
    // characters that fit: a longer text is cut, never read past the buffer. A negative result, an
    // error, appends nothing.
    if (Length > 0)
        Out->append(Text, static_cast<size_t>(std::min<int>(Length, sizeof Text - 1)));
}

// The columns of the text lines stand under each other; a field of several
// bytes per character (a mark) counts as one.
size_t Shown(const std::string& Field)
{
    size_t Count = 0;
    // In UTF-8 every byte of a character after its first has the form 10xxxxxx, and those are left
    // out. The mark ✓ is the bytes e2 9c 93: only e2 counts, so it gives 1.
    for (const char C : Field)
        Count += (static_cast<unsigned char>(C) & 0xc0) != 0x80;
    return Count;
}

// Fills up with spaces on the right. A field wider than its column is written whole and moves the
// rest of its line to the right, so no value is ever cut.
void Padded(std::string* Out, const std::string& Field, size_t Width)
{
    Out->append(Field);
    const size_t Length = Shown(Field);
    if (Length < Width)
        Out->append(Width - Length, ' ');
}

std::string CountText(int Count)
{
    return Count == RunSummary::Unknown ? Unknown : std::to_string(Count);
}

std::string RobotText(bool Known, int Robot)
{
    return Known ? std::to_string(Robot) : Unknown;
}

// A run's reading in its column: the value and its unit without a space.
std::string RunReading(const RunSummary& Run, size_t Which)
{
    // Asked before the value is looked at, so an implausible reading shows as "?" and its number
    // does not appear; "-" is left for a reading that is not there.
    if (RunReadings::Implausible(Run, Which))
        return Unknown;
    const double Value = RunReadings::Value(Run, Which);
    if (std::isnan(Value))
        return NotMeasured;
    // The comparison relies on the two voltages being numbered up to Power and the angles after
    // it. A reading added among them needs this test looked at again.
    return RunReadings::Number(Value, Which) + (Which <= RunReadings::Power ? "V" : "");
}

std::string VerdictText(const std::string& Verdict)
{
    return Verdict.empty() ? Unknown : TextEscape::Printable(Verdict);
}

// What went wrong in a run: its failures and the signal that ended it.
void AppendTrouble(std::string* Out, const RunSummary& Run)
{
    // Failures that are known only by number, with no item to show, still count as failures here.
    const bool Failures = !RunFailures::Items(Run).empty() || RunFailures::NotShown(Run) > 0;
    if (Failures) {
        Out->append("  failing: ");
        RunFailures::AppendPrintable(Out, Run);
    }
    if (!Run.Signal.empty()) {
        // After failures the signal is one more entry of the same list; alone it starts its own
        // column with two spaces. A run with neither adds nothing to the line.
        Out->append(Failures ? RunFailures::Separator : "  ");
        Out->append("ended by ");
        TextEscape::AppendPrintable(Out, Run.Signal);
    }
}

// ---- Columns of CSV and JSON Lines: one table each, for the header, the rows and the objects.

struct Cell
{
    // Type says which member holds the value: Whole for Boolean and Integer, Number for Real,
    // Chars for Text, Items for List. A Cell left as it is made is Null: an empty CSV field, null
    // in JSON.
    enum Kind { Null, Boolean, Integer, Real, Text, List } Type = Null;
    long long Whole = 0;
    double Number = 0;
    std::string Chars;
    std::vector<std::string> Items;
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

// RunSummary::Unknown is a marker and not a count, so it becomes Null and the marker's number
// never reaches the output.
Cell Count(int Value)
{
    return Whole(Value != RunSummary::Unknown, Value);
}

// NaN and the infinities become Null, since JSON has no way to write them as numbers.
Cell Real(double Value)
{
    Cell C;
    if (std::isfinite(Value)) {
        C.Type = Cell::Real;
        C.Number = Value;
    }
    return C;
}

// An empty string counts as not known: it becomes null in JSON and not "".
Cell Text(const std::string& Value)
{
    Cell C;
    if (!Value.empty()) {
        C.Type = Cell::Text;
        C.Chars = Value;
    }
    return C;
}

// Gives, for example, 2024-05-01T08:03:07Z, 20 characters. A time that cannot be converted gives
// an empty string, which Text turns into Null.
std::string UtcText(time_t Time)
{
    struct tm Utc;
    char Text[32];
    if (gmtime_r(&Time, &Utc) == nullptr || strftime(Text, sizeof Text, "%Y-%m-%dT%H:%M:%SZ", &Utc) == 0)
        return "";
    return Text;
}

Cell Truth(bool Value)
{
    Cell C;
    C.Type = Cell::Boolean;
    C.Whole = Value;
    return C;
}

// Stays a List when empty, so JSON gets [] and not null; in CSV both are an empty field.
Cell Items(std::vector<std::string> Values)
{
    Cell C;
    C.Type = Cell::List;
    C.Items = std::move(Values);
    return C;
}


// The failures as items of a list: "message ×3".
std::vector<std::string> FailureItems(const RunSummary& Run)
{
    std::vector<std::string> Items;
    for (const RunFailures::Item& I : RunFailures::Items(Run))
        Items.push_back(I.Message + RunFailures::CountText(I.Count));
    return Items;
}

// Takes null for a run that does not exist, so the robot columns can pass their pointers on
// without a test of their own.
Cell StartOf(const RunSummary* Run)
{
    return Run != nullptr && Run->StartKnown ? Text(Run->Start) : Cell();
}

// Value is a plain function pointer: the lambdas in the table can capture nothing and must work
// from the row alone.
struct RunColumn
{
    const char* Name;
    Cell (*Value)(const RunSummary& Run);
};

// The order here is the order of the CSV columns and of the JSON keys. A start of
// 2024-05-01T10:03:07+02:00 stands beside a start_utc of 2024-05-01T08:03:07Z, which can be
// compared across time zones. A startup_code of 0 is written as Null.
const RunColumn RunColumns[] = {
    {RecordFormat::KeyStart, [](const RunSummary& R) { return StartOf(&R); }},
    {"start_utc", [](const RunSummary& R) { return R.StartKnown ? Text(UtcText(R.StartUtc)) : Cell(); }},
    {RecordFormat::KeyRobot, [](const RunSummary& R) { return Whole(R.RobotKnown, R.Robot); }},
    {RecordFormat::KeyVerdict, [](const RunSummary& R) { return Text(R.Verdict); }},
    {RecordFormat::KeySummaryLines, [](const RunSummary& R) { return Count(R.Lines); }},
    {RecordFormat::KeySummaryErrors, [](const RunSummary& R) { return Count(R.Errors); }},
    {RecordFormat::KeySummaryAcknowledged, [](const RunSummary& R) { return Count(R.Acknowledged); }},
    {"failing_checks", [](const RunSummary& R) { return Items(FailureItems(R)); }},
    {"failing_checks_not_shown", [](const RunSummary& R) { return Count(RunFailures::NotShown(R)); }},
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

// As for the runs, with the fleet as a second argument, which state_text needs for its wording.
struct RobotColumn
{
    const char* Name;
    Cell (*Value)(const RobotStatus& Robot, const FleetModel& Fleet);
};

// A reading's three columns: the latest run's value, and the last measured one and its start.
template <size_t Which>
Cell LatestValue(const RobotStatus& S, const FleetModel&)
{
    return S.Values[Which].InLatest ? Real(S.Values[Which].Value) : Cell();
}
// Written whether or not the value is from the latest run, so it can hold a number where
// LatestValue gives Null; LastStart then tells how old it is.
template <size_t Which>
Cell LastValue(const RobotStatus& S, const FleetModel&)
{
    return Real(S.Values[Which].Value);
}
template <size_t Which>
Cell LastStart(const RobotStatus& S, const FleetModel&)
{
    return StartOf(S.Values[Which].From);
}

// Key must be a string literal, since the suffixes are joined to it at compile time: "roll_rad"
// gives the columns roll_rad, roll_rad_last and roll_rad_last_start. Which is a template argument
// and so must be a constant.
#define READING_COLUMNS(Which, Key)                                                                                    \
    {Key, LatestValue<Which>}, {Key "_last", LastValue<Which>}, {Key "_last_start", LastStart<Which>}

const RobotColumn RobotColumns[] = {
    {RecordFormat::KeyRobot, [](const RobotStatus& S, const FleetModel&) { return Whole(S.Known, S.Robot); }},
    {"state", [](const RobotStatus& S, const FleetModel&) { return Text(FleetModel::Look(S.State).Key); }},
    {"state_text", [](const RobotStatus& S, const FleetModel& F) { return Text(F.StateText(S)); }},
    {"expected", [](const RobotStatus& S, const FleetModel&) { return Truth(S.Expected); }},
    {"silent", [](const RobotStatus& S, const FleetModel&) { return Truth(S.Silent); }},
    {"runs", [](const RobotStatus& S, const FleetModel&) { return Whole(true, static_cast<long long>(S.Runs)); }},
    {"window_runs",
     [](const RobotStatus& S, const FleetModel&) { return Whole(true, static_cast<long long>(S.Window.size())); }},
    {"window_failed",
     [](const RobotStatus& S, const FleetModel&) { return Whole(true, static_cast<long long>(S.WindowFailed)); }},
    {"window_aborted",
     [](const RobotStatus& S, const FleetModel&) { return Whole(true, static_cast<long long>(S.WindowAborted)); }},
    {"last_start", [](const RobotStatus& S, const FleetModel&) { return StartOf(S.Latest); }},
    {"last_verdict",
     [](const RobotStatus& S, const FleetModel&) { return S.Latest != nullptr ? Text(S.Latest->Verdict) : Cell(); }},
    {"last_age_s",
     [](const RobotStatus& S, const FleetModel&) { return Whole(S.Latest != nullptr && S.Latest->StartKnown, S.Age_s); }},
    {"last_passed_start", [](const RobotStatus& S, const FleetModel&) { return StartOf(S.LatestPassed); }},
    {"failing_checks",
     [](const RobotStatus& S, const FleetModel&) {
         // A robot with no run gets an empty list, so in JSON this key holds an array for every
         // robot; the count below is null for such a robot.
         return S.Latest != nullptr ? Items(FailureItems(*S.Latest)) : Items({});
     }},
    {"failing_checks_not_shown",
     [](const RobotStatus& S, const FleetModel&) {
         return S.Latest != nullptr ? Count(RunFailures::NotShown(*S.Latest)) : Cell();
     }},
    READING_COLUMNS(RunReadings::Electronics, "battery_electronics_V"),
    READING_COLUMNS(RunReadings::Power, "battery_power_V"),
    READING_COLUMNS(RunReadings::Roll, "roll_rad"),
    READING_COLUMNS(RunReadings::Pitch, "pitch_rad"),
    {"watch",
     [](const RobotStatus& S, const FleetModel&) {
         std::vector<std::string> Reasons;
         for (const WatchReason& W : S.Watch)
             Reasons.push_back(W.Text);
         return Items(Reasons);
     }},
};

// For Integer and Real cells only: a Cell of another type would be written as its Whole.
void AppendNumber(std::string* Out, const Cell& C)
{
    if (C.Type == Cell::Real) {
        RunReadings::AppendShortest(Out, C.Number);
        return;
    }
    char Text[32];
    // to_chars writes no terminating zero, so the end it returns bounds the append. The longest
    // long long takes 20 characters with its sign, so 32 are enough. It does not depend on the
    // locale.
    Out->append(Text, std::to_chars(Text, Text + sizeof Text, C.Whole).ptr);
}

void AppendJsonString(std::string* Out, const std::string& Value)
{
    Out->push_back('"');
    TextEscape::Append(Out, Value, TextEscape::Form::Json);
    Out->push_back('"');
}

// First opens the object and the later members put a comma before themselves; AppendRow closes it.
// The name is written without escaping, so a column's name must not hold a quote or a backslash.
void AppendJson(std::string* Out, const char* Name, const Cell& C, bool First)
{
    Out->append(First ? "{\"" : ",\"");
    Out->append(Name);
    Out->append("\":");
    switch (C.Type) {
    case Cell::Null: Out->append("null"); break;
    case Cell::Boolean: Out->append(C.Whole ? "true" : "false"); break;
    case Cell::Integer:
    case Cell::Real: AppendNumber(Out, C); break;
    case Cell::Text: AppendJsonString(Out, C.Chars); break;
    case Cell::List:
        Out->push_back('[');
        for (size_t i = 0; i < C.Items.size(); i++) {
            if (i > 0)
                Out->push_back(',');
            AppendJsonString(Out, C.Items[i]);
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
    // The order matters: the formula test looks at the text as it will be written, and the added
    // mark ends up inside the quotes. So =1,2 becomes '=1,2 and then "'=1,2". Numbers do not pass
    // through here, so a roll of -0.012 keeps its minus sign as first character.
    std::string Shown = TextEscape::Printable(Value);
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
    switch (C.Type) {
    case Cell::Null: break;
    case Cell::Boolean: Out->append(C.Whole ? "true" : "false"); break;
    case Cell::Integer:
    case Cell::Real: AppendNumber(Out, C); break;
    case Cell::Text: AppendCsvText(Out, C.Chars); break;
    case Cell::List: {
        // The items are joined first and escaped as one field, so a comma or quote in any item
        // puts quotes around the whole list, and the formula test sees the start of the first item
        // only.
        std::string Joined;
        for (size_t i = 0; i < C.Items.size(); i++) {
            if (i > 0)
                Joined.append(RunFailures::Separator);
            Joined.append(C.Items[i]);
        }
        AppendCsvText(Out, Joined);
        break;
    }
    }
}

// N comes from the table itself, so header and rows cannot differ in their number of columns.
// Names are written as they are and must need no quoting.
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


// Context is whatever the column functions take after the row: nothing for runs, the fleet for
// robots. Any format but Csv is written as JSON, so callers must deal with Text before they come
// here.
template <typename Row, typename Column, size_t N, typename... Context>
void AppendRow(std::string* Line, RunOutput::Format As, const Column (&Columns)[N], const Row& R,
               const Context&... C)
{
    bool First = true;
    for (const Column& Col : Columns) {
        if (As == RunOutput::Format::Csv)
            AppendCsv(Line, Col.Value(R, C...), First);
        else
            AppendJson(Line, Col.Name, Col.Value(R, C...), First);
        First = false;
    }
    // Only the first half of the CSV line end: Write adds the line feed, which makes CR LF as in
    // the header, while a JSON line ends in a line feed alone.
    Line->append(As == RunOutput::Format::Csv ? "\r" : "}");
}

// Clears the line after writing it, which the callers rely on: they append the next row to the
// same string without emptying it.
void Write(FILE* Out, std::string* Line)
{
    Line->push_back('\n');
    fwrite(Line->data(), 1, Line->size(), Out);
    Line->clear();
}

} // namespace

std::string RunOutput::StartText(const RunSummary& Run)
{
    if (!Run.StartKnown)
        return Unknown;
    const size_t DateLength = 10; // YYYY-MM-DD, then T
    std::string When = Run.Start;
    // Relies on a known start having its T at index 10: 2024-05-01T10:03:07+02:00 becomes
    // 2024-05-01 10:03:07+02:00. A Start shorter than that must not be marked as known, as this
    // writes at that index unchecked.
    When[DateLength] = ' ';
    return When;
}

void RunOutput::AppendRunLine(std::string* Out, const RunSummary& Run)
{
    Padded(Out, StartText(Run), TimeWidth);
    Out->append("  robot ");
    Padded(Out, RobotText(Run.RobotKnown, Run.Robot), RobotWidth);
    Out->append("  ");
    Padded(Out, VerdictText(Run.Verdict), VerdictWidth);
    Out->append("  errors ");
    Padded(Out, CountText(Run.Errors), CountWidth);
    Out->append("  electronics ");
    Padded(Out, RunReading(Run, RunReadings::Electronics), VoltsWidth);
    Out->append("  power ");
    Padded(Out, RunReading(Run, RunReadings::Power), VoltsWidth);
    Out->append("  roll ");
    Padded(Out, RunReading(Run, RunReadings::Roll), RadiansWidth);
    Out->append("  pitch ");
    // Not padded, being the last fixed column: a run without trouble ends its line here with no
    // trailing spaces.
    Out->append(RunReading(Run, RunReadings::Pitch));
    AppendTrouble(Out, Run);
}

void RunOutput::PrintRuns(FILE* Out, const FleetModel& Fleet, Format As)
{
    // Written before the loop, so an empty window still gives a CSV with its header.
    if (As == Format::Csv)
        PrintHeader(Out, RunColumns);
    std::string Line;
    // The window holds indices into Runs, not runs, and its order is the order of the lines.
    for (size_t i : Fleet.Window()) {
        const RunSummary& Run = Fleet.Runs()[i];
        if (As == Format::Text)
            AppendRunLine(&Line, Run);
        else
            AppendRow(&Line, As, RunColumns, Run);
        Write(Out, &Line);
    }
}

std::string RunOutput::ReadingText(const RobotStatus& Robot, size_t Which)
{
    const ReadingStatus& R = Robot.Values[Which];
    // Without a latest run there is nothing to call missing from it, so this comes before the
    // texts that speak of one.
    if (Robot.Latest == nullptr)
        return NotMeasured;
    if (R.InLatest)
        return RunReadings::Text(R.Value, Which);
    std::string Text = R.Implausible ? "not plausible in the latest run" : NotInLatest;
    // From is the run the last measured value came from; when it is null no such value exists, and
    // the text ends without the brackets.
    if (R.From != nullptr)
        Text += " (last " + RunReadings::Text(R.Value, Which) + ", " + StartText(*R.From) + ")";
    return Text;
}

void RunOutput::AppendRobotLine(std::string* Out, const RobotStatus& S, const FleetModel& Fleet)
{
    const StateLook& Look = FleetModel::Look(S.State);
    Out->append("robot ");
    Padded(Out, RobotText(S.Known, S.Robot), RobotWidth);
    Out->append("  ");
    Padded(Out, std::string(Look.Mark) + " " + Look.Word, StateWidth);
    // Must return here: everything below reads the latest run through this pointer.
    if (S.Latest == nullptr) {
        Out->append(S.Expected ? "  expected, no run read" : "  no run read");
        return;
    }
    Out->append("  last ");
    Padded(Out, StartText(*S.Latest), TimeWidth);
    Out->append("  ");
    Padded(Out, VerdictText(S.Latest->Verdict), VerdictWidth);
    Out->append("  ");
    Out->append(S.Latest->StartKnown ? FleetModel::AgeText(S.Age_s) : Unknown);
    // The first number is the robot's own count of runs, the others are for the window, so a robot
    // can show runs and still have none in the window.
    if (S.Window.empty())
        Append(Out, "  runs %zu  %s", S.Runs, NoRunInWindow);
    else
        Append(Out, "  runs %zu  window %zu (failed %zu, aborted %zu)", S.Runs, S.Window.size(), S.WindowFailed,
               S.WindowAborted);
    for (size_t w = 0; w < RunReadings::Count; w++) {
        const ReadingStatus& R = S.Values[w];
        Out->append("  ");
        Out->append(ReadingColumns[w]);
        Out->append(" ");
        // An implausible reading also goes through the latest run, where RunReading decides
        // between the value and "?"; only a reading missing from that run falls back to an older
        // one.
        if (R.InLatest || R.Implausible) {
            Out->append(RunReading(*S.Latest, w));
            continue;
        }
        Out->append(NotInLatest);
        if (R.From != nullptr)
            Out->append(" (last ").append(RunReading(*R.From, w)).append(" at ").append(StartText(*R.From)).append(")");
    }
    // The reason for the state is added for every state but passed, at the end, where its length
    // disturbs no column.
    if (S.State != RobotState::Passed) {
        Out->append("  -- ");
        TextEscape::AppendPrintable(Out, Fleet.StateText(S));
    }
}

void RunOutput::PrintSummary(FILE* Out, const FleetModel& Fleet, Format As)
{
    if (As == Format::Csv)
        PrintHeader(Out, RobotColumns);
    std::string Line;
    for (const RobotStatus& S : Fleet.Robots()) {
        if (As == Format::Text)
            AppendRobotLine(&Line, S, Fleet);
        else
            AppendRow(&Line, As, RobotColumns, S, Fleet);
        Write(Out, &Line);
    }
    // For text only: in CSV or JSON Lines this line would be read as one more robot. Line is empty
    // here, as Write cleared it or no robot was written.
    if (As == Format::Text) {
        Append(&Line, "records not read: %zu", Fleet.UnreadCount());
        Write(Out, &Line);
    }
}
