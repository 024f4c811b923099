// talvorn-history over data roots made here: the lines, filters, formats and what it skips.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "HistoryProgram.h"
#include "HistoryRecords.h"
#include "RunRecordFormat.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using namespace RecordFormat;

// Four runs of two robots in two time zones, out of order on disk.
const char LineA[] = "2024-05-01 09:00:00+02:00  robot 7    fail     errors 1   electronics 22.70V  power 18.50V  "
                     "roll 0.011   pitch -0.007  failing: check 1 failed\n";
// TestRecord::Version1() yields this line with nothing overridden, so a change to that record's
// defaults shows up here and in the tests that expect B.
const char LineB[] = "2024-05-01 10:03:07+02:00  robot 7    pass     errors 0   electronics 22.80V  power 23.50V  "
                     "roll 0.012   pitch -0.008\n";
// 13:00 UTC: after B, though its local time reads earlier.
const char LineC[] = "2024-05-01 09:30:00-03:30  robot 3    fail     errors 4   electronics 19.99V  power 23.40V  "
                     "roll 0.200   pitch 0.060  failing: check 1 failed; check 2 failed; check 3 failed; check 4 failed\n";
// A record without readings prints "-" in all four reading columns. The failing list joins the
// start-up error and the signal that ended the run with the same "; " as failing checks.
const char LineD[] = "2024-05-03 08:00:00+00:00  robot 3    aborted  errors 1   electronics -       power -       "
                     "roll -       pitch -  failing: Error while connecting to the Lidar; ended by SIGTERM\n";

// Googletest builds a new fixture object for each test, so the records, links and permissions one
// test adds are not seen by the next. Tests that print counts or unfiltered output rely on exactly
// four runs being written here.
class DataRoot : public ::testing::Test
{
protected:
    // The write order differs from the time order, and the run of line C sits one directory
    // deeper, so the expected output needs both a recursive walk and a sort by start time.
    void SetUp() override
    {
        Write("data/Talvorn7_1-5-2024_10-3-7", TestRecord::Version1());
        Write("data/Talvorn7_1-5-2024_9-0-0", TestRecord::Failing(1)
                                                  .Start("2024-05-01T09:00:00+02:00")
                                                  .Readings(22.7, 18.5, 0.011, -0.007));
        Write("data/site/Talvorn3_1-5-2024_9-30-0", TestRecord::Failing(4)
                                                        .Robot(3)
                                                        .Start("2024-05-01T09:30:00-03:30")
                                                        .Readings(19.99, 23.4, 0.2, 0.06));
        // This run has no readings, so in the summary robot 3 must fall back on the readings of
        // its earlier run.
        Write("data/Talvorn3_3-5-2024_8-0-0",
              TestRecord::AbortedAtStartUp().Robot(3).Start("2024-05-03T08:00:00+00:00"));
        // An unfinished write, beside a finished record.
        File("data/Talvorn7_1-5-2024_10-3-7/checkup.json.Ab12Cd", "{\"format\": 1, \"rob");
    }

    std::string Path(const std::string& Relative) const { return Root.Path() + "/" + Relative; }
    std::string Data() const { return Path("data"); }

    // Creates the missing parent directories first, since an ofstream cannot. Existing content at
    // the same path is replaced, and the bytes go out as given, which the damaged and size-limited
    // records depend on.
    void File(const std::string& Relative, const std::string& Content) const
    {
        fs::create_directories(fs::path(Path(Relative)).parent_path());
        std::ofstream(Path(Relative), std::ios::binary) << Content;
    }

    // Takes the run's directory, not the file: the record always goes under the name the program
    // looks for. The directory's name need not match the robot or start time in the record.
    void Write(const std::string& RunDirectory, const TestRecord& Record) const
    {
        File(RunDirectory + "/" + FileName, Record.Text());
    }

    TempDirectory Root;
};

// Empty error output also shows that the unfinished checkup.json.Ab12Cd is passed over by its
// name: its cut-off JSON would otherwise be reported as damaged.
TEST_F(DataRoot, OneLinePerRunOldestFirst)
{
    const HistoryRun R = RunTalvornHistory({Data()});
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(R.Out, std::string(LineA) + LineB + LineC + LineD);
    EXPECT_EQ(R.ExitStatus, 0);
}

TEST_F(DataRoot, DamagedRecordsNamedAndTheRestShown)
{
    // Cut off after 30 bytes, so the parser gives up at byte 31, one past the end. Changing this
    // text changes the number in the expected message.
    File("data/Talvorn7_3-5-2024_8-0-0/checkup.json", "{\"format\": 1, \"robot\": 7, \"sta");
    // Valid JSON, but an array, so there is no format number to find. This takes a different path
    // from the cut-off text above.
    File("data/Talvorn7_4-5-2024_8-0-0/checkup.json", "[\"not\", \"a\", \"record\"]");
    File("data/Talvorn7_5-5-2024_8-0-0/checkup.json", "{\"format\": 3}");
    const HistoryRun R = RunTalvornHistory({Data()});
    EXPECT_EQ(R.Out, std::string(LineA) + LineB + LineC + LineD);
    // The messages come in path order, and each names the full path below the root as it was given
    // on the command line.
    EXPECT_EQ(R.Err, "talvorn-history: " + Data() +
                         "/Talvorn7_3-5-2024_8-0-0/checkup.json: not valid JSON (at byte 31), skipped\n"
                         "talvorn-history: " +
                         Data() +
                         "/Talvorn7_4-5-2024_8-0-0/checkup.json: not a check-up record (no format number), skipped\n"
                         "talvorn-history: " +
                         Data() +
                         "/Talvorn7_5-5-2024_8-0-0/checkup.json: record format 3 not known (this reader knows 1 "
                         "to 2), skipped\n");
    // One skipped record is enough for status 1, even though all good records were printed.
    EXPECT_EQ(R.ExitStatus, 1);
}

// One command line after the data root, the exact output it must give, and the time zone the
// program runs in.
struct FilterCase
{
    std::vector<std::string> Arguments;
    std::string Lines;
    // Cases that name no zone run in UTC, so times without an offset do not depend on the machine
    // running the tests.
    std::string Timezone = "TZ=UTC";
};

TEST_F(DataRoot, FiltersCombine)
{
    const std::string A = LineA, B = LineB, C = LineC, D = LineD;
    // Repeated values of one filter widen it, while different filters narrow each other. Both time
    // limits are inclusive: --since at B's own second keeps B, one second later drops it. A bare
    // --until date covers its whole day. "2024-05-01 22:00" under JST-9, nine hours ahead of UTC,
    // is 13:00 UTC, exactly C's start, so C stays; under UTC it drops out. --last counts after the
    // other filters, so robot 7 with --last 1 gives B, not D.
    const FilterCase Cases[] = {
        {{"--robot", "7"}, A + B},
        {{"--robot", "3", "--robot", "7"}, A + B + C + D},
        {{"--verdict", "fail"}, A + C},
        {{"--verdict", "fail", "--verdict", "aborted"}, A + C + D},
        {{"--since", "2024-05-01T10:03:07+02:00"}, B + C + D},
        {{"--since", "2024-05-01T10:03:08+02:00"}, C + D},
        {{"--until", "2024-05-01T10:03:07+02:00"}, A + B},
        {{"--until", "2024-05-01T10:03:06+02:00"}, A},
        {{"--until", "2024-05-01"}, A + B + C},
        {{"--since", "2024-05-01 22:00"}, C + D, "TZ=JST-9"},
        {{"--since", "2024-05-01 22:00"}, D},
        {{"--until", "2024-05-02"}, A + B + C, "TZ=JST-9"},
        {{"--last", "2"}, C + D},
        {{"--robot", "7", "--last", "1"}, B},
        {{"--robot", "3", "--verdict", "fail", "--since", "2024-05-01"}, C},
        {{"--robot", "3", "--until", "2024-05-01T12:59:59Z"}, ""},
    };
    for (const FilterCase& Case : Cases) {
        std::vector<std::string> Arguments = {Data()};
        Arguments.insert(Arguments.end(), Case.Arguments.begin(), Case.Arguments.end());
        HistoryOptions Options;
        Options.Environment = {Case.Timezone};
        const HistoryRun R = RunTalvornHistory(Arguments, Options);
        std::string Shown;
        for (const std::string& A : Case.Arguments)
            Shown += A + " ";
        EXPECT_EQ(R.Out, Case.Lines) << Shown << Case.Timezone;
        // A filter that matches nothing says so on the error output, counting the runs read before
        // filtering, but it is not a failure: the status stays 0.
        EXPECT_EQ(R.Err, Case.Lines.empty() ? "talvorn-history: none of the 4 runs read matches\n" : "") << Shown;
        EXPECT_EQ(R.ExitStatus, 0) << Shown;
    }
}

// A refused command line gives status 2 and no output at all, although the data root in front of
// it is valid.
TEST_F(DataRoot, BadValuesRefused)
{
    // Among the edges: 2147483648 is one more than a 32-bit int holds, "7x" must not be read as 7,
    // and February 30 must not roll over into March. A refused value is quoted back with control
    // characters escaped, so the terminal sequence in the last case arrives as plain text.
    const std::pair<std::vector<std::string>, std::string> Cases[] = {
        {{"--robot", "seven"}, "bad value for --robot: 'seven'"},
        {{"--robot", "2147483648"}, "bad value for --robot: '2147483648'"},
        {{"--robot", "7x"}, "bad value for --robot: '7x'"},
        {{"--last", "0"}, "bad value for --last: '0'"},
        {{"--last", "-3"}, "bad value for --last: '-3'"},
        {{"--since", "tomorrow"}, "bad value for --since: 'tomorrow'"},
        {{"--since", "0d"}, "bad value for --since: '0d'"},
        {{"--silent-after", "7"}, "bad value for --silent-after: '7'"},
        {{"--metrics", ""}, "--metrics: the file name is empty"},
        {{"--expect-file", "/no/such/list"}, "--expect-file: /no/such/list: No such file or directory"},
        {{"--battery-margin", "-0.1"}, "bad value for --battery-margin: '-0.1'"},
        {{"--expect", "40-1"}, "--expect: not a robot number or range: '40-1'"},
        {{"--until", "2024-02-30"}, "bad value for --until: '2024-02-30'"},
        {{"--verdict", "passed"}, "bad value for --verdict: 'passed'"},
        {{"--format", "xml"}, "bad value for --format: 'xml'"},
        {{"--since", "2024-05-02", "--until", "2024-05-01"}, "--since is later than --until"},
        {{"--robot"}, "--robot needs a value"},
        {{"--colour"}, "unknown argument '--colour'"},
        {{"--verdict", "\x1b[2J"}, "bad value for --verdict: '\\x1b[2J'"},
    };
    for (const auto& Case : Cases) {
        std::vector<std::string> Arguments = {Data()};
        Arguments.insert(Arguments.end(), Case.first.begin(), Case.first.end());
        const HistoryRun R = RunTalvornHistory(Arguments);
        EXPECT_EQ(R.ExitStatus, 2) << Case.second;
        EXPECT_EQ(R.Out, "") << Case.second;
        EXPECT_EQ(R.Err, "talvorn-history: " + Case.second + " (see --help)\n");
    }
}

TEST_F(DataRoot, CsvQuotedAndEscaped)
{
    // Set puts in raw JSON text, such as a number or null, while SetValue stores a string. A roll
    // of 99 is a valid number but comes out as an empty field, without the record being skipped.
    Write("data/odd", TestRecord::Version2()
                          .Start("2024-05-04T00:00:00+00:00")
                          .SetValue({KeySummary, KeyVerdict}, "fail, \"really\"\x1b[2J")
                          .SetValue({KeyRunDirectory}, "/data/odd")
                          .SetValue({KeySoftwareVersion}, "@SUM(1+1)")
                          .Set({KeyReadings, KeyRoll}, "99"));
    const HistoryRun R = RunTalvornHistory({Data(), "--format", "csv", "--since", "2024-05-03"});
    // A field holding a comma or quote is quoted and its quotes doubled; rows end in CR LF. The
    // leading ' before @SUM keeps a spreadsheet from taking the version as a formula.
    // run_directory is what the record says, path is where it was found, so the two may differ.
    EXPECT_EQ(R.Out,
              "start,start_utc,robot,verdict,lines,errors,acknowledged,failing_checks,failing_checks_not_shown,"
              "startup_step,startup_code,signal,battery_electronics_V,battery_power_V,roll_rad,pitch_rad,format,"
              "software_version,run_directory,path\r\n"
              "2024-05-03T08:00:00+00:00,2024-05-03T08:00:00Z,3,aborted,1,1,0,Error while connecting to the Lidar,0,"
              "Error while connecting to the Lidar,-3,SIGTERM,,,,,2,1.0,/data/Talvorn7_1-5-2024_10-3-7," +
                  Data() + "/Talvorn3_3-5-2024_8-0-0/checkup.json\r\n" +
                  "2024-05-04T00:00:00+00:00,2024-05-04T00:00:00Z,7,\"fail, \"\"really\"\"\\x1b[2J\",20,0,0,,0,,,,"
                  "22.8,,,-0.008,2,'@SUM(1+1),/data/odd," +
                  Data() + "/odd/checkup.json\r\n");
    EXPECT_EQ(R.ExitStatus, 0) << R.Err;
}

// JSON Lines as a JSON reader takes them: every column, unknown ones null, escapes undone.
TEST_F(DataRoot, JsonLinesHoldEveryField)
{
    // Two numbers that cannot be taken as they stand: a negative error count, and a robot number
    // of 2^32, which cut to 32 bits would become 0. Both must come out as null, not as some other
    // number.
    Write("data/odd", TestRecord::Version2()
                          .Start("2024-05-04T00:00:00+00:00")
                          .SetValue({KeySummary, KeyVerdict}, "fail\x1b[2J")
                          .Set({KeySummary, KeySummaryErrors}, "-2")
                          .Set({KeyRobot}, "4294967296"));
    const HistoryRun R = RunTalvornHistory({Data(), "--format", "json", "--since", "2024-05-03"});
    ASSERT_EQ(R.ExitStatus, 0) << R.Err;
    std::istringstream Lines(R.Out);
    std::string Line;
    std::vector<nlohmann::json> Objects;
    // Each line must parse by itself. The raw escape character may not appear in the text, yet the
    // parsed verdict below must contain it again.
    while (std::getline(Lines, Line)) {
        EXPECT_EQ(Line.find('\x1b'), std::string::npos) << Line;
        Objects.push_back(nlohmann::json::parse(Line));
    }
    // Stops the test here if a line is missing, since the checks below index both objects.
    ASSERT_EQ(Objects.size(), 2u);
    // Comparing the whole object requires each column to be present, the null ones included, and
    // no others.
    const nlohmann::json Aborted = {
        {"start", "2024-05-03T08:00:00+00:00"},
        {"start_utc", "2024-05-03T08:00:00Z"},
        {"robot", 3},
        {"verdict", "aborted"},
        {"lines", 1},
        {"errors", 1},
        {"acknowledged", 0},
        {"failing_checks", {"Error while connecting to the Lidar"}},
        {"failing_checks_not_shown", 0},
        {"startup_step", "Error while connecting to the Lidar"},
        {"startup_code", -3},
        {"signal", "SIGTERM"},
        {"battery_electronics_V", nullptr},
        {"battery_power_V", nullptr},
        {"roll_rad", nullptr},
        {"pitch_rad", nullptr},
        {"format", 2},
        {"software_version", "1.0"},
        {"run_directory", "/data/Talvorn7_1-5-2024_10-3-7"},
        {"path", Data() + "/Talvorn3_3-5-2024_8-0-0/checkup.json"},
    };
    EXPECT_EQ(Objects[0], Aborted);
    EXPECT_EQ(Objects[1]["verdict"], "fail\x1b[2J");
    EXPECT_TRUE(Objects[1]["robot"].is_null());
    EXPECT_TRUE(Objects[1]["errors"].is_null());
    EXPECT_EQ(Objects[1]["battery_power_V"], nullptr);
    EXPECT_EQ(Objects[1]["roll_rad"], 0.012);
}

// Times relative to now, so that the ages are known to the unit shown.
std::string HoursAgo(double Hours)
{
    // The time is formatted in UTC with a fixed +00:00, so the machine's time zone plays no part.
    // Fractions of a second are dropped.
    const time_t Then = time(nullptr) - static_cast<time_t>(Hours * 3600);
    struct tm Utc;
    gmtime_r(&Then, &Utc);
    char Text[32];
    strftime(Text, sizeof Text, "%Y-%m-%dT%H:%M:%S+00:00", &Utc);
    return Text;
}

// Every robot, whatever the window; its latest run over every record read, and a
// reading its latest run did not measure said so, with the last one measured.
TEST_F(DataRoot, SummaryPerRobot)
{
    // Half an hour past the full hour, so the expected "5h ago" still holds if the test runs
    // slowly.
    const std::string Recent = HoursAgo(5.5);
    // 73 hours is one hour past three days: shown as "3 days ago", and outside the two-day window.
    const std::string Older = HoursAgo(24 * 3 + 1);
    // Roll and pitch of 0 are real measurements and print as 0.000. Only the null power counts as
    // not measured, so the summary looks back to 23.50V in run B.
    Write("data/recent", TestRecord::Failing(2).Start(Recent).Readings(22.1, 0, 0, 0).Set({KeyReadings, KeyBatteryPower}, "null"));
    Write("data/older", TestRecord::Version1().Robot(12).Start(Older));
    // A record without a robot number gets a row of its own, "robot ?", placed after the numbered
    // ones.
    Write("data/unknown", TestRecord::Version2().Set({KeyRobot}, "null").Start("2024-05-05T00:00:00+00:00"));
    const HistoryRun R = RunTalvornHistory({Data(), "--summary", "--since", "2d"});
    std::string Shown = Recent;
    // Records separate date and time with a T at index 10; the text output shows a space there.
    Shown[10] = ' ';
    std::string OlderShown = Older;
    OlderShown[10] = ' ';
    // The seconds are those of robot 3's latest start, 2024-05-03 08:00 UTC. Integer division
    // leaves whole days, so the expected age grows with the calendar.
    const std::string Robot3Age = std::to_string((time(nullptr) - 1714723200) / 86400) + " days ago";
    const std::string UnknownAge = std::to_string((time(nullptr) - 1714867200) / 86400) + " days ago";
    // Robot 3 has two runs: the latest has no readings, so each one comes from the run before,
    // with its time. Its state is silent although the verdict is aborted, so silence goes first.
    // Robot 7 counts 3 runs in all but 1 in the window. Robot 12 has none in the window and is
    // still listed as passed. For "robot ?" no earlier power exists, so no last value follows.
    EXPECT_EQ(R.Out, "robot 3    \u2026 silent      last 2024-05-03 08:00:00+00:00  aborted  " + Robot3Age +
                         "  runs 2  no run in the window"
                         "  electronics not measured in the latest run (last 19.99V at 2024-05-01 09:30:00-03:30)"
                         "  power not measured in the latest run (last 23.40V at 2024-05-01 09:30:00-03:30)"
                         "  roll not measured in the latest run (last 0.200 at 2024-05-01 09:30:00-03:30)"
                         "  pitch not measured in the latest run (last 0.060 at 2024-05-01 09:30:00-03:30)"
                         "  -- silent, latest run " + Robot3Age + "\n"
                         "robot 7    \u2717 failed      last " + Shown + "  fail     5h ago  runs 3  window 1 (failed 1, aborted 0)"
                         "  electronics 22.10V  power not measured in the latest run (last 23.50V at 2024-05-01 10:03:07+02:00)"
                         "  roll 0.000  pitch 0.000  -- failed: check 1 failed; check 2 failed\n"
                         "robot 12   \u2713 passed      last " + OlderShown + "  pass     3 days ago  runs 1  no run in the window"
                         "  electronics 22.80V  power 23.50V  roll 0.012  pitch -0.008\n"
                         "robot ?    \u2026 silent      last 2024-05-05 00:00:00+00:00  pass     " + UnknownAge +
                         "  runs 1  no run in the window  electronics 22.80V  power not measured in the latest run"
                         "  roll 0.012  pitch -0.008  -- silent, latest run " + UnknownAge + "\n"
                         "records not read: 0\n");
    EXPECT_EQ(R.ExitStatus, 0) << R.Err;

    // Without --since, and with one robot selected, the whole output is a single JSON object.
    // Start times keep the T of the record here.
    const HistoryRun J = RunTalvornHistory({Data(), "--summary", "--format", "json", "--robot", "12"});
    const nlohmann::json Robot = nlohmann::json::parse(J.Out);
    EXPECT_EQ(Robot["robot"], 12);
    EXPECT_EQ(Robot["state"], "passed");
    EXPECT_EQ(Robot["runs"], 1);
    EXPECT_EQ(Robot["last_start"], Older);
    EXPECT_EQ(Robot["last_passed_start"], Older);
    // The age is taken when the program runs, later than HoursAgo took its time, so ten minutes of
    // difference are allowed.
    EXPECT_NEAR(Robot["last_age_s"].get<double>(), (24 * 3 + 1) * 3600, 600);
    EXPECT_EQ(Robot["battery_power_V"], 23.5);
}

TEST_F(DataRoot, EscapesWhatItPrints)
{
    Write("data/odd\x1b]0;title\x07\xff", TestRecord::Version2()
                                              .Start("2024-05-04T00:00:00+00:00")
                                              .SetValue({KeySummary, KeyVerdict}, "\x1b[2Jfail")
                                              .ErrorLine("\x1b[2Jbattery \xc2\x9b"));
    // Lies below a directory that already holds a record, so the walk has to go on past a run
    // directory. The single brace ends the text after one byte, hence "at byte 2".
    File("data/odd\x1b]0;title\x07\xff/extra/checkup.json", "{");
    const HistoryRun R = RunTalvornHistory({Data(), "--since", "2024-05-04"});
    EXPECT_EQ(R.Out, "2024-05-04 00:00:00+00:00  robot 7    \\x1b[2Jfail  errors 0   electronics 22.80V  power -       "
                     "roll 0.012   pitch -0.008  failing: \\x1b[2Jbattery \\u009b\n");
    EXPECT_EQ(R.Err, "talvorn-history: " + Data() +
                         "/odd\\x1b]0;title\\x07\\xff/extra/checkup.json: not valid JSON (at byte 2), skipped\n");
    EXPECT_EQ(R.ExitStatus, 1);
}

// A root that exists but holds no records is reported with status 0; a root that cannot be opened
// gives status 1.
TEST_F(DataRoot, EmptyOrMissingRoot)
{
    // A run directory without a record in it does not count as a run and is not reported by
    // itself.
    fs::create_directories(Path("empty/Talvorn7_1-1-2024_0-0-0"));
    const HistoryRun Empty = RunTalvornHistory({Path("empty")});
    EXPECT_EQ(Empty.Out, "");
    EXPECT_EQ(Empty.Err, "talvorn-history: " + Path("empty") + ": no check-up records\n");
    EXPECT_EQ(Empty.ExitStatus, 0);

    const HistoryRun Missing = RunTalvornHistory({Path("no-such-root")});
    EXPECT_EQ(Missing.Out, "");
    EXPECT_EQ(Missing.Err, "talvorn-history: " + Path("no-such-root") + ": No such file or directory\n");
    EXPECT_EQ(Missing.ExitStatus, 1);

    File("a-file", "");
    EXPECT_EQ(RunTalvornHistory({Path("a-file")}).Err, "talvorn-history: " + Path("a-file") + ": Not a directory\n");
}

// ---- What cannot be read is named, with the system's reason, and the rest is read.

TEST_F(DataRoot, UnreadableDirectoriesAndRecordsNamed)
{
    HistoryOptions Options;
    // Root passes permission checks whatever the mode bits say, so under root the program has to
    // run as another user for the refusals to happen.
    if (geteuid() == 0) {
        uid_t User;
        gid_t Group;
        // Fails the test at once where no such account can be found, rather than running the
        // program with root's rights.
        ASSERT_TRUE(NobodyIds(&User, &Group));
        Options.AsNobody = true;
        // Readable by anyone but the run directories, as a robot leaves them.
        ASSERT_EQ(chmod(Root.Path().c_str(), 0755), 0);
        for (const auto& Entry : fs::recursive_directory_iterator(Root.Path()))
            chmod(Entry.path().c_str(), Entry.is_directory() ? 0755 : 0644);
    }
    // As root, a run directory as the robot leaves it: only its owner may enter.
    ASSERT_EQ(chmod(Path("data/Talvorn7_1-5-2024_9-0-0").c_str(), Options.AsNobody ? 0700 : 0), 0);
    ASSERT_EQ(chmod(Path("data/Talvorn3_3-5-2024_8-0-0/checkup.json").c_str(), 0), 0);
    const HistoryRun R = RunTalvornHistory({Data()}, Options);
    // Restored before the checks: a directory of mode 0 cannot be listed by an ordinary owner,
    // which would get in the way of deleting the tree.
    chmod(Path("data/Talvorn7_1-5-2024_9-0-0").c_str(), 0755);
    chmod(Path("data/Talvorn3_3-5-2024_8-0-0/checkup.json").c_str(), 0644);
    EXPECT_EQ(R.Out, std::string(LineB) + LineC);
    // A locked directory is named itself, since the record inside cannot be seen; a locked record
    // is named by its file.
    EXPECT_EQ(R.Err, "talvorn-history: " + Data() + "/Talvorn3_3-5-2024_8-0-0/checkup.json: Permission denied, skipped\n" +
                         "talvorn-history: " + Data() + "/Talvorn7_1-5-2024_9-0-0: Permission denied, skipped\n");
    EXPECT_EQ(R.ExitStatus, 1);
}

// The walk holds no descriptor per level: a tree deeper than the process may open
// files is read to the bottom.
TEST_F(DataRoot, TreeDeeperThanTheDescriptors)
{
    // The path goes 40 levels down, five times the number of descriptors allowed, so one open
    // directory per level would run out long before the record.
    const rlim_t OpenFiles = 8;
    std::string Deep = "data";
    for (rlim_t i = 0; i < 5 * OpenFiles; i++)
        Deep += "/level" + std::to_string(i);
    Write(Deep, TestRecord::Version2().Start("2024-05-04T00:00:00+00:00"));
    HistoryOptions Options;
    Options.OpenFiles = OpenFiles;
    const HistoryRun R = RunTalvornHistory({Data(), "--since", "2024-05-04"}, Options);
    EXPECT_EQ(R.Err, "");
    // The first 26 characters are the start time and the space after it, enough to tell that the
    // deepest record was read.
    EXPECT_EQ(R.Out.substr(0, 26), "2024-05-04 00:00:00+00:00 ");
    EXPECT_EQ(R.ExitStatus, 0);
}

// Records are read by threads, each with a descriptor of its own: a low limit of
// open files leaves fewer threads, not records unread.
TEST_F(DataRoot, LowLimitOfOpenFilesReadsEveryRecord)
{
    // Each record has a robot number of its own, so the JSON summary must give 400 lines, and one
    // lost record shows as one line too few.
    const int Count = 400;
    for (int i = 0; i < Count; i++)
        Write("many/run" + std::to_string(i), TestRecord::Version2().Robot(i));
    HistoryOptions Options;
    Options.OpenFiles = 5; // standard streams, and two left
    const HistoryRun R = RunTalvornHistory({Path("many"), "--summary", "--format", "json"}, Options);
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(std::count(R.Out.begin(), R.Out.end(), '\n'), Count);
    EXPECT_EQ(R.ExitStatus, 0);
}

// Symbolic links to directories are followed, each directory read once; a loop is
// named, and so is a link that leads nowhere.
TEST_F(DataRoot, SymbolicLinksFollowedOnce)
{
    // Kept outside the data root, so it can be reached through links alone. Two links lead to it,
    // yet its run may be listed once.
    Write("archive/Talvorn7_4-5-2024_0-0-0", TestRecord::Version2().Start("2024-05-04T00:00:00+00:00"));
    fs::create_directory_symlink(Path("archive"), Path("data/archive"));
    fs::create_directory_symlink(Path("archive"), Path("data/site/same-archive"));
    // Points back at the root being read. Followed without a check, it would lead through
    // data/site/loop again and again.
    fs::create_directory_symlink(Path("data"), Path("data/site/loop"));
    fs::create_directory_symlink(Path("unmounted"), Path("data/disk"));
    // The two links name each other, so the system itself refuses to resolve them. That is a
    // separate case from the loop, where each link resolves and the walk has to notice the
    // repeated directory.
    fs::create_symlink("chain2", Path("data/site/chain1"));
    fs::create_symlink("chain1", Path("data/site/chain2"));
    const HistoryRun R = RunTalvornHistory({Data(), "--since", "2024-05-03"});
    EXPECT_EQ(R.Out, std::string(LineD) +
                         "2024-05-04 00:00:00+00:00  robot 7    pass     errors 0   electronics 22.80V  power -       "
                         "roll 0.012   pitch -0.008\n");
    // Skipped links are listed in path order, and each one makes the status 1 although the runs
    // were all read.
    EXPECT_EQ(R.Err, "talvorn-history: " + Data() + "/disk: No such file or directory, skipped\n" +
                         "talvorn-history: " + Data() + "/site/chain1: Too many levels of symbolic links, skipped\n" +
                         "talvorn-history: " + Data() + "/site/chain2: Too many levels of symbolic links, skipped\n" +
                         "talvorn-history: " + Data() + "/site/loop: Too many levels of symbolic links (it leads back to " +
                         Data() + "), skipped\n");
    EXPECT_EQ(R.ExitStatus, 1);
}

// A record is taken up to 1 MiB, not one byte more, and is never waited for.
TEST_F(DataRoot, OversizedAndSpecialRecordsNotRead)
{
    std::string Largest = TestRecord::Version2().Start("2024-05-04T00:00:00+00:00").Text();
    // Trailing spaces leave the JSON valid, so only the size separates the two files: exactly the
    // limit is read, one byte more is refused.
    Largest.append(static_cast<size_t>(MaxFileBytes) - Largest.size(), ' ');
    File("data/largest/checkup.json", Largest);
    File("data/too-large/checkup.json", Largest + " ");
    fs::create_directories(Path("data/fifo"));
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
    // The program has to recognise it and move on, or the test would hang.
    ASSERT_EQ(mkfifo(Path("data/fifo/checkup.json").c_str(), 0600), 0);
    const HistoryRun R = RunTalvornHistory({Data(), "--since", "2024-05-04"});
    EXPECT_EQ(R.Out, "2024-05-04 00:00:00+00:00  robot 7    pass     errors 0   electronics 22.80V  power -       "
                     "roll 0.012   pitch -0.008\n");
    EXPECT_EQ(R.Err, "talvorn-history: " + Data() + "/fifo/checkup.json: not a regular file, skipped\n" +
                         "talvorn-history: " + Data() +
                         "/too-large/checkup.json: larger than 1048576 bytes, not read, skipped\n");
    EXPECT_EQ(R.ExitStatus, 1);
}

// ---- The data root of the configuration.

// A relative Data_directory means what it means to robot_checkup, started from bin
// beside config: the working directory with the default file, DIR/../bin with --config DIR/NAME.
TEST_F(DataRoot, RootFromTheConfiguration)
{
    // Started from site/bin, ../../data leads up past site to the fixture's own data directory.
    File("site/config/talvorn.conf", "Robot_ID 7\nData_directory ../../data\n");
    fs::create_directories(Path("site/bin"));
    File("site2/config/other.conf", "Data_directory ../../data\n");
    fs::create_directories(Path("site2/bin"));
    File("no-root.conf", "Robot_ID 7\n");
    HistoryOptions InBin;
    InBin.WorkingDirectory = Path("site/bin");
    HistoryOptions Elsewhere;
    fs::create_directories(Path("lonely/bin"));
    // There is no config directory beside this bin, so the default file cannot be found from here.
    Elsewhere.WorkingDirectory = Path("lonely/bin");

    const HistoryRun Default = RunTalvornHistory({"--robot", "7"}, InBin);
    EXPECT_EQ(Default.Out, std::string(LineA) + LineB);
    EXPECT_EQ(Default.ExitStatus, 0) << Default.Err;

    // The relative directory is taken from site2/bin, beside the directory of the given file:
    // site2/bin/../../data is the fixture's data.
    const HistoryRun Given = RunTalvornHistory({"--config", Path("site2/config/other.conf"), "--robot", "3"}, Elsewhere);
    EXPECT_EQ(Given.Out, std::string(LineC) + LineD);
    EXPECT_EQ(Given.ExitStatus, 0) << Given.Err;

    // A configuration that is missing and one without Data_directory both give status 3, apart
    // from status 1 for data that could not be read and 2 for a bad command line.
    const HistoryRun Missing = RunTalvornHistory({}, Elsewhere);
    EXPECT_EQ(Missing.Err, "talvorn-history: configuration file ../config/talvorn.conf: No such file or directory\n");
    EXPECT_EQ(Missing.ExitStatus, 3);
    const HistoryRun NoRoot = RunTalvornHistory({"--config", Path("no-root.conf")}, Elsewhere);
    EXPECT_EQ(NoRoot.Err,
              "talvorn-history: configuration file " + Path("no-root.conf") + ": Data_directory is missing or empty\n");
    EXPECT_EQ(NoRoot.ExitStatus, 3);
}

// Started from PATH, away from any config directory, the program reads the
// installed configuration beside its own directory (through the PATH link).
TEST_F(DataRoot, RootFromTheInstalledConfiguration)
{
    // Taken from site/opt/bin, three steps up reach the fixture's root, where data lies. From
    // home/operator the same path would lead outside it.
    File("site/opt/config/talvorn.conf", "Robot_ID 7\nData_directory ../../../data\n");
    fs::create_directories(Path("site/opt/bin"));
    fs::create_directories(Path("site/usr/bin"));
    fs::create_directories(Path("home/operator"));
    // Copied rather than linked to the built program: the program finds its configuration from
    // where its real file lies, which must be inside this tree.
    fs::copy_file(TALVORN_HISTORY, Path("site/opt/bin/talvorn-history"));
    fs::permissions(Path("site/opt/bin/talvorn-history"), fs::perms::owner_all);
    // The link's own directory has no config beside it, so the program must resolve the link to
    // get from site/usr/bin to site/opt/config.
    fs::create_symlink(Path("site/opt/bin/talvorn-history"), Path("site/usr/bin/talvorn-history"));
    HistoryOptions FromPath;
    FromPath.Program = Path("site/usr/bin/talvorn-history");
    FromPath.WorkingDirectory = Path("home/operator");

    const HistoryRun R = RunTalvornHistory({"--robot", "7"}, FromPath);
    EXPECT_EQ(R.Out, std::string(LineA) + LineB);
    EXPECT_EQ(R.ExitStatus, 0) << R.Err;
}

TEST(Help, ListsEveryExitStatus)
{
    const HistoryRun R = RunTalvornHistory({"--help"});
    EXPECT_EQ(R.ExitStatus, 0);
    const size_t Statuses = R.Out.find("Exit status:\n");
    ASSERT_NE(Statuses, std::string::npos);
    // Everything from the heading to the end of the help is scanned, so a later line indented by
    // two spaces and starting with a digit would be counted too.
    std::istringstream Lines(R.Out.substr(Statuses));
    std::string Line;
    std::string Listed;
    while (std::getline(Lines, Line))
        if (Line.size() > 3 && Line[0] == ' ' && Line[1] == ' ' && isdigit(static_cast<unsigned char>(Line[2])))
            Listed += Line.substr(2, 1);
    // The digits are gathered in the order they are printed, so a missing, repeated or misplaced
    // status fails the comparison.
    EXPECT_EQ(Listed, "0123");
}

} // namespace
