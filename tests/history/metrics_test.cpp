// talvorn-history --metrics: the latest run of each robot as promtool and node_exporter read it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "FleetProcess.h"
#include "LoopbackHttp.h"
#include "HistoryRecords.h"
#include "RunRecordFormat.h"
#include "run_program.h"

using namespace RecordFormat;

namespace {

// Runs the history program with --metrics on made-up run records and checks the file it writes,
// both read directly and as scraped through a real node exporter. The fixture fills one directory
// with records and the program writes into another. Parse then turns the exposition text into a
// map, so tests can look samples up by name and labels. Tests that need more records add them
// before the program runs, because it reads the directory at that moment. The last test needs no
// records and has systemd verify the unit files.
const std::string Program = TALVORN_HISTORY;
// The exporter's textfile collector reads only files ending in .prom, so the ending matters.
const char MetricsName[] = "talvorn_checkup.prom";
// Holds a double quote, a backslash and a newline, the three characters the exposition format
// escapes in a label value.
const std::string OddVerdict = "odd \"one\" \\ here\nnext";
const int Ready_ms = 60000;

// Each test gets fresh directories. Data and Out are separate because Out is handed to the
// exporter as its textfile directory and must hold the metrics file alone.
class Metrics : public ::testing::Test
{
protected:
    TempDirectory Data;
    TempDirectory Out;
    std::string File() const { return Out.Path() + "/" + MetricsName; }

    void SetUp() override
    {
        // Robot 3 fails and then passes, robot 5 passes and then aborts, so the latest run differs
        // from the one before it in both directions. Robot 8 has no passing run, and its third
        // error line contains label syntax that would break the exposition if copied into it
        // unescaped. Readings takes electronics volts, power volts, roll and pitch, in that order.
        const struct
        {
            const char* Directory;
            TestRecord Record;
        } Runs[] = {
            {"Talvorn3_1-5-2024_10-0-0", TestRecord::Failing(2).Robot(3).Start("2024-05-01T10:00:00+02:00")},
            {"Talvorn3_4-5-2024_10-0-0",
             TestRecord::Version2().Robot(3).Start("2024-05-04T10:00:00+02:00").Readings(24.0, 20.5, -0.04, 0.05)},
            {"Talvorn5_2-5-2024_9-0-0", TestRecord::Version2().Robot(5).Start("2024-05-02T09:00:00+02:00")},
            {"Talvorn5_3-5-2024_9-0-0", TestRecord::AbortedAtStartUp().Robot(5).Start("2024-05-03T09:00:00+02:00")},
            {"Talvorn8_3-5-2024_9-0-0", TestRecord::Failing(0)
                                            .Robot(8)
                                            .Start("2024-05-03T09:00:00+00:00")
                                            .ErrorLine("Left track motion, TimeOut reached")
                                            .ErrorLine("Right track motion, TimeOut reached")
                                            .ErrorLine("check=\"x\"} 1 free text")
                                            .SetValue({KeySummary, KeySummaryErrors}, 3)},
            {"Talvorn12_3-5-2024_12-0-0", TestRecord::Version2().Robot(12).Start("2024-05-03T12:00:00+00:00").SetValue(
                                              {KeySummary, KeyVerdict}, OddVerdict)},
        };
        for (const auto& R : Runs) {
            Data.MakeDirectory(R.Directory);
            Data.WriteFile(std::string(R.Directory) + "/" + FileName, R.Record.Text());
        }
    }

    // ExitStatus is the status the program must end with. An ASSERT needs a void function and
    // returns from this one only, not from the test that called it.
    void Write(int ExitStatus = 0)
    {
        // The clock is read on both sides of the run, so the time stamped into the file must lie
        // between Before and After, ends included, as whole seconds may be equal.
        Before = time(nullptr);
        const Finished Made = RunToEnd({Program, Data.Path(), "--metrics", File()});
        After = time(nullptr);
        ASSERT_EQ(Made.ExitStatus, ExitStatus) << Made.Output;
    }
    time_t Before = 0, After = 0;
};

// A sample's name and labels (sorted, unescaped) as one key.
typedef std::map<std::string, double> Samples;

// On entry At is at the first character after the opening quote, and on return just past the
// closing one. A backslash followed by n gives a newline, and before any other character it is
// dropped, so \" gives a quote that does not end the value.
std::string Unescaped(const std::string& Text, size_t* At)
{
    std::string Value;
    for (; *At < Text.size() && Text[*At] != '"'; ++*At) {
        if (Text[*At] == '\\' && *At + 1 < Text.size()) {
            ++*At;
            Value += Text[*At] == 'n' ? '\n' : Text[*At];
        } else {
            Value += Text[*At];
        }
    }
    ++*At;
    return Value;
}

// Label order in the text does not matter: verdict{verdict="pass",robot="3"} 1 becomes the key
// "verdict robot=3 verdict=pass" with value 1. Expected keys must therefore list their labels
// alphabetically. If a key occurs twice, the later sample wins.
Samples Parse(const std::string& Exposition)
{
    Samples Found;
    std::istringstream Lines(Exposition);
    std::string Line;
    while (std::getline(Lines, Line)) {
        if (Line.empty() || Line[0] == '#')
            continue;
        // Whichever comes first decides: a brace opens labels, a space means there are none and
        // the value follows.
        size_t At = Line.find_first_of("{ ");
        std::string Key = Line.substr(0, At);
        std::map<std::string, std::string> Labels;
        if (At < Line.size() && Line[At] == '{') {
            ++At;
            while (At < Line.size() && Line[At] != '}') {
                const size_t Equals = Line.find('=', At);
                // A malformed label drops everything parsed so far and returns that line as the
                // only entry, so lookups of expected samples fail.
                if (Equals == std::string::npos || Equals + 1 >= Line.size() || Line[Equals + 1] != '"')
                    return {{"unparsed line: " + Line, 0}};
                const std::string Name = Line.substr(At, Equals - At);
                At = Equals + 2;
                Labels[Name] = Unescaped(Line, &At);
                if (Line[At] == ',')
                    ++At;
            }
            ++At;
        }
        for (const auto& L : Labels)
            Key += " " + L.first + "=" + L.second;
        // With or without labels, At is now at the space before the value. The conversion stops
        // after the first number.
        Found[Key] = std::stod(Line.substr(At + 1));
    }
    return Found;
}

TEST_F(Metrics, PromtoolAcceptsTheFile)
{
    Write();
    // promtool reads the metrics from standard input, hence the file as a separate argument.
    const Finished Checked = RunToEnd({"promtool", "check", "metrics"}, File());
    EXPECT_EQ(Checked.ExitStatus, 0) << Checked.Output;
    // Lint messages count as failures too, so the output must be empty.
    EXPECT_EQ(Checked.Output, "");
}

TEST_F(Metrics, NodeExporterServesTheLatestRunOfEachRobot)
{
    Write();
    FleetProcess Exporter;
    const int Port = ServeOnFreePort(
        &Exporter,
        [this](int P) {
            // With the default collectors off and only the textfile one on, the collected samples
            // come from Out rather than from the state of the host.
            return std::vector<std::string>{"prometheus-node-exporter", "--collector.disable-defaults",
                                            "--collector.textfile", "--collector.textfile.directory=" + Out.Path(),
                                            "--web.listen-address=127.0.0.1:" + std::to_string(P)};
        },
        "/metrics", Ready_ms);
    ASSERT_NE(Port, 0) << "node exporter did not answer";
    const std::optional<std::string> Scraped = LoopbackHttp::Get(Port, "/metrics");
    // Stopped before the assertion, which could leave the test early; the page is already in
    // Scraped.
    Exporter.Stop();
    ASSERT_TRUE(Scraped) << "node exporter did not answer";
    const Samples Found = Parse(*Scraped);

    const std::string P = "talvorn_checkup_";
    // Times are UTC seconds: robot 3 started at 10:00+02:00 on 4 May, which is 08:00 UTC or
    // 1714809600. Robot 5 aborted on 3 May, so its last pass is exactly 86400 seconds before its
    // latest start. A verdict that does not apply is present with value 0, whereas a reading or a
    // pass that never happened has no sample at all.
    const struct
    {
        std::string Key;
        std::optional<double> Value; // none: the sample must not be there
    } Expected[] = {
        {"node_textfile_scrape_error", 0},
        {P + "start_time_seconds robot=3", 1714809600},
        {P + "start_time_seconds robot=5", 1714719600},
        {P + "start_time_seconds robot=12", 1714737600},
        {P + "unread_records", 0},
        {P + "last_pass_time_seconds robot=3", 1714809600},
        {P + "last_pass_time_seconds robot=5", 1714633200},
        {P + "last_pass_time_seconds robot=8", std::nullopt},
        {P + "last_pass_time_seconds robot=12", std::nullopt},
        {P + "failing_checks check=left_track robot=8", 1},
        {P + "failing_checks check=right_track robot=8", 1},
        {P + "failing_checks check=other robot=8", 1},
        {P + "failing_checks check=startup_lidar robot=5", 1},
        {P + "failing_checks check=other robot=3", std::nullopt},
        {P + "battery_limit_volts battery=power bound=lower robot=3", 20},
        {P + "battery_limit_volts battery=electronics bound=upper robot=8", 25},
        {P + "verdict robot=3 verdict=pass", 1},
        {P + "verdict robot=3 verdict=fail", 0},
        {P + "verdict robot=5 verdict=aborted", 1},
        {P + "verdict robot=5 verdict=pass", 0},
        {P + "verdict robot=12 verdict=pass", 0},
        {P + "verdict robot=12 verdict=" + OddVerdict, 1},
        {P + "errors robot=3", 0},
        {P + "errors robot=5", 1},
        {P + "battery_volts battery=electronics robot=3", 24.0},
        {P + "battery_volts battery=power robot=3", 20.5},
        {P + "roll_radians robot=3", -0.04},
        {P + "pitch_radians robot=3", 0.05},
        {P + "battery_volts battery=electronics robot=12", 22.8},
        {P + "battery_volts battery=power robot=12", std::nullopt},
        {P + "battery_volts battery=electronics robot=5", std::nullopt},
        {P + "roll_radians robot=5", std::nullopt},
    };
    const auto Written = Found.find(P + "metrics_time_seconds");
    ASSERT_TRUE(Written != Found.end()) << *Scraped;
    EXPECT_GE(Written->second, Before);
    EXPECT_LE(Written->second, After);
    int FailingSeries = 0;
    // A match of rfind at position 0 is a prefix test, and the space ends the metric name. The
    // four series are three of robot 8 (left_track, right_track, other) and startup_lidar of robot
    // 5.
    for (const auto& F : Found)
        FailingSeries += F.first.rfind(P + "failing_checks ", 0) == 0;
    EXPECT_EQ(FailingSeries, 4) << "a failing check is labelled by its name only:\n" << *Scraped;
    for (const auto& E : Expected) {
        const auto At = Found.find(E.Key);
        if (!E.Value) {
            EXPECT_TRUE(At == Found.end()) << E.Key << " is there";
        } else if (At == Found.end()) {
            ADD_FAILURE() << E.Key << " is missing from:\n" << *Scraped;
        } else {
            EXPECT_DOUBLE_EQ(At->second, *E.Value) << E.Key;
        }
    }
}

// The fixed +00:00 is right because gmtime_r breaks the time down in UTC, whatever the local zone.
std::string IsoTime(time_t T)
{
    char Text[32];
    tm Utc;
    strftime(Text, sizeof Text, "%Y-%m-%dT%H:%M:%S+00:00", gmtime_r(&T, &Utc));
    return Text;
}

// Numbers are not zero-padded, as in the fixture's directory names: robot 3 at 1714550400 gives
// Talvorn3_1-5-2024_8-0-0. tm_mon counts from 0 and tm_year from 1900.
std::string RunDirectory(int Robot, time_t T)
{
    tm Utc;
    gmtime_r(&T, &Utc);
    return "Talvorn" + std::to_string(Robot) + "_" + std::to_string(Utc.tm_mday) + "-" +
           std::to_string(Utc.tm_mon + 1) + "-" + std::to_string(Utc.tm_year + 1900) + "_" +
           std::to_string(Utc.tm_hour) + "-" + std::to_string(Utc.tm_min) + "-" + std::to_string(Utc.tm_sec);
}

// The states, the watch trend and the grouping are the history's own, and a window
// selects no robot away: the metrics describe each robot's latest run.
TEST_F(Metrics, TellEachRobotsStateWhateverTheWindow)
{
    // Read once, so that run times, window and expected values all derive from the same instant.
    const time_t Now = time(nullptr);
    const long long Day = 86400;
    const double Falling[] = {20.4, 20.3, 20.2}; // 0.1 V a day
    const double Slowly[] = {23.52, 23.51, 23.50}; // the limit in about 350 days: past the horizon
    // The oldest run comes first: d = 3 takes element 0, and d = 1, a day ago, takes element 2,
    // the lowest voltage.
    for (int d = 3; d >= 1; d--) {
        const time_t T = Now - d * Day;
        Data.MakeDirectory(RunDirectory(20, T));
        Data.WriteFile(RunDirectory(20, T) + "/" + FileName,
                       TestRecord::Version2().Robot(20).Start(IsoTime(T)).Readings(24.0, Falling[3 - d], 0, 0).Text());
        Data.MakeDirectory(RunDirectory(22, T));
        Data.WriteFile(RunDirectory(22, T) + "/" + FileName,
                       TestRecord::Version2().Robot(22).Start(IsoTime(T)).Readings(22.8, Slowly[3 - d], 0, 0).Text());
    }
    TestRecord Failed = TestRecord::Failing(0).Robot(21).Start(IsoTime(Now - 7200));
    // Three left and two right messages must come out as counts of 3 and 2 under one series each;
    // their sum, 5, is what the summary is set to below.
    for (const char* Message : {"Left track motion, TimeOut reached", "Left track motion, TimeOut reached",
                                "Left track motion, TimeOut reached", "Right track motion, TimeOut reached",
                                "Right track motion, TimeOut reached"})
        Failed.ErrorLine(Message);
    Data.MakeDirectory(RunDirectory(21, Now - 7200));
    Data.WriteFile(RunDirectory(21, Now - 7200) + "/" + FileName, Failed.SetValue({KeySummary, KeySummaryErrors}, 5).Text());

    // The window opens an hour ago, and even the newest run, robot 21's, began two hours ago, so
    // no run lies inside it. Robot 30 is expected but has no record, which makes it never_seen;
    // robots 3 and 22 are not in the expected list and still get a state.
    const Finished Made =
        RunToEnd({Program, Data.Path(), "--since", IsoTime(Now - 3600), "--expect", "20-21,30", "--metrics", File()});
    ASSERT_EQ(Made.ExitStatus, 0) << Made.Output;
    const std::string Text = ReadWhole(File());
    const Samples Found = Parse(Text);
    const std::string P = "talvorn_checkup_";
    const struct
    {
        std::string Key;
        std::optional<double> Value;
    } Expected[] = {
        {P + "state robot=30 state=never_seen", 1},
        {P + "state robot=30 state=passed", 0},
        {P + "start_time_seconds robot=30", std::nullopt},
        {P + "state robot=20 state=watch", 1},
        {P + "start_time_seconds robot=20", static_cast<double>(Now - Day)},
        {P + "battery_volts battery=power robot=20", 20.2},
        {P + "battery_limit_time_seconds battery=electronics bound=lower robot=20", std::nullopt},
        {P + "state robot=21 state=failed", 1},
        {P + "failing_checks check=left_track robot=21", 3},
        {P + "failing_checks check=right_track robot=21", 2},
        {P + "state robot=22 state=passed", 1},
        {P + "state robot=3 state=silent", 1},
        {P + "state robot=3 state=passed", 0},
    };
    for (const auto& E : Expected) {
        const auto At = Found.find(E.Key);
        if (!E.Value)
            EXPECT_TRUE(At == Found.end()) << E.Key << " is there";
        else if (At == Found.end())
            ADD_FAILURE() << E.Key << " is missing from:\n" << Text;
        else
            EXPECT_DOUBLE_EQ(At->second, *E.Value) << E.Key;
    }
    const auto Crossing = Found.find(P + "battery_limit_time_seconds battery=power bound=lower robot=20");
    ASSERT_TRUE(Crossing != Found.end()) << Text;
    // The lower limit is 20 V, so the remaining 0.2 V last two days from a run made a day ago,
    // which is one day from now.
    EXPECT_NEAR(Crossing->second, static_cast<double>(Now + Day), 0.1 * Day) << "20.2 V a day ago, falling 0.1 V a day";
    // The metric is per second; times 86400 it is per day.
    EXPECT_NEAR(Found.at(P + "battery_trend_volts_per_second battery=power robot=20") * Day, -0.1, 1e-6);
    // Beyond the watch horizon the trend is still told: the alert applies a horizon of its own.
    const auto Far = Found.find(P + "battery_limit_time_seconds battery=power bound=lower robot=22");
    ASSERT_TRUE(Far != Found.end()) << Text;
    // 23.50 V is 3.5 V above the limit and falls 0.01 V a day: 350 days from the run, 349 from
    // now.
    EXPECT_NEAR(Far->second, static_cast<double>(Now + 349 * Day), 2 * Day);
    const Finished Checked = RunToEnd({"promtool", "check", "metrics"}, File());
    EXPECT_EQ(Checked.Output, "");
}

// The rest is still described, and the count tells the fleet's monitoring that records are missing.
TEST_F(Metrics, UnreadRecordsAreCounted)
{
    // The text breaks off inside the JSON. Robot 3 also has readable older runs, robot 4 has
    // nothing else.
    for (const char* Directory : {"Talvorn3_5-5-2024_10-0-0", "Talvorn4_5-5-2024_10-0-0"}) {
        Data.MakeDirectory(Directory);
        Data.WriteFile(std::string(Directory) + "/" + FileName, "{\"format\": ");
    }
    // Status 1 reports the unread records, yet the metrics file must still be written.
    Write(1);
    const Samples Found = Parse(ReadWhole(File()));
    EXPECT_EQ(Found.at("talvorn_checkup_unread_records"), 2);
    // The verdict still comes from the readable run of 4 May, although the broken record's
    // directory is dated a day later.
    EXPECT_EQ(Found.at("talvorn_checkup_verdict robot=3 verdict=pass"), 1);
    EXPECT_EQ(Found.count("talvorn_checkup_start_time_seconds robot=4"), 0u);
}

TEST_F(Metrics, FileIsReplacedWholeNotRewritten)
{
    Out.WriteFile(MetricsName, "# older\n");
    // Opened before the program runs: if a new file takes over the name, this descriptor still
    // reads the old contents, while truncating and rewriting in place would show through it.
    const int Old = open(File().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(Old, 0);
    Write();
    char Buffer[16] = {};
    // "# older\n" is 8 bytes. Reading at most 15 into a zeroed buffer of 16 keeps it terminated
    // for the string comparison.
    EXPECT_EQ(read(Old, Buffer, sizeof Buffer - 1), 8);
    EXPECT_STREQ(Buffer, "# older\n");
    close(Old);
    EXPECT_NE(ReadWhole(File()).find("talvorn_checkup_verdict{robot=\"3\",verdict=\"pass\"} 1\n"), std::string::npos);

    struct stat S;
    ASSERT_EQ(stat(File().c_str(), &S), 0);
    EXPECT_EQ(S.st_mode & 0777, 0644u) << "the exporter's own user reads it";
    std::vector<std::string> Names;
    DIR* D = opendir(Out.Path().c_str());
    while (const dirent* E = readdir(D)) {
        // Skips . and .. along with other dot names; any other file left beside the metrics would
        // lengthen the list and fail the comparison.
        if (E->d_name[0] != '.')
            Names.push_back(E->d_name);
    }
    closedir(D);
    EXPECT_EQ(Names, std::vector<std::string>{MetricsName});
}

// The units as systemd reads them, the service running the program built here.
TEST(MetricsUnits, SystemdAcceptsThem)
{
    TempDirectory Units;
    std::string Service = ReadWhole(METRICS_SERVICE);
    const std::string Installed = std::string(INSTALLED_BINDIR) + "/talvorn-history";
    // The trailing space makes the whole path match, not the beginning of a longer program name.
    const size_t At = Service.find("ExecStart=" + Installed + " ");
    ASSERT_NE(At, std::string::npos) << Service;
    // Verification wants an executable that exists, and the installed path need not exist where
    // the tests run. Only the path is swapped, so the unit's own arguments are still verified.
    Service.replace(At + strlen("ExecStart="), Installed.size(), Program);
    Units.WriteFile("talvorn-checkup-metrics.service", Service);
    Units.WriteFile("talvorn-checkup-metrics.timer", ReadWhole(METRICS_TIMER));
    const Finished Verified = RunToEnd({"systemd-analyze", "verify", Units.Path() + "/talvorn-checkup-metrics.service",
                                        Units.Path() + "/talvorn-checkup-metrics.timer"});
    EXPECT_EQ(Verified.ExitStatus, 0) << Verified.Output;
    // Warnings can come with status 0, so the output has to be empty as well.
    EXPECT_EQ(Verified.Output, "");
}

} // namespace
