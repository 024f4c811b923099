// The fleet's rules through talvorn-history: silent, never seen, watch, failures
// grouped by check, the digits near a limit, and the monitoring check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HistoryProgram.h"
#include "HistoryRecords.h"
#include "RunRecordFormat.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using namespace RecordFormat;

const double Hour = 3600;
const double Day = 24 * Hour;

// A record's start so many seconds before now, in UTC.
std::string Ago(double Seconds)
{
    const time_t Then = time(nullptr) - static_cast<time_t>(Seconds);
    struct tm Utc;
    gmtime_r(&Then, &Utc);
    char Text[32];
    strftime(Text, sizeof Text, "%Y-%m-%dT%H:%M:%S+00:00", &Utc);
    return Text;
}

class Fleet : public ::testing::Test
{
protected:
    std::string Path(const std::string& Relative) const { return Root.Path() + "/" + Relative; }
    std::string Data() const { return Path("data"); }

    void File(const std::string& Relative, const std::string& Content) const
    {
        fs::create_directories(fs::path(Path(Relative)).parent_path());
        std::ofstream(Path(Relative), std::ios::binary) << Content;
    }
    // A run of Robot, Age seconds ago, under the data root.
    void Run(int Robot, double Age, TestRecord Record, const std::string& Under = "data") const
    {
        static int Count = 0;
        File(Under + "/Talvorn" + std::to_string(Robot) + "_run" + std::to_string(++Count) + "/" + FileName,
             Record.Robot(Robot).Start(Ago(Age)).Text());
    }
    void Passed(int Robot, double Age, double Power_V = 23.5, double Electronics_V = 22.8) const
    {
        Run(Robot, Age, TestRecord::Version2().Readings(Electronics_V, Power_V, 0.012, -0.008));
    }

    std::vector<nlohmann::json> Summary(std::vector<std::string> More = {}) const
    {
        std::vector<std::string> Arguments = {Data(), "--summary", "--format", "json"};
        Arguments.insert(Arguments.end(), More.begin(), More.end());
        const HistoryRun R = RunTalvornHistory(Arguments);
        std::vector<nlohmann::json> Robots;
        std::istringstream Lines(R.Out);
        for (std::string Line; std::getline(Lines, Line);)
            Robots.push_back(nlohmann::json::parse(Line));
        return Robots;
    }

    TempDirectory Root;
};

// A robot silent for 30 days is never a green pass, also when a window leaves out
// its runs; an expected robot with no run is never seen. Both need attention.
TEST_F(Fleet, SilentAndNeverSeenRobotsListedInEveryWindow)
{
    Passed(3, 5 * 60);
    Passed(17, 30 * Day);
    const HistoryRun R = RunTalvornHistory({Data(), "--summary", "--since", "7d", "--expect", "3,17,20-21"});
    EXPECT_EQ(R.ExitStatus, 0) << R.Err;
    std::istringstream Lines(R.Out);
    std::vector<std::string> Shown;
    for (std::string Line; std::getline(Lines, Line);)
        Shown.push_back(Line);
    ASSERT_EQ(Shown.size(), 5u) << R.Out;
    EXPECT_EQ(Shown[0].substr(0, 21), "robot 3    \u2713 passed");
    EXPECT_NE(Shown[0].find("window 1 (failed 0, aborted 0)"), std::string::npos) << Shown[0];
    EXPECT_EQ(Shown[1].substr(0, 21), "robot 17   \u2026 silent");
    EXPECT_NE(Shown[1].find("no run in the window"), std::string::npos) << Shown[1];
    EXPECT_NE(Shown[1].find("-- silent, latest run 30 days ago"), std::string::npos) << Shown[1];
    EXPECT_EQ(Shown[2], "robot 20   \u2205 never seen  expected, no run read");
    EXPECT_EQ(Shown[3], "robot 21   \u2205 never seen  expected, no run read");
    EXPECT_EQ(Shown[4], "records not read: 0");

    // The limit is a setting: 31 days make robot 17 current again.
    const std::vector<nlohmann::json> Robots = Summary({"--silent-after", "31d", "--expect", "20"});
    ASSERT_EQ(Robots.size(), 3u);
    EXPECT_EQ(Robots[1]["robot"], 17);
    EXPECT_EQ(Robots[1]["state"], "passed");
    EXPECT_EQ(Robots[1]["silent"], false);
    EXPECT_EQ(Robots[2]["state"], "never_seen");
    EXPECT_EQ(Robots[2]["expected"], true);
    EXPECT_EQ(Robots[2]["last_start"], nullptr);
}

// Watch: a battery within its margin of a limit, or one whose trend over the latest
// runs reaches it within the horizon, with the reason in words and in numbers.
TEST_F(Fleet, WatchNearALimitOrHeadingForIt)
{
    // Falling 0.1 V a day, 20.13 V an hour ago: the limit in about 1.3 days.
    for (int d = 4; d >= 0; d--)
        Passed(5, d * Day + Hour, 20.13 + 0.1 * d);
    // Steady, but within 0.5 V of the limit.
    for (int d = 2; d >= 0; d--)
        Passed(6, d * Day + Hour, 20.3);
    // Falling 0.1 V a day from 21.1 V: the limit in 11 days, beyond the horizon.
    for (int d = 4; d >= 0; d--)
        Passed(8, d * Day + Hour, 23.5, 21.1 + 0.1 * d);
    Passed(9, Hour);
    // Scattered about a steady value: its least-squares line reaches the limit in
    // about 5 days, but its slope is less than its own error: no trend.
    const double Scattered[] = {24.0, 21.0, 24.5, 21.2, 22.0};
    for (int d = 4; d >= 0; d--)
        Passed(10, d * Day + Hour, Scattered[4 - d]);

    const std::vector<nlohmann::json> Robots = Summary();
    ASSERT_EQ(Robots.size(), 5u);
    EXPECT_EQ(Robots[0]["state"], "watch");
    ASSERT_EQ(Robots[0]["watch"].size(), 1u);
    EXPECT_EQ(Robots[0]["watch"][0], "power battery 20.13 V, falling 0.1 V per day: limit in about 1 day");
    EXPECT_EQ(Robots[1]["state"], "watch");
    EXPECT_EQ(Robots[1]["watch"][0], "power battery 20.30 V, within 0.50 V of its limit 20.00 V");
    EXPECT_EQ(Robots[2]["state"], "passed") << Robots[2].dump();
    EXPECT_EQ(Robots[3]["state"], "passed");
    EXPECT_EQ(Robots[4]["state"], "passed") << Robots[4].dump();

    // A longer horizon takes in robot 8's trend; a narrower margin lets robot 6 go.
    const std::vector<nlohmann::json> Wider = Summary({"--horizon", "12d", "--battery-margin", "0.2"});
    ASSERT_EQ(Wider.size(), 5u);
    EXPECT_EQ(Wider[1]["state"], "passed") << Wider[1].dump();
    EXPECT_EQ(Wider[2]["state"], "watch");
    EXPECT_EQ(Wider[2]["watch"][0], "electronics battery 21.10 V, falling 0.1 V per day: limit in about 11 days");

    const HistoryRun Text = RunTalvornHistory({Data(), "--summary", "--robot", "5"});
    EXPECT_NE(Text.Out.find("robot 5    ! watch"), std::string::npos) << Text.Out;
    EXPECT_NE(Text.Out.find("-- watch: power battery 20.13 V, falling 0.1 V per day: limit in about 1 day\n"),
              std::string::npos)
        << Text.Out;
}

// Each message once with its count, grouped by check: repeats of one failure never
// hide another, and text, CSV and JSON give the same counts.
TEST_F(Fleet, FailuresGroupedByCheckWithTheirCounts)
{
    TestRecord Record = TestRecord::Version2();
    Record.SetValue({KeySummary, KeyVerdict}, VerdictFail);
    for (const char* Message :
         {"Left track motion, TimeOut reached", "Servomotor not moving", "Left track motion, TimeOut reached",
          "Right track motion, TimeOut reached", "Left track motion, TimeOut reached",
          "Right track motion, TimeOut reached"})
        Record.ErrorLine(Message);
    Record.SetValue({KeySummary, KeySummaryErrors}, 6);
    Run(7, Hour, Record);
    const char Grouped[] = "Left track motion, TimeOut reached \u00d73; Servomotor not moving; "
                           "Right track motion, TimeOut reached \u00d72";
    const HistoryRun Text = RunTalvornHistory({Data()});
    EXPECT_NE(Text.Out.find(std::string("failing: ") + Grouped + "\n"), std::string::npos) << Text.Out;

    // More messages than are kept, and error lines the record did not keep: counted.
    TestRecord Many = TestRecord::Version2();
    Many.SetValue({KeySummary, KeyVerdict}, VerdictFail);
    for (int i = 1; i <= 12; i++)
        Many.ErrorLine("check " + std::to_string(i) + " failed").ErrorLine("check 1 failed");
    Many.SetValue({KeySummary, KeySummaryErrors}, 30);
    Run(8, Hour, Many);
    const HistoryRun Csv = RunTalvornHistory({Data(), "--robot", "8", "--format", "csv"});
    EXPECT_NE(Csv.Out.find(",check 1 failed \u00d713; check 2 failed; check 3 failed; check 4 failed; "
                           "check 5 failed; check 6 failed; check 7 failed; check 8 failed,10,"),
              std::string::npos)
        << Csv.Out;
    const HistoryRun More = RunTalvornHistory({Data(), "--robot", "8"});
    EXPECT_NE(More.Out.find("check 8 failed; +10 more\n"), std::string::npos) << More.Out;

    const std::vector<nlohmann::json> Robots = Summary({"--robot", "7"});
    ASSERT_EQ(Robots.size(), 1u);
    EXPECT_EQ(Robots[0]["state"], "failed");
    EXPECT_EQ(Robots[0]["failing_checks"],
              nlohmann::json::array({"Left track motion, TimeOut reached \u00d73", "Servomotor not moving",
                                     "Right track motion, TimeOut reached \u00d72"}));
    EXPECT_EQ(Robots[0]["failing_checks_not_shown"], 0);
    EXPECT_EQ(Robots[0]["state_text"], std::string("failed: ") + Grouped);
}

// A reading near a limit shows the digits that tell its side; machine forms give
// the shortest text that reads back to the value.
TEST_F(Fleet, DigitsTellWhichSideOfALimit)
{
    Run(7, Hour, TestRecord::Failing(1).Readings(19.999, 20.0, 0.0561, -0.05599));
    const HistoryRun Text = RunTalvornHistory({Data()});
    EXPECT_NE(Text.Out.find("electronics 19.999V  power 20.00V  roll 0.0561  pitch -0.05599  failing:"),
              std::string::npos)
        << Text.Out;
    const HistoryRun Json = RunTalvornHistory({Data(), "--format", "json"});
    EXPECT_NE(Json.Out.find("\"battery_electronics_V\":19.999,\"battery_power_V\":20,\"roll_rad\":0.0561,"
                            "\"pitch_rad\":-0.05599"),
              std::string::npos)
        << Json.Out;
}

struct CheckCase
{
    const char* Name;
    std::vector<std::string> Arguments;
    int Status;
    const char* Line; // its start
};

// --check: one line by the monitoring plugins' convention and its exit status;
// CRITICAL before UNKNOWN before WARNING.
TEST_F(Fleet, CheckGivesOneLineAndTheStatus)
{
    Passed(3, Hour);
    for (int d = 2; d >= 0; d--)
        Passed(5, d * Day + Hour, 20.3);
    Run(6, Hour, TestRecord::AbortedAtStartUp());
    Run(7, Hour, TestRecord::Failing(2));
    File("data/Talvorn7_1-5-2024_9-0-0/checkup.json", "{");
    const CheckCase Cases[] = {
        {"healthy", {"--robot", "3"}, 0, "TALVORN OK - robot 3 passed | robots=1 failed=0 silent=0 never_seen=0 "},
        {"watch", {"--robot", "5"}, 1, "TALVORN WARNING - robot 5 watch: power battery 20.30 V, within 0.50 V"},
        {"aborted", {"--robot", "3", "--robot", "6"}, 1,
         "TALVORN WARNING - 1 robot of 2 need attention: robot 6 aborted: ended by SIGTERM | robots=2 "},
        {"never_seen", {"--robot", "4"}, 2, "TALVORN CRITICAL - robot 4 never seen | "},
        {"silent", {"--robot", "3", "--silent-after", "30min"}, 2, "TALVORN CRITICAL - robot 3 silent, latest run 1h ago"},
        // The broken record's directory names robot 7: it counts for robot 7 and the fleet only.
        {"failed_and_unread", {"--robot", "7"}, 2,
         "TALVORN CRITICAL - robot 7 failed: check 1 failed; check 2 failed; 1 record not read | "},
        {"fleet", {}, 2, "TALVORN CRITICAL - 3 robots of 4 need attention: robot 7 failed: check 1 failed; "
                         "check 2 failed, robot 6 aborted: ended by SIGTERM, robot 5 watch: "},
        {"bad_option", {"--since", "soon"}, 3, ""},
    };
    for (const CheckCase& C : Cases) {
        std::vector<std::string> Arguments = {Data(), "--check"};
        Arguments.insert(Arguments.end(), C.Arguments.begin(), C.Arguments.end());
        const HistoryRun R = RunTalvornHistory(Arguments);
        EXPECT_EQ(R.ExitStatus, C.Status) << C.Name << ": " << R.Out << R.Err;
        EXPECT_EQ(R.Out.substr(0, strlen(C.Line)), C.Line) << C.Name;
        if (C.Status != 3) {
            EXPECT_EQ(std::count(R.Out.begin(), R.Out.end(), '\n'), 1) << C.Name;
            EXPECT_NE(R.Out.find(" | robots="), std::string::npos) << C.Name;
        }
    }

    // Only a record that cannot be read, and a record of another robot: UNKNOWN for the fleet.
    fs::remove_all(Path("data"));
    Passed(3, Hour);
    File("data/Talvorn9_1-5-2024_9-0-0/checkup.json", "[");
    const HistoryRun Unknown = RunTalvornHistory({Data(), "--check"});
    EXPECT_EQ(Unknown.ExitStatus, 3);
    EXPECT_EQ(Unknown.Out.substr(0, 56), "TALVORN UNKNOWN - robot 3 passed; 1 record not read | ro");
    EXPECT_EQ(RunTalvornHistory({Data(), "--check", "--robot", "3"}).ExitStatus, 0);
    const HistoryRun Single = RunTalvornHistory({Data(), "--check", "--robot", "3"});
    EXPECT_NE(Single.Out.find(" unread=0 age="), std::string::npos) << Single.Out;
    EXPECT_NE(Single.Out.find(" battery_power_V=23.5;;20:25"), std::string::npos) << Single.Out;

    // A verdict this version does not know: UNKNOWN; a bar in it cannot start the performance data.
    Run(11, Hour, TestRecord::Version2().SetValue({KeySummary, KeyVerdict}, "odd|verdict\n"));
    const HistoryRun Odd = RunTalvornHistory({Data(), "--check", "--robot", "11"});
    EXPECT_EQ(Odd.ExitStatus, 3);
    EXPECT_EQ(Odd.Out.substr(0, Odd.Out.find(" | ")),
              "TALVORN UNKNOWN - robot 11 verdict not known: 'odd\\x7cverdict\\x0a'");
    EXPECT_EQ(std::count(Odd.Out.begin(), Odd.Out.end(), '|'), 1) << Odd.Out;
}

// Several data roots are one fleet; relative times choose the window.
TEST_F(Fleet, SeveralRootsAndRelativeTimes)
{
    Passed(3, 3 * Day, 23.1);
    Passed(3, Hour, 23.2);
    Run(4, 2 * Hour, TestRecord::Version2(), "second");
    const HistoryRun R = RunTalvornHistory({Data(), Path("second"), "--since", "12h"});
    EXPECT_EQ(R.ExitStatus, 0) << R.Err;
    EXPECT_EQ(std::count(R.Out.begin(), R.Out.end(), '\n'), 2) << R.Out;
    EXPECT_NE(R.Out.find("robot 4 "), std::string::npos);
    EXPECT_NE(R.Out.find("power 23.20V"), std::string::npos);
    const HistoryRun Until = RunTalvornHistory({Data(), Path("second"), "--until", "2d"});
    EXPECT_EQ(std::count(Until.Out.begin(), Until.Out.end(), '\n'), 1) << Until.Out;
    EXPECT_NE(Until.Out.find("power 23.10V"), std::string::npos) << Until.Out;

    // A root that cannot be walked is named and counted; the others are still read.
    const HistoryRun Missing = RunTalvornHistory({Data(), Path("missing"), "--summary"});
    EXPECT_EQ(Missing.ExitStatus, 1);
    EXPECT_EQ(Missing.Err, "talvorn-history: " + Path("missing") + ": No such file or directory\n");
    EXPECT_NE(Missing.Out.find("robot 3 "), std::string::npos);
    EXPECT_NE(Missing.Out.find("\nrecords not read: 1\n"), std::string::npos) << Missing.Out;
}

// Only regular files are opened as records: a record that is a link to a pipe is
// named and never opened (a link to /dev/tty would be opened as the terminal).
TEST_F(Fleet, RecordsThatAreNoRegularFilesNeverOpened)
{
    Passed(3, Hour);
    ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
    fs::create_directories(Path("data/Talvorn4_piped"));
    fs::create_symlink(Path("pipe"), Path("data/Talvorn4_piped/checkup.json"));
    fs::create_directories(Path("data/Talvorn5_tty"));
    fs::create_symlink("/dev/tty", Path("data/Talvorn5_tty/checkup.json"));
    const int Watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(Watch, 0);
    ASSERT_GE(inotify_add_watch(Watch, Path("pipe").c_str(), IN_OPEN), 0);
    const HistoryRun R = RunTalvornHistory({Data()});
    char Event[4096];
    EXPECT_EQ(read(Watch, Event, sizeof Event), -1) << "the pipe was opened";
    close(Watch);
    EXPECT_EQ(R.Err, "talvorn-history: " + Data() + "/Talvorn4_piped/checkup.json: not a regular file, skipped\n" +
                         "talvorn-history: " + Data() + "/Talvorn5_tty/checkup.json: not a regular file, skipped\n");
    EXPECT_EQ(R.ExitStatus, 1);
}

// With --beneath no link leads out of the data root; links within it are followed.
TEST_F(Fleet, BeneathOpensNothingOutsideTheRoot)
{
    Passed(3, Hour);
    Run(4, Hour, TestRecord::Version2(), "outside");
    Run(5, Hour, TestRecord::Version2(), "data/archive");
    File("secret/checkup.json", TestRecord::Version2().Robot(6).Text());
    fs::create_directory_symlink("../outside", Path("data/elsewhere"));
    fs::create_directory_symlink("archive", Path("data/again"));
    fs::create_directories(Path("data/Talvorn6_linked"));
    fs::create_symlink(Path("secret/checkup.json"), Path("data/Talvorn6_linked/checkup.json"));

    const HistoryRun Followed = RunTalvornHistory({Data(), "--summary"});
    EXPECT_EQ(Followed.Err, "");
    EXPECT_EQ(std::count(Followed.Out.begin(), Followed.Out.end(), '\n'), 5) << Followed.Out;

    const HistoryRun Beneath = RunTalvornHistory({Data(), "--summary", "--beneath"});
    EXPECT_EQ(Beneath.Err, "talvorn-history: " + Data() + "/elsewhere: leads outside the data root, not followed, skipped\n" +
                               "talvorn-history: " + Data() +
                               "/Talvorn6_linked/checkup.json: leads outside the data root, not followed, skipped\n");
    EXPECT_NE(Beneath.Out.find("robot 3 "), std::string::npos);
    EXPECT_NE(Beneath.Out.find("robot 5 "), std::string::npos) << "a link within the root is followed";
    EXPECT_EQ(Beneath.Out.find("robot 4 "), std::string::npos);
    EXPECT_EQ(Beneath.Out.find("robot 6 "), std::string::npos);
    EXPECT_EQ(Beneath.ExitStatus, 1);
}

} // namespace
