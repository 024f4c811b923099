// The reader of one check-up record, over records of both versions and damaged ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include "HistoryRecords.h"
#include "HistoryTime.h"
#include "RunRecordFormat.h"
#include "RunRecordReader.h"
#include "TextEscape.h"

namespace {

using namespace RecordFormat;

// What a reader made of a record, as one line that a case can state.
std::string Described(const RunSummary& Run)
{
    // Unknown is a sentinel inside the int itself, so a count that could not be taken shows as "?"
    // and cannot be mistaken for a real zero.
    const auto Count = [](int N) { return N == RunSummary::Unknown ? std::string("?") : std::to_string(N); };
    // Bit is the reading's position in ImplausibleReadings: 0 electronics battery, 1 power
    // battery, 2 roll, 3 pitch. The calls further down must pass these same numbers, or a "?"
    // would land on the wrong reading.
    const auto Reading = [&](double V, int Bit) {
        // Tested before the NaN check, so that a value refused by the reader shows "?" even if the
        // field itself holds NaN. With only bit 1 set, the voltages read "22.8/?".
        if (Run.ImplausibleReadings & (1u << Bit))
            return std::string("?");
        // A NaN without its bit set means that nothing was measured, which is a normal outcome and
        // gets a mark of its own.
        if (std::isnan(V))
            return std::string("-");
        // A stream prints the shortest form up to six significant digits, "22.8" and "-3.1415",
        // where std::to_string would give "22.800000". The expected texts depend on this.
        std::ostringstream Text;
        Text << V;
        return Text.str();
    };
    std::ostringstream D;
    // Robot and start time have separate Known flags instead of a sentinel, because negative
    // values are legitimate in both: robot -7 is accepted, and a start of -1 is the last second of
    // 1969.
    D << "v" << Run.Format << " robot " << (Run.RobotKnown ? std::to_string(Run.Robot) : "?") << " start "
      << (Run.StartKnown ? std::to_string(Run.StartUtc) : "?") << " " << Run.Verdict << " errors " << Count(Run.Errors)
      << " lines " << Count(Run.Lines) << " ack " << Count(Run.Acknowledged) << " V "
      << Reading(Run.BatteryElectronics_V, 0) << "/" << Reading(Run.BatteryPower_V, 1) << " rad "
      << Reading(Run.Roll_rad, 2) << "/" << Reading(Run.Pitch_rad, 3) << " failing " << Run.FailingLines;
    // A message standing for several lines gets its count, as in "[text x3]"; a single one has no
    // suffix. The failing total printed before the list comes from FailingLines, not from adding
    // up these entries.
    for (const FailingMessage& F : Run.Failing)
        D << " [" << F.Message << (F.Count > 1 ? " x" + std::to_string(F.Count) : "") << "]";
    // Start-up and signal are appended only when present, so the expected text of an ordinary run
    // stays the same length. Either a step or a nonzero code is enough to show both, which is how
    // a step whose code was dropped to 0 remains visible.
    if (!Run.StartupStep.empty() || Run.StartupCode != 0)
        D << " startup [" << Run.StartupStep << "] " << Run.StartupCode;
    if (!Run.Signal.empty())
        D << " signal " << Run.Signal;
    return D.str();
}

// One record text and the single line it must produce. Comparing the whole description means that
// a damaged field must turn unknown without disturbing its neighbours.
struct FieldCase
{
    // Becomes part of the test's name through the lambda at the end of the instantiation, so it
    // must be unique and made of letters, digits and underscores only.
    const char* Name;
    std::string Text;
    std::string Expected; // Described(), or the reason it is refused
};

class RecordFields : public ::testing::TestWithParam<FieldCase>
{
};

// A refusal and a successful read share one comparison: the reason gets the prefix "refused: ", so
// a record that is wrongly accepted fails with its full description in the message.
TEST_P(RecordFields, ShownAsReadOrUnknown)
{
    RunSummary Run;
    std::string Reason;
    const bool Read = RunRecordReader::Read(GetParam().Text, &Run, &Reason);
    EXPECT_EQ(Read ? Described(Run) : "refused: " + Reason, GetParam().Expected) << GetParam().Text;
}

// Initialised in order of declaration within this file, before the tests run. The cases below cut,
// extend and splice these texts.
const std::string V1 = TestRecord::Version1().Text();
const std::string V2 = TestRecord::Version2().Text();
// The undamaged baselines. 1714550587 is 2024-05-01T10:03:07+02:00 in UTC seconds. The version 2
// record has no power battery measurement, hence "22.8/-"; most expected texts below differ from a
// baseline in one field.
const char V1Read[] = "v1 robot 7 start 1714550587 pass errors 0 lines 20 ack 0 V 22.8/23.5 rad 0.012/-0.008 failing 0";
const char V2Read[] = "v2 robot 7 start 1714550587 pass errors 0 lines 20 ack 0 V 22.8/- rad 0.012/-0.008 failing 0";

// Raw goes in as JSON source, not as a value to be quoted: "7" makes a number, "\"7\"" a string
// and "null" a null. The change is made on a copy, since One and Two are shared by many cases.
std::string Set(const TestRecord& R, std::initializer_list<const char*> Path, const std::string& Raw)
{
    TestRecord Copy = R;
    Copy.Set(Path, Raw);
    return Copy.Text();
}

// Takes the key out altogether, which is a different input from a key whose value is null.
std::string Without(const TestRecord& R, std::initializer_list<const char*> Path)
{
    TestRecord Copy = R;
    Copy.Remove(Path);
    return Copy.Text();
}

const TestRecord One = TestRecord::Version1();
const TestRecord Two = TestRecord::Version2();

// Limits are tried from both sides: 2147483647 lines fit an int and 2147483648 do not; 60 V is
// accepted and 60.001 V is not; a pitch of -3.1415 lies within pi and 3.1416 beyond it. Splicing
// "extra" before V2 without its opening brace puts a nested summary with 9 errors first, and the
// result must still say 0, so keys count only at their own level. Byte positions start at 1: a
// text cut to 40 bytes fails at byte 41, an empty one at byte 1.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordFields,
    ::testing::Values(
        FieldCase{"version_1", V1, V1Read}, FieldCase{"version_2", V2, V2Read},
        FieldCase{"keys_in_any_order_and_unknown_ones",
                  "{\"extra\": {\"" + std::string(KeySummary) + "\": {\"" + KeySummaryErrors + "\": 9}}, " +
                      V2.substr(1),
                  V2Read},
        // Counts: whole numbers that an int holds and that are not negative.
        FieldCase{"errors_as_fraction", Set(One, {KeySummary, KeySummaryErrors}, "0.5"),
                  "v1 robot 7 start 1714550587 pass errors ? lines 20 ack 0 V 22.8/23.5 rad 0.012/-0.008 failing 0"},
        FieldCase{"errors_negative", Set(One, {KeySummary, KeySummaryErrors}, "-1"),
                  "v1 robot 7 start 1714550587 pass errors ? lines 20 ack 0 V 22.8/23.5 rad 0.012/-0.008 failing 0"},
        FieldCase{"lines_beyond_int", Set(One, {KeySummary, KeySummaryLines}, "2147483648"),
                  "v1 robot 7 start 1714550587 pass errors 0 lines ? ack 0 V 22.8/23.5 rad 0.012/-0.008 failing 0"},
        FieldCase{"lines_largest_int", Set(One, {KeySummary, KeySummaryLines}, "2147483647"),
                  "v1 robot 7 start 1714550587 pass errors 0 lines 2147483647 ack 0 V 22.8/23.5 rad 0.012/-0.008 "
                  "failing 0"},
        FieldCase{"acknowledged_beyond_unsigned_64",
                  Set(One, {KeySummary, KeySummaryAcknowledged}, "184467440737095516150"),
                  "v1 robot 7 start 1714550587 pass errors 0 lines 20 ack ? V 22.8/23.5 rad 0.012/-0.008 failing 0"},
        FieldCase{"robot_beyond_int", Set(One, {KeyRobot}, "-2147483649"),
                  "v1 robot ? start 1714550587 pass errors 0 lines 20 ack 0 V 22.8/23.5 rad 0.012/-0.008 failing 0"},
        FieldCase{"robot_negative_as_configured", Set(One, {KeyRobot}, "-7"),
                  "v1 robot -7 start 1714550587 pass errors 0 lines 20 ack 0 V 22.8/23.5 rad 0.012/-0.008 failing 0"},
        FieldCase{"robot_as_text", Set(One, {KeyRobot}, "\"7\""),
                  "v1 robot ? start 1714550587 pass errors 0 lines 20 ack 0 V 22.8/23.5 rad 0.012/-0.008 failing 0"},
        FieldCase{"robot_null_before_the_settings", Set(One, {KeyRobot}, "null"),
                  "v1 robot ? start 1714550587 pass errors 0 lines 20 ack 0 V 22.8/23.5 rad 0.012/-0.008 failing 0"},
        // Readings: finite, plausible, or the record's word for none.
        FieldCase{"voltage_huge", Set(One, {KeyReadings, KeyBatteryPower}, "1e300"),
                  "v1 robot 7 start 1714550587 pass errors 0 lines 20 ack 0 V 22.8/? rad 0.012/-0.008 failing 0"},
        FieldCase{"voltage_negative", Set(One, {KeyReadings, KeyBatteryElectronics}, "-0.5"),
                  "v1 robot 7 start 1714550587 pass errors 0 lines 20 ack 0 V ?/23.5 rad 0.012/-0.008 failing 0"},
        FieldCase{"voltage_just_plausible", Set(One, {KeyReadings, KeyBatteryElectronics}, "60"),
                  "v1 robot 7 start 1714550587 pass errors 0 lines 20 ack 0 V 60/23.5 rad 0.012/-0.008 failing 0"},
        FieldCase{"voltage_just_not", Set(One, {KeyReadings, KeyBatteryElectronics}, "60.001"),
                  "v1 robot 7 start 1714550587 pass errors 0 lines 20 ack 0 V ?/23.5 rad 0.012/-0.008 failing 0"},
        FieldCase{"voltage_as_text", Set(One, {KeyReadings, KeyBatteryElectronics}, "\"22.8\""),
                  "v1 robot 7 start 1714550587 pass errors 0 lines 20 ack 0 V ?/23.5 rad 0.012/-0.008 failing 0"},
        FieldCase{"roll_beyond_a_half_turn", Set(Two, {KeyReadings, KeyRoll}, "-3.2"),
                  "v2 robot 7 start 1714550587 pass errors 0 lines 20 ack 0 V 22.8/- rad ?/-0.008 failing 0"},
        FieldCase{"pitch_beyond_a_half_turn", Set(Two, {KeyReadings, KeyPitch}, "3.1416"),
                  "v2 robot 7 start 1714550587 pass errors 0 lines 20 ack 0 V 22.8/- rad 0.012/? failing 0"},
        FieldCase{"pitch_just_within_a_half_turn", Set(Two, {KeyReadings, KeyPitch}, "-3.1415"),
                  "v2 robot 7 start 1714550587 pass errors 0 lines 20 ack 0 V 22.8/- rad 0.012/-3.1415 failing 0"},
        FieldCase{"pitch_not_measured", Set(Two, {KeyReadings, KeyPitch}, "null"),
                  "v2 robot 7 start 1714550587 pass errors 0 lines 20 ack 0 V 22.8/- rad 0.012/- failing 0"},
        FieldCase{"no_readings", Set(One, {KeyReadings}, "null"),
                  "v1 robot 7 start 1714550587 pass errors 0 lines 20 ack 0 V -/- rad -/- failing 0"},
        // Times: date, time and offset, each within its range.
        FieldCase{"start_without_offset", Set(One, {KeyStart}, "\"2024-05-01T10:03:07\""),
                  "v1 robot 7 start ? pass errors 0 lines 20 ack 0 V 22.8/23.5 rad 0.012/-0.008 failing 0"},
        FieldCase{"start_not_a_day", Set(One, {KeyStart}, "\"2023-02-29T10:03:07+02:00\""),
                  "v1 robot 7 start ? pass errors 0 lines 20 ack 0 V 22.8/23.5 rad 0.012/-0.008 failing 0"},
        FieldCase{"start_missing", Without(One, {KeyStart}),
                  "v1 robot 7 start ? pass errors 0 lines 20 ack 0 V 22.8/23.5 rad 0.012/-0.008 failing 0"},
        // What failed: the first error lines' messages, all of them counted.
        FieldCase{"failing_checks", TestRecord::Failing(5).Text(),
                  "v2 robot 7 start 1714550587 fail errors 5 lines 20 ack 5 V 22.8/- rad 0.012/-0.008 failing 5 "
                  "[check 1 failed] [check 2 failed] [check 3 failed] [check 4 failed] [check 5 failed]"},
        FieldCase{"aborted_at_start_up", TestRecord::AbortedAtStartUp().Text(),
                  "v2 robot 7 start 1714550587 aborted errors 1 lines 1 ack 0 V -/- rad -/- failing 1 [Error while "
                  "connecting to the Lidar] startup [Error while connecting to the Lidar] -3 signal SIGTERM"},
        FieldCase{"startup_code_out_of_range", Set(TestRecord::AbortedAtStartUp(), {KeyStartup, KeyCode}, "-5"),
                  "v2 robot 7 start 1714550587 aborted errors 1 lines 1 ack 0 V -/- rad -/- failing 1 [Error while "
                  "connecting to the Lidar] startup [Error while connecting to the Lidar] 0 signal SIGTERM"},
        // Not a record at all.
        FieldCase{"format_unknown", Set(One, {KeyFormat}, "3"), "refused: record format 3 not known (this reader knows 1 to 2)"},
        FieldCase{"format_as_text", Set(One, {KeyFormat}, "\"1\""), "refused: not a check-up record (no format number)"},
        FieldCase{"format_as_fraction", Set(One, {KeyFormat}, "1.0"), "refused: not a check-up record (no format number)"},
        FieldCase{"format_missing", Without(One, {KeyFormat}), "refused: not a check-up record (no format number)"},
        FieldCase{"array", "[1, 2]", "refused: not a check-up record (no format number)"},
        FieldCase{"format_only_inside", "[{\"" + std::string(KeyFormat) + "\": 1}]",
                  "refused: not a check-up record (no format number)"},
        FieldCase{"cut_short", V1.substr(0, 40), "refused: not valid JSON (at byte 41)"},
        FieldCase{"empty", "", "refused: not valid JSON (at byte 1)"},
        FieldCase{"trailing_text", V1 + "x", "refused: not valid JSON (at byte " + std::to_string(V1.size() + 1) + ")"}),
    [](const ::testing::TestParamInfo<FieldCase>& Info) { return std::string(Info.param.Name); });

TEST(RecordDetail, LinesAndSettingsAsRecorded)
{
    RunDetail Run;
    std::string Reason;
    ASSERT_TRUE(RunRecordReader::ReadDetail(TestRecord::Failing(2).Text(), &Run, &Reason)) << Reason;
    EXPECT_EQ(Run.Summary.FailingLines, 2);
    // The end stays the recorded text with its own offset, unlike the summary's start, which is
    // turned into UTC seconds.
    EXPECT_EQ(Run.End, "2024-05-01T10:05:00+02:00");
    EXPECT_EQ(Run.LinesNotKept, 0);
    // An ASSERT, because the indexed accesses below would run past the end of a shorter list. The
    // three are one battery line and the two failed checks.
    ASSERT_EQ(Run.Lines.size(), 3u);
    EXPECT_EQ(Run.Lines[0].Message, "Batteries [electronics] 22.800000V");
    EXPECT_FALSE(Run.Lines[0].Error);
    // A line with no wait reports Unknown, not 0, which would read as an answer given at once.
    EXPECT_EQ(Run.Lines[0].Wait_ms, RunSummary::Unknown);
    EXPECT_EQ(Run.Lines[2].Message, "check 2 failed");
    EXPECT_TRUE(Run.Lines[2].Error);
    EXPECT_TRUE(Run.Lines[2].Acknowledged);
    EXPECT_EQ(Run.Lines[2].Wait_ms, 1500);
    // Settings arrive as pairs of key and text in a fixed order; the robot's number becomes "7"
    // and strings lose their JSON quotes.
    ASSERT_EQ(Run.Settings.size(), 5u);
    EXPECT_EQ(Run.Settings[0], std::make_pair(std::string(KeyRobotId), std::string("7")));
    EXPECT_EQ(Run.Settings[3], std::make_pair(std::string(KeyDataDirectory), std::string("/data")));
}

// What only version 2 holds is not taken from a record of version 1.
TEST(RecordVersions, Version1HoldsNoVersion2Fields)
{
    // Only the format number changes. The start-up step, signal and software version are still in
    // the text, so the empty fields below show that the version decides, not the absence of the
    // keys.
    const std::string Text = TestRecord::AbortedAtStartUp().Set({KeyFormat}, "1").Text();
    RunSummary Run;
    std::string Reason;
    ASSERT_TRUE(RunRecordReader::Read(Text, &Run, &Reason)) << Reason;
    EXPECT_EQ(Run.SoftwareVersion, "");
    EXPECT_EQ(Run.StartupStep, "");
    EXPECT_EQ(Run.StartupCode, 0);
    EXPECT_EQ(Run.Signal, "");
    // The counterpart: the same record under its own format number yields the fields, read into
    // the Run that was just used.
    ASSERT_TRUE(RunRecordReader::Read(TestRecord::AbortedAtStartUp().Text(), &Run, &Reason)) << Reason;
    EXPECT_EQ(Run.SoftwareVersion, "1.0");
    EXPECT_EQ(Run.Signal, "SIGTERM");
}

// A run's page shows no more lines than a record keeps; the errors are all counted.
TEST(RecordDetail, NoMoreLinesThanARecordKeeps)
{
    // The base record has no failing lines, so the count expected at the end is exactly the number
    // added here.
    TestRecord Long = TestRecord::Version2();
    for (int i = 0; i < MaxLines + 10; i++)
        Long.ErrorLine("line " + std::to_string(i));
    RunDetail Run;
    std::string Reason;
    ASSERT_TRUE(RunRecordReader::ReadDetail(Long.Text(), &Run, &Reason)) << Reason;
    // The list stops at MaxLines while FailingLines goes on to MaxLines + 10, so the total must
    // not be derived from the size of the list.
    EXPECT_EQ(Run.Lines.size(), static_cast<size_t>(MaxLines));
    EXPECT_EQ(Run.Summary.FailingLines, MaxLines + 10);
}

struct TimeCase
{
    const char* Text;
    bool Readable;
    // Compared only when Readable is true; the 0 in refused cases is a filler.
    long long Utc;
};

// Three spellings of one instant give one number: 04:33:07-03:30 and 10:03:07+02:00 are both
// 08:03:07Z. Second 60 is accepted and runs into the next minute, here 2025-01-01T00:00:00Z. The
// result -1 is a valid time, so success has to be told by the return value. A space may replace
// the "T", but not stand before or after the text.
TEST(RecordTime, StrictFormAndRanges)
{
    const TimeCase Cases[] = {
        {"2024-05-01T10:03:07+02:00", true, 1714550587},
        {"2024-05-01T04:33:07-03:30", true, 1714550587},
        {"2024-05-01T08:03:07Z", true, 1714550587},
        {"2024-02-29T00:00:00+00:00", true, 1709164800},
        {"1969-12-31T23:59:59+00:00", true, -1},
        {"2024-12-31T23:59:60+00:00", true, 1735689600},
        {"2023-02-29T00:00:00+00:00", false, 0},
        {"2024-04-31T00:00:00+00:00", false, 0},
        {"2024-13-01T00:00:00+00:00", false, 0},
        {"2024-05-01T24:00:00+00:00", false, 0},
        {"2024-05-01T10:60:00+00:00", false, 0},
        {"2024-05-01T10:03:07+15:00", false, 0},
        {"2024-05-01T10:03:07+2:00", false, 0},
        {"2024-05-01T10:03:07+02:00 ", false, 0},
        {" 2024-05-01T10:03:07+02:00", false, 0},
        {"2024-05-01T10:03+02:00", false, 0},
        {"2024-05-01 10:03:07+02:00", true, 1714550587},
        {"2024-05-01", false, 0},
        {"+024-05-01T10:03:07+02:00", false, 0},
    };
    for (const TimeCase& C : Cases) {
        time_t Utc = 0;
        EXPECT_EQ(HistoryTime::ParseRecordTime(C.Text, &Utc), C.Readable) << C.Text;
        if (C.Readable) {
            EXPECT_EQ(static_cast<long long>(Utc), C.Utc) << C.Text;
        }
    }
    time_t Utc = 0;
    // The text is 25 characters long, so a length of 26 includes the NUL. It needs its own call
    // because the table's plain C strings would end before it.
    EXPECT_FALSE(HistoryTime::ParseRecordTime(std::string("2024-05-01T10:03:07+02:00\0", 26), &Utc));
}

// Bounds given by the user: local ones in a zone with summer time.
TEST(UserBounds, DatesTimesAndOffsets)
{
    const char* Saved = getenv("TZ");
    // Copied before setenv, which may invalidate the text getenv returned. Afterwards Saved serves
    // only to tell whether TZ was set at all.
    const std::string Before = Saved != nullptr ? Saved : "";
    // A POSIX rule instead of a zone name, so no zone files are needed. The sign is reversed:
    // CET-1 is one hour ahead of UTC. Summer time runs from the last Sunday of March to the last
    // Sunday of October.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    struct BoundCase
    {
        const char* Text;
        // Chooses the end of the named span instead of its start: 10:03 gives 10:03:00 as a lower
        // bound and 10:03:59 as an upper one. A time with seconds, or an age such as 12h, is the
        // same for both.
        bool Until;
        bool Readable;
        long long Utc;
    };
    // A fixed present, passed in, keeps "7d" and "yesterday" independent of the clock.
    const time_t Now = 1714550587;
    // The end of a day must come from the local calendar, not from adding 86400 seconds:
    // 2024-10-27 has 25 hours, so its last second is 89999 seconds after its midnight.
    const BoundCase Cases[] = {
        {"2024-05-01", false, true, 1714514400},            // local midnight, summer time
        {"2024-05-01", true, true, 1714600799},             // the day's last second
        {"2024-01-15", false, true, 1705273200},            // winter time
        {"2024-10-27", true, true, 1730069999},             // a day of 25 hours
        {"2024-05-01T10:03", false, true, 1714550580},
        {"2024-05-01 10:03", true, true, 1714550639},
        {"2024-05-01T10:03:07", true, true, 1714550587},
        {"2024-05-01T08:03:07Z", false, true, 1714550587},
        {"2024-05-01T10:03+02:00", true, true, 1714550639},
        {"2024-05-32", false, false, 0},
        {"tomorrow", false, false, 0},
        // Relative to now, 2024-05-01T10:03:07+02:00: a time ago, or a local day.
        {"7d", false, true, 1714550587 - 7 * 86400},
        {"12h", true, true, 1714550587 - 12 * 3600},
        {"30min", false, true, 1714550587 - 1800},
        {"2w", false, true, 1714550587 - 14 * 86400},
        {"today", false, true, 1714514400},
        {"today", true, true, 1714600799},
        {"yesterday", false, true, 1714428000},
        {"yesterday", true, true, 1714514399},
        {"0d", false, false, 0},
        {"7", false, false, 0},
        {"7 d", false, false, 0},
        {"-7d", false, false, 0},
        {"99999999999d", false, false, 0},
        {"2024-05-01T10", false, false, 0},
        {"", false, false, 0},
    };
    // EXPECT and not ASSERT in this loop: a failing case must not leave the test before the time
    // zone is put back.
    for (const BoundCase& C : Cases) {
        time_t Utc = 0;
        EXPECT_EQ(HistoryTime::ParseBound(C.Text, C.Until, Now, &Utc), C.Readable) << C.Text;
        if (C.Readable) {
            EXPECT_EQ(static_cast<long long>(Utc), C.Utc) << C.Text << (C.Until ? " until" : " since");
        }
    }
    // An unset TZ and an empty one differ, the empty one meaning UTC, so a variable that was not
    // there is removed again.
    if (Saved != nullptr)
        setenv("TZ", Before.c_str(), 1);
    else
        unsetenv("TZ");
    // Makes the C library take up the restored zone for the tests that follow in this process.
    tzset();
}

TEST(Printable, ControlsAndForeignBytesEscaped)
{
    // std::string on both sides so that the case with an embedded NUL keeps all 6 bytes. The
    // literal "csi\xc2\x9b" "2J" is split because the hex escape would otherwise swallow the 2.
    const std::pair<std::string, std::string> Cases[] = {
        {"Battery low", "Battery low"},
        {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
        {"tab\there\r\n", "tab\\x09here\\x0d\\x0a"},
        {"back\\slash", "back\\\\slash"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8b", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8b"},
        {"csi\xc2\x9b" "2J", "csi\\u009b2J"},
        {"rlo\xe2\x80\xae", "rlo\\u202e"},
        {"latin1 \xe9t\xe9", "latin1 \\xe9t\\xe9"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {std::string("nul\0in", 6), "nul\\x00in"},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(TextEscape::Printable(C.first), C.second);
}

} // namespace
