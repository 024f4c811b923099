// One check-up record read in one pass, without its document: the summary fields,
// and for a run's page its lines and settings.
#include "RunRecordReader.h"

#include "CheckNames.h"
#include "HistoryTime.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "RunRecordFormat.h"

using nlohmann::json;

namespace {

const double NoValue = std::numeric_limits<double>::quiet_NaN();
const int MaxStartupCode = -1; // Talvorn::Init's failures, -1 to -4
const int MinStartupCode = -4;
const int FirstFormatWithSoftwareVersion = 2; // and with startup and signal

// What a value in the record stands for, found from its key and where it sits.
enum class Field : unsigned char {
    // Being zero, it is what the Key array starts with; Take drops a value whose field is None.
    None,
    // top level
    Format,
    SoftwareVersion,
    Robot,
    Start,
    End,
    Settings,
    RunDirectory,
    Startup,
    Signal,
    Lines,
    LinesNotKept,
    Readings,
    Summary,
    // in startup
    Step,
    Code,
    // in a line
    Message,
    Status,
    Acknowledged,
    Wait,
    // in summary
    SummaryLines,
    SummaryErrors,
    SummaryAcknowledged,
    Verdict,
    // in readings and settings
    Reading,
    Setting,
};

// One key of one level. Each level has its own table, so a key counts only in the place where it
// belongs.
struct KeyName
{
    const char* Name;
    Field Id;
};

const KeyName TopKeys[] = {
    {RecordFormat::KeyFormat, Field::Format},       {RecordFormat::KeySoftwareVersion, Field::SoftwareVersion},
    {RecordFormat::KeyRobot, Field::Robot},         {RecordFormat::KeyStart, Field::Start},
    {RecordFormat::KeyEnd, Field::End},             {RecordFormat::KeySettings, Field::Settings},
    {RecordFormat::KeyRunDirectory, Field::RunDirectory}, {RecordFormat::KeyStartup, Field::Startup},
    {RecordFormat::KeySignal, Field::Signal},       {RecordFormat::KeyLines, Field::Lines},
    {RecordFormat::KeyLinesNotKept, Field::LinesNotKept}, {RecordFormat::KeyReadings, Field::Readings},
    {RecordFormat::KeySummary, Field::Summary},
};
const KeyName StartupKeys[] = {{RecordFormat::KeyStep, Field::Step}, {RecordFormat::KeyCode, Field::Code}};
const KeyName LineKeys[] = {
    {RecordFormat::KeyMessage, Field::Message},
    {RecordFormat::KeyStatus, Field::Status},
    {RecordFormat::KeyAcknowledged, Field::Acknowledged},
    {RecordFormat::KeyWait, Field::Wait},
};
const KeyName SummaryKeys[] = {
    {RecordFormat::KeySummaryLines, Field::SummaryLines},
    {RecordFormat::KeySummaryErrors, Field::SummaryErrors},
    {RecordFormat::KeySummaryAcknowledged, Field::SummaryAcknowledged},
    {RecordFormat::KeyVerdict, Field::Verdict},
};

// The readings, in the order of the bits of RunSummary::ImplausibleReadings.
struct ReadingField
{
    const char* Key;
    double RunSummary::*Value;
    double Min;
    double Max;
};
// The index of a row is also its bit: roll, at index 2, sets bit value 4. RunReadings::Table must
// keep the same order, because RunReadings::Implausible shifts by its own index.
const ReadingField ReadingFields[] = {
    {RecordFormat::KeyBatteryElectronics, &RunSummary::BatteryElectronics_V, RunSummary::PlausibleMin_V,
     RunSummary::PlausibleMax_V},
    {RecordFormat::KeyBatteryPower, &RunSummary::BatteryPower_V, RunSummary::PlausibleMin_V,
     RunSummary::PlausibleMax_V},
    {RecordFormat::KeyRoll, &RunSummary::Roll_rad, -RunSummary::PlausibleMax_rad, RunSummary::PlausibleMax_rad},
    {RecordFormat::KeyPitch, &RunSummary::Pitch_rad, -RunSummary::PlausibleMax_rad, RunSummary::PlausibleMax_rad},
};
const int NoReading = -1;

// N comes from the array itself, so a table can grow without a count to maintain. A key not in the
// table gives None, and its value is skipped without failing the record.
template <size_t N>
Field Lookup(const KeyName (&Table)[N], const std::string& Key)
{
    for (const KeyName& K : Table)
        if (Key == K.Name)
            return K.Id;
    return Field::None;
}

// One value of the record as the parser hands it over.
struct Scalar
{
    // Type tells which of the other members hold something; the rest keep their defaults.
    enum Kind { Null, Boolean, Integer, Real, Text } Type = Null;
    long long Whole = 0;        // Integer, when it fits
    // 9223372036854775808 is one more than long long holds: WholeFits turns false and Whole stays
    // 0, while Number still carries the approximate value.
    bool WholeFits = true;      // false for an integer beyond long long
    double Number = 0;          // Integer and Real
    bool Truth = false;         // Boolean
    // Points at the parser's own string, so it is good only during the callback; whoever keeps the
    // text must copy or swap it out.
    std::string* Chars = nullptr; // Text
};

// An integer within [Min, Max]; anything else is unknown.
bool WholeIn(const Scalar& V, long long Min, long long Max, long long* Out)
{
    // A number written with a fraction or exponent is Real and is refused here, even 3.0. Out is
    // left untouched on failure, so callers use it only after true.
    if (V.Type != Scalar::Integer || !V.WholeFits || V.Whole < Min || V.Whole > Max)
        return false;
    *Out = V.Whole;
    return true;
}

// A count of 3000000000 exceeds INT_MAX and becomes Unknown rather than a narrowed figure; so do a
// negative number, null and text.
void CountInto(const Scalar& V, int* Count)
{
    long long Value;
    *Count = WholeIn(V, 0, INT_MAX, &Value) ? static_cast<int>(Value) : RunSummary::Unknown;
}

// The SAX handler: keeps the summary fields of one record, and for a run's page
// its lines and settings, without building the document.
class RecordReader
{
public:
    // The parser drives this class by its callbacks: key() notes which field comes next, the value
    // callbacks wrap the value in a Scalar, and Take stores it. Both pointers are borrowed; a null
    // Detail means that only the summary is wanted.
    RecordReader(RunSummary* Run, RunDetail* Detail) : Run(Run), Detail(Detail) {}

    bool null() { return Take(Scalar()); }
    bool boolean(bool Value)
    {
        Scalar V;
        V.Type = Scalar::Boolean;
        V.Truth = Value;
        return Take(V);
    }
    // The parser calls this for negative integers and number_unsigned for the others, so both must
    // lead to the same Scalar type.
    bool number_integer(json::number_integer_t Value)
    {
        Scalar V;
        V.Type = Scalar::Integer;
        V.Whole = Value;
        V.Number = static_cast<double>(Value);
        return Take(V);
    }
    bool number_unsigned(json::number_unsigned_t Value)
    {
        Scalar V;
        V.Type = Scalar::Integer;
        V.WholeFits = Value <= static_cast<json::number_unsigned_t>(LLONG_MAX);
        V.Whole = V.WholeFits ? static_cast<long long>(Value) : 0;
        V.Number = static_cast<double>(Value);
        return Take(V);
    }
    // Integers too large for 64 bits also arrive here, as Real, and so are never taken for a count
    // or a code.
    bool number_float(json::number_float_t Value, const std::string&)
    {
        Scalar V;
        V.Type = Scalar::Real;
        V.Number = Value;
        return Take(V);
    }
    bool string(std::string& Value)
    {
        Scalar V;
        V.Type = Scalar::Text;
        V.Chars = &Value;
        return Take(V);
    }
    // JSON text has no binary values, but the parser's handler interface requires the method.
    bool binary(json::binary_t&) { return Take(Scalar()); }
    bool start_object(size_t) { return Open(false); }
    bool start_array(size_t) { return Open(true); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }
    bool key(std::string& Key);
    // Returning false ends the parse. Failed and the position stay behind for Finish, which words
    // the reason.
    bool parse_error(size_t Position, const std::string&, const nlohmann::detail::exception&)
    {
        Failed = true;
        ErrorAt = Position;
        return false;
    }

    bool Finish(std::string* Reason) const;

private:
    // Depth 1 is the document, 2 a section or the array of lines, 3 a single line. Slot 0 stays
    // unused, so four slots cover depths 1 to 3.
    static constexpr int Levels = 4; // the record's structure; deeper values are not its own

    bool Open(bool Array);
    bool Close();
    bool Take(const Scalar& V);
    Field Current() const;
    // True directly inside an object of the top-level lines array, not in anything nested deeper.
    // Depth is tested first, so the array slots looked at belong to containers now open.
    bool InLine() const { return Depth == 3 && Key[1] == Field::Lines && IsArray[2] && !IsArray[3]; }
    void TakeTop(Field F, const Scalar& V);
    void TakeReading(const Scalar& V);
    void TakeSetting(const Scalar& V);
    void EndLine();

    RunSummary* Run;
    RunDetail* Detail;
    // Containers open now, counted even beyond Levels so that each Close matches its Open.
    int Depth = 0;
    bool Object = false; // the document is an object
    bool FormatFound = false;
    size_t ErrorAt = 0;
    bool Failed = false;
    // Indexed by depth: the field of the last key seen there, and beside it whether the container
    // is an array.
    Field Key[Levels] = {};
    bool IsArray[Levels] = {};
    // Row of ReadingFields for the value to come; valid while Key[2] is Field::Reading.
    int ReadingIndex = NoReading;
    std::string SettingName;
    RunLine Line;
    bool LineIsError = false;
};

bool RecordReader::Open(bool Array)
{
    // Only the outermost container decides this; Finish refuses a document that is an array or a
    // bare value.
    if (Depth == 0 && !Array)
        Object = true;
    Depth++;
    // Deeper containers are counted but not described, as there is no slot for them.
    if (Depth < Levels) {
        IsArray[Depth] = Array;
        Key[Depth] = Field::None;
    }
    // Tested after Depth has moved, so it sees the object just opened. Starting from an empty line
    // keeps a field missing here from being inherited from the line before.
    if (InLine()) {
        Line = RunLine();
        LineIsError = false;
    }
    return true;
}

bool RecordReader::Close()
{
    // Must come before Depth is lowered, since InLine holds only while the line's object is still
    // the current one.
    if (InLine())
        EndLine();
    Depth--;
    return true;
}

// Names the field of the next value from the key and its place. For the roll, Key[1] is already
// Readings; Key[2] becomes Reading and ReadingIndex 2, which TakeReading uses when the number
// arrives.
bool RecordReader::key(std::string& Name)
{
    if (Depth == 1) {
        Key[1] = Lookup(TopKeys, Name);
    } else if (Depth == 2 && !IsArray[2]) {
        Field F = Field::None;
        ReadingIndex = NoReading;
        switch (Key[1]) {
        case Field::Startup: F = Lookup(StartupKeys, Name); break;
        case Field::Summary: F = Lookup(SummaryKeys, Name); break;
        case Field::Readings:
            for (size_t i = 0; i < sizeof ReadingFields / sizeof ReadingFields[0]; i++)
                if (Name == ReadingFields[i].Key) {
                    ReadingIndex = static_cast<int>(i);
                    F = Field::Reading;
                }
            break;
        case Field::Settings:
            // Without a Detail the settings stay None, so a summary read never copies them.
            if (Detail != nullptr) {
                SettingName = Name;
                F = Field::Setting;
            }
            break;
        default: break;
        }
        // Stored for unknown keys too; otherwise their value would go to the field of the key
        // before.
        Key[2] = F;
    } else if (InLine()) {
        Key[3] = Lookup(LineKeys, Name);
    }
    return true;
}

// A value in an array or nested too deep has no field. A reading given as an array of numbers, for
// instance, sits at depth 3 outside any line, so the reading stays NaN and unflagged.
Field RecordReader::Current() const
{
    if (Depth == 1 || (Depth == 2 && !IsArray[2]) || InLine())
        return Key[Depth];
    return Field::None;
}

// Returns true whatever the value, so a field of the wrong type costs only that field and not the
// record.
bool RecordReader::Take(const Scalar& V)
{
    const Field F = Current();
    long long Whole;
    switch (F) {
    case Field::None: break;
    case Field::Step:
        if (V.Type == Scalar::Text)
            Run->StartupStep = *V.Chars;
        break;
    case Field::Code:
        // 0 stands for no code, as the valid ones run from -4 to -1.
        Run->StartupCode = WholeIn(V, MinStartupCode, MaxStartupCode, &Whole) ? static_cast<int>(Whole) : 0;
        break;
    case Field::Message:
        // Swapping takes over the parser's buffer without copying the text.
        if (V.Type == Scalar::Text)
            Line.Message.swap(*V.Chars);
        break;
    case Field::Status:
        // Any status other than the exact error word, or none at all, leaves the line out of the
        // failing ones.
        LineIsError = V.Type == Scalar::Text && *V.Chars == RecordFormat::StatusError;
        Line.Error = LineIsError;
        break;
    case Field::Acknowledged: Line.Acknowledged = V.Type == Scalar::Boolean && V.Truth; break;
    case Field::Wait: Line.Wait_ms = WholeIn(V, 0, LLONG_MAX, &Whole) ? Whole : RunSummary::Unknown; break;
    case Field::SummaryLines: CountInto(V, &Run->Lines); break;
    case Field::SummaryErrors: CountInto(V, &Run->Errors); break;
    case Field::SummaryAcknowledged: CountInto(V, &Run->Acknowledged); break;
    case Field::Verdict:
        if (V.Type == Scalar::Text)
            Run->Verdict = *V.Chars;
        break;
    case Field::Reading: TakeReading(V); break;
    case Field::Setting: TakeSetting(V); break;
    default: TakeTop(F, V); break;
    }
    return true;
}

void RecordReader::TakeTop(Field F, const Scalar& V)
{
    long long Whole;
    switch (F) {
    case Field::Format:
        // A format that is missing, not an integer or beyond int leaves FormatFound false, and
        // Finish then rejects the whole document.
        FormatFound = WholeIn(V, INT_MIN, INT_MAX, &Whole);
        Run->Format = FormatFound ? static_cast<int>(Whole) : 0;
        break;
    case Field::SoftwareVersion:
        if (V.Type == Scalar::Text)
            Run->SoftwareVersion = *V.Chars;
        break;
    case Field::Robot:
        // Robot is 0 when unknown, but 0 can also be a recorded number, so RobotKnown has to be
        // asked.
        Run->RobotKnown = WholeIn(V, INT_MIN, INT_MAX, &Whole);
        Run->Robot = Run->RobotKnown ? static_cast<int>(Whole) : 0;
        break;
    case Field::Start:
        if (V.Type == Scalar::Text) {
            Run->Start = *V.Chars;
            // The text is kept even when it cannot be parsed, so it can still be shown; StartUtc
            // counts only with StartKnown.
            Run->StartKnown = HistoryTime::ParseRecordTime(Run->Start, &Run->StartUtc);
        }
        break;
    case Field::End:
        if (Detail != nullptr && V.Type == Scalar::Text)
            Detail->End = *V.Chars;
        break;
    case Field::RunDirectory:
        if (V.Type == Scalar::Text)
            Run->RunDirectory = *V.Chars;
        break;
    case Field::Signal:
        // The signal may be recorded as a word or as a positive number; a number is kept as its
        // decimal text, 11 as "11".
        if (V.Type == Scalar::Text)
            Run->Signal = *V.Chars;
        else if (WholeIn(V, 1, INT_MAX, &Whole))
            Run->Signal = std::to_string(Whole);
        break;
    case Field::LinesNotKept:
        if (Detail != nullptr)
            CountInto(V, &Detail->LinesNotKept);
        break;
    default: break;
    }
}

// A number within its plausible range, or the record's word for no number.
void RecordReader::TakeReading(const Scalar& V)
{
    const ReadingField& R = ReadingFields[ReadingIndex];
    const unsigned Bit = 1u << ReadingIndex;
    double& Value = Run->*R.Value;
    // Value and bit are both reset first, so a key that occurs twice ends with the state of its
    // last value alone.
    Value = NoValue;
    Run->ImplausibleReadings &= ~Bit;
    // Null and the record's word for no number mean not measured: NaN without the bit.
    if (V.Type == Scalar::Null || (V.Type == Scalar::Text && *V.Chars == RecordFormat::NotANumber))
        return;
    // The bounds are inclusive: a battery at 60 V is kept, one at 75 V stays NaN and sets its bit.
    // A boolean or any other text is flagged the same way.
    if ((V.Type == Scalar::Integer || V.Type == Scalar::Real) && std::isfinite(V.Number) && V.Number >= R.Min &&
        V.Number <= R.Max)
        Value = V.Number;
    else
        Run->ImplausibleReadings |= Bit;
}

// Detail is not null here, because key() gives Field::Setting only when there is one. Settings
// keep the order of the record, repeats included.
void RecordReader::TakeSetting(const Scalar& V)
{
    std::string Value;
    if (V.Type == Scalar::Text)
        Value = *V.Chars;
    else if (V.Type == Scalar::Integer && V.WholeFits)
        Value = std::to_string(V.Whole);
    Detail->Settings.emplace_back(SettingName, Value);
}

// A repeat of a kept message is counted on it; a new one is kept beside the others of
// its check while there is room, otherwise only counted in FailingLines.
void KeepFailing(RunSummary* Run, const std::string& Message)
{
    std::vector<FailingMessage>& Kept = Run->Failing;
    // Searched before the room is checked, so repeats of a kept message are still counted when the
    // list is full.
    for (FailingMessage& F : Kept)
        if (F.Message == Message) {
            F.Count++;
            return;
        }
    if (Kept.size() >= RunSummary::MaxFailingMessages)
        return;
    // Looked up only for a message that will be kept, and stored as a pointer without copying the
    // name.
    const char* Check = CheckNames::Of(Message.c_str());
    // A check not seen before goes to the end; otherwise Place ends just behind the last message
    // of the same check. With messages of checks A and B kept, another of A gives A, A, B.
    auto Place = Kept.end();
    for (auto i = Kept.begin(); i != Kept.end(); ++i)
        if (i->Check == Check)
            Place = i + 1;
    FailingMessage F;
    F.Check = Check;
    F.Count = 1;
    F.Message = Message;
    Kept.insert(Place, std::move(F));
}

void RecordReader::EndLine()
{
    if (LineIsError) {
        // Counted before KeepFailing, which may drop the message, so this total can exceed the sum
        // of the kept counts.
        Run->FailingLines++;
        KeepFailing(Run, Line.Message);
    }
    // A run's page shows no more lines than a record keeps; the errors among the rest are counted.
    if (Detail != nullptr && Detail->Lines.size() < static_cast<size_t>(RecordFormat::MaxLines))
        Detail->Lines.push_back(Line);
}

// The tests run from the broadest to the narrowest, as a later one means little if an earlier one
// fails. Reason is written only on failure.
bool RecordReader::Finish(std::string* Reason) const
{
    if (Failed) {
        *Reason = "not valid JSON (at byte " + std::to_string(ErrorAt) + ")";
        return false;
    }
    if (!Object || !FormatFound) {
        *Reason = "not a check-up record (no format number)";
        return false;
    }
    // Formats newer than this reader are refused rather than read in part.
    if (Run->Format < RecordFormat::OldestVersion || Run->Format > RecordFormat::Version) {
        *Reason = "record format " + std::to_string(Run->Format) + " not known (this reader knows " +
                  std::to_string(RecordFormat::OldestVersion) + " to " + std::to_string(RecordFormat::Version) + ")";
        return false;
    }
    return true;
}

bool ReadInto(const char* Data, size_t Size, RunSummary* Run, RunDetail* Detail, std::string* Reason)
{
    *Run = RunSummary();
    // The result of the parse is not needed here, since the reader remembers an error itself and
    // Finish reports it.
    RecordReader Reader(Run, Detail);
    json::sax_parse(Data, Data + Size, &Reader);
    // On failure Run may already hold fields read before the error, so callers must go by the
    // result.
    if (!Reader.Finish(Reason))
        return false;
    // Fields a record of format 1 cannot hold are not taken from one.
    if (Run->Format < FirstFormatWithSoftwareVersion) {
        // Done after the parse, because the format number may stand behind these fields in the
        // text.
        Run->SoftwareVersion.clear();
        Run->StartupStep.clear();
        Run->StartupCode = 0;
        Run->Signal.clear();
    }
    return true;
}

} // namespace

// Only the four readings lack a default in the struct, so a new reading must be set to NaN here
// too.
RunSummary::RunSummary()
    : BatteryElectronics_V(NoValue), BatteryPower_V(NoValue), Roll_rad(NoValue), Pitch_rad(NoValue)
{
}

bool RunRecordReader::Read(const std::string& Text, RunSummary* Run, std::string* Reason)
{
    // The null Detail makes the reader skip lines, settings and end time; failing lines are still
    // counted.
    return ReadInto(Text.data(), Text.size(), Run, nullptr, Reason);
}

bool RunRecordReader::Read(const char* Data, size_t Size, RunSummary* Run, std::string* Reason)
{
    return ReadInto(Data, Size, Run, nullptr, Reason);
}

bool RunRecordReader::ReadDetail(const std::string& Text, RunDetail* Run, std::string* Reason)
{
    *Run = RunDetail();
    // The reader gets the same object twice, its Summary as Run and the whole as Detail. ReadInto
    // resets only the summary, so the detail has to be emptied before.
    return ReadInto(Text.data(), Text.size(), &Run->Summary, Run, Reason);
}

