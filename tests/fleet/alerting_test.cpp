// The whole alerting path on 127.0.0.1 with the real servers: check-ups on
// simulated robots, talvorn-history --metrics into one node exporter per robot,
// Prometheus with the shipped rules, Alertmanager, and a webhook of the test's own.
#include <gtest/gtest.h>

#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LoopbackHttp.h"
#include "ProgramRunner.h"
#include "RunDirectoryName.h"
#include "RunRecordFormat.h"
#include "TestFiles.h"

namespace {

using TestHarness::Program;
using TestHarness::ProgramLaunch;
using TestHarness::TempDirectory;
using nlohmann::json;

const int CheckUp_ms = 180000;
const int Ready_ms = 60000;
const int Alerts_ms = 90000;
const long long SilentFor_s = 30 * 86400LL; // far past the shipped limit of 3 days
const long long StaleFor_s = 3600;          // past the shipped limit of 30 minutes
// The one threshold the test shortens: the exporter's grace, a "for" of its alert.
const char ExporterGrace[] = "for: 5m";
const char TestGrace[] = "for: 2s";

// Looks in fixed directories instead of PATH, so a caller whose PATH lacks /usr/sbin gets the same
// answer. The first executable match wins. Empty means not found, which SetUp turns into a skip.
std::string Found(const std::string& Name)
{
    for (const char* Directory : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/bin"}) {
        const std::string Path = std::string(Directory) + "/" + Name;
        if (access(Path.c_str(), X_OK) == 0)
            return Path;
    }
    return "";
}

// A file that can't be opened reads as empty. For the rules file that shows up in the test as a
// grace that isn't found.
std::string ReadFile(const std::string& Path)
{
    std::ifstream File(Path, std::ios::binary);
    std::ostringstream Content;
    Content << File.rdbuf();
    return Content.str();
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so a
// server started on the next line reads the complete file.
void WriteFile(const std::string& Path, const std::string& Content)
{
    std::ofstream(Path, std::ios::binary) << Content;
}

// One simulated robot with its check-up data, its metrics directory and its node exporter. Members
// are destroyed in reverse order, so Exporter goes before the directory it serves.
struct Robot
{
    int Number;
    const char* Scenario;
    // Current robots are left as their check-up ended. Silent ones are moved back in time by
    // MakeSilent and WriteMetrics. ExporterStopped only labels robot 4, whose exporter the test
    // body stops by index.
    enum { Current, Silent, ExporterStopped } Story;
    std::unique_ptr<TempDirectory> Workspace, Textfiles;
    Program Exporter;
    int Port = 0;
};

// Starts a server on a free port and waits until it answers GET Path; another
// port when it ended first (the port taken meanwhile). The port, or 0.
int Serve(Program* Server, const std::function<std::vector<std::string>(int)>& Argv, const std::string& Path)
{
    // Kept across the calls of the lambda below; 0 means nothing has been launched yet.
    int Port = 0;
    const bool Up = LoopbackHttp::WaitFor(
        [&] {
            // The test for 0 comes first, so WaitForExit isn't asked about a program that was
            // never started. While the server runs, this block is skipped and only the page is
            // tried.
            if (Port == 0 || Server->WaitForExit(0)) {
                if (Port != 0)
                    Server->Stop();
                Port = LoopbackHttp::FreePort();
                ProgramLaunch Launch;
                // Ended with the test even when it dies before its destructors run.
                Launch.Argv = {Found("setpriv"), "--pdeathsig", "TERM", "--"};
                // Argv is called again for each launch, because the port is part of the server's
                // command line and changes with each attempt.
                for (const std::string& A : Argv(Port))
                    Launch.Argv.push_back(A);
                Launch.Output = TestHarness::Stream::Discard;
                // Kept for the assertions in the test, which print Errors() when a server doesn't
                // come up.
                Launch.Errors = TestHarness::Stream::Capture;
                if (!Server->Start(Launch))
                    return false;
            }
            return LoopbackHttp::Get(Port, Path).has_value();
        },
        Ready_ms);
    return Up ? Port : 0;
}

// Holds the robots, the webhook and the directory for configuration and server data. The steps
// build on each other: check-ups fill the workspaces, MakeSilent ages one of them, WriteMetrics
// turns each into a metrics file, and PrometheusConfig needs the exporters' ports. The test's
// local servers are destroyed before these members, so Host and Pager outlive them.
class FleetAlerting : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* Server : {"setpriv", "prometheus", "prometheus-node-exporter", "prometheus-alertmanager"})
            if (Found(Server).empty())
                GTEST_SKIP() << Server << " is not installed (scripts/install-deps.sh provides it)";
    }

    // Real check-ups, one simulated robot each, all at once.
    void RunCheckUps()
    {
        // Same order as Robots, so index i names the same robot in the second loop.
        std::vector<std::unique_ptr<Program>> Runs;
        for (Robot& R : Robots) {
            R.Workspace = std::make_unique<TempDirectory>();
            R.Textfiles = std::make_unique<TempDirectory>();
            ProgramLaunch Launch;
            Launch.Argv = {SIM_ROBOT_LAUNCHER, "--unattended", "--robot", std::to_string(R.Number), "--scenario",
                           R.Scenario, "--workspace", R.Workspace->Path()};
            Launch.TimeOut_ms = CheckUp_ms;
            Runs.push_back(std::make_unique<Program>());
            ASSERT_TRUE(Runs.back()->Start(Launch)) << Runs.back()->Problem();
        }
        // Waiting starts only after all launches, which lets the check-ups run side by side. The
        // exit status isn't asserted: robot 2 is meant to fail its check-up, and that must not end
        // the test here.
        for (size_t i = 0; i < Runs.size(); i++) {
            const TestHarness::ProgramResult Done = Runs[i]->Finish(CheckUp_ms);
            ASSERT_FALSE(Done.TimedOut) << "robot " << Robots[i].Number;
            ASSERT_FALSE(Done.LeftBehind) << "robot " << Robots[i].Number;
        }
    }

    // The run of a robot that has been silent since: its record and its run
    // directory moved back in time together, as a check-up then would have left them.
    void MakeSilent(const Robot& R)
    {
        glob_t Records;
        const std::string Pattern = R.Workspace->Path() + "/data/*/" + RecordFormat::FileName;
        ASSERT_EQ(glob(Pattern.c_str(), 0, nullptr, &Records), 0);
        // A fresh workspace holds the single run just made. With more than one, it would be
        // unclear which to move.
        ASSERT_EQ(Records.gl_pathc, 1u);
        const std::string File = Records.gl_pathv[0];
        globfree(&Records);
        json Record = json::parse(ReadFile(File));
        const time_t Then = time(nullptr) - SilentFor_s;
        tm Local;
        localtime_r(&Then, &Local);
        char Stamp[40];
        strftime(Stamp, sizeof Stamp, "%Y-%m-%dT%H:%M:%S%z", &Local);
        // strftime's %z gives +0200; a colon inserted two characters before the end makes it
        // +02:00.
        std::string Start = Stamp; // +hhmm as +hh:mm
        Start.insert(Start.size() - 2, ":");
        // The new directory name is built from the same Local as the stamp, so the name and the
        // record agree on the start time.
        char Directory[4096];
        RunDirectoryName::Format(Directory, sizeof Directory, (R.Workspace->Path() + "/data").c_str(), R.Number, &Local);
        // Start and end get the same moment, so the aged run has no duration. The record's other
        // fields stay as the check-up wrote them.
        Record[RecordFormat::KeyStart] = Start;
        Record[RecordFormat::KeyEnd] = Start;
        Record[RecordFormat::KeyRunDirectory] = Directory;
        const std::string Old = File.substr(0, File.rfind('/'));
        // The record was read before this, since its old path is gone afterwards. Both names lie
        // under the same data directory, so a plain rename is enough.
        ASSERT_EQ(rename(Old.c_str(), Directory), 0) << Old;
        WriteFile(std::string(Directory) + "/" + RecordFormat::FileName, Record.dump(2));
    }

    // What the robot's metrics timer writes for its node exporter.
    void WriteMetrics(const Robot& R)
    {
        // For the silent robot this has to run after MakeSilent, because the metrics are computed
        // from the records under data as they are now.
        ProgramLaunch Launch;
        const std::string File = R.Textfiles->Path() + "/talvorn_checkup.prom";
        Launch.Argv = {TALVORN_HISTORY, R.Workspace->Path() + "/data", "--metrics", File};
        const TestHarness::ProgramResult Done = TestHarness::RunProgram(Launch);
        ASSERT_EQ(Done.ExitStatus, 0) << Done.Errors;
        if (R.Story == Robot::Silent) {
            // Its timer stopped too: the file was last written an hour ago.
            const time_t Then = time(nullptr) - StaleFor_s;
            // Access and modification time both go back 3600 s, that is 60 minutes against a limit
            // of 30. This must follow the write, which would set the time to now again.
            const utimbuf Times = {Then, Then};
            ASSERT_EQ(utime(File.c_str(), &Times), 0);
        }
    }

    std::string PrometheusConfig(int AlertmanagerPort, const std::string& Rules) const
    {
        // Scraping and evaluating each second keeps the test short. With honor_labels a robot
        // label in the scraped metrics wins over the target's. The target's label still marks
        // series that have none of their own, such as up, which Prometheus makes itself.
        std::string Config = "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                             "rule_files:\n  - " + Rules + "\n"
                             "alerting:\n  alertmanagers:\n    - static_configs:\n        - targets: ['127.0.0.1:" +
                             std::to_string(AlertmanagerPort) + "']\n"
                             "scrape_configs:\n  - job_name: talvorn\n    honor_labels: true\n    static_configs:\n";
        for (const Robot& R : Robots)
            Config += "      - targets: ['127.0.0.1:" + std::to_string(R.Port) + "']\n        labels: {robot: '" +
                      std::to_string(R.Number) + "'}\n";
        return Config;
    }

    // The alerts the receiver got as (alertname, robot), firing ones only.
    std::set<std::pair<std::string, std::string>> Received(std::vector<json>* All = nullptr) const
    {
        // A set, so an alert delivered repeatedly counts once; All gets every delivery.
        std::set<std::pair<std::string, std::string>> Got;
        for (const std::string& Body : Pager.Bodies()) {
            // The false turns off exceptions: a body that isn't JSON becomes a discarded value,
            // fails is_object() and is skipped.
            const json Message = json::parse(Body, nullptr, false);
            if (!Message.is_object() || !Message.contains("alerts"))
                continue;
            for (const json& Alert : Message["alerts"]) {
                if (Alert.value("status", "") != "firing")
                    continue;
                Got.emplace(Alert["labels"].value("alertname", ""), Alert["labels"].value("robot", ""));
                if (All)
                    All->push_back(Alert);
            }
        }
        return Got;
    }

    // Robot n sits at index n - 1, so the test's Robots[2] is robot 3 and Robots[3] is robot 4.
    // Robot 1 is the control that must raise nothing.
    Robot Robots[4] = {{1, "healthy", Robot::Current, {}, {}, {}, 0},
                       {2, "low-power-battery", Robot::Current, {}, {}, {}, 0},
                       {3, "healthy", Robot::Silent, {}, {}, {}, 0},
                       {4, "healthy", Robot::ExporterStopped, {}, {}, {}, 0}};
    LoopbackHttp::Receiver Pager;
    TempDirectory Host;
};

TEST_F(FleetAlerting, EachFaultReachesTheReceiverForItsRobotOnly)
{
    // Port 0 means the receiver couldn't set up its socket, and Alertmanager would have nowhere to
    // deliver.
    ASSERT_NE(Pager.Port(), 0);
    RunCheckUps();
    MakeSilent(Robots[2]);
    for (const Robot& R : Robots)
        WriteMetrics(R);

    for (Robot& R : Robots) {
        const std::string Directory = R.Textfiles->Path();
        R.Port = Serve(
            &R.Exporter,
            [&](int Port) {
                return std::vector<std::string>{Found("prometheus-node-exporter"), "--collector.disable-defaults",
                                                "--collector.textfile", "--collector.textfile.directory=" + Directory,
                                                "--web.listen-address=127.0.0.1:" + std::to_string(Port)};
            },
            "/metrics");
        ASSERT_NE(R.Port, 0) << "node exporter of robot " << R.Number << ": " << R.Exporter.Errors();
    }

    // Grouping by alertname and robot gives each pair its own notification after 1 s. The repeat
    // interval of 1h lies far beyond the 90 s the test waits.
    WriteFile(Host.Path() + "/alertmanager.yml",
              "route:\n  receiver: pager\n  group_by: [alertname, robot]\n  group_wait: 1s\n"
              "  group_interval: 1s\n  repeat_interval: 1h\n"
              "receivers:\n  - name: pager\n    webhook_configs:\n      - url: http://127.0.0.1:" +
                  std::to_string(Pager.Port()) + "/alerts\n        send_resolved: false\n");
    Program Alertmanager;
    const int AlertmanagerPort = Serve(
        &Alertmanager,
        [&](int Port) {
            return std::vector<std::string>{Found("prometheus-alertmanager"),
                                            "--config.file=" + Host.Path() + "/alertmanager.yml",
                                            "--storage.path=" + Host.Path() + "/alertmanager",
                                            "--web.listen-address=127.0.0.1:" + std::to_string(Port),
                                            "--cluster.listen-address="};
        },
        "/-/ready");
    ASSERT_NE(AlertmanagerPort, 0) << Alertmanager.Errors();

    // The shipped rules, with the exporter's grace shortened.
    std::string Rules = ReadFile(RULES_FILE);
    // Unshortened, the grace of 5 minutes (300 s) would outlast the 90 s of Alerts_ms. The text
    // must occur exactly once, or the replacement could shorten a different alert's delay.
    const size_t Grace = Rules.find(ExporterGrace);
    ASSERT_NE(Grace, std::string::npos);
    ASSERT_EQ(Rules.find(ExporterGrace, Grace + 1), std::string::npos) << "one grace only";
    Rules.replace(Grace, strlen(ExporterGrace), TestGrace);
    WriteFile(Host.Path() + "/talvorn-checkup.rules.yml", Rules);
    WriteFile(Host.Path() + "/prometheus.yml",
              PrometheusConfig(AlertmanagerPort, Host.Path() + "/talvorn-checkup.rules.yml"));
    Program Prometheus;
    const int PrometheusPort = Serve(
        &Prometheus,
        [&](int Port) {
            return std::vector<std::string>{Found("prometheus"), "--config.file=" + Host.Path() + "/prometheus.yml",
                                            "--storage.tsdb.path=" + Host.Path() + "/prometheus",
                                            "--web.listen-address=127.0.0.1:" + std::to_string(Port)};
        },
        "/-/ready");
    ASSERT_NE(PrometheusPort, 0) << Prometheus.Errors();

    // Every robot's exporter scraped once, then robot 4's stops.
    const auto Scraped = [&] {
        // up is 1 for each target whose last scrape worked, so the sum reaches 4 only when all
        // four exporters answer. The value comes as a string closing an array, hence the search
        // for "4"].
        const auto Up = LoopbackHttp::Get(PrometheusPort, "/api/v1/query?query=sum(up)");
        return Up && Up->find("\"4\"]") != std::string::npos;
    };
    ASSERT_TRUE(LoopbackHttp::WaitFor(Scraped, Ready_ms)) << Prometheus.Errors();
    Robots[3].Exporter.Stop();

    const std::set<std::pair<std::string, std::string>> Expected = {
        {"TalvornCheckupFailed", "2"}, {"TalvornBatteryLow", "2"},    {"TalvornCheckupSilent", "3"},
        {"TalvornMetricsStale", "3"},  {"TalvornExporterDown", "4"},
    };
    // Waits only until nothing expected is missing; extra alerts don't matter yet. The comparison
    // with Expected further down is exact and catches those.
    const bool AllCame = LoopbackHttp::WaitFor(
        [&] {
            const auto Got = Received();
            for (const auto& E : Expected)
                if (!Got.count(E))
                    return false;
            return true;
        },
        Alerts_ms);
    // Read afresh after the wait, so the message on a time-out lists what did arrive.
    std::vector<json> Alerts;
    const auto Got = Received(&Alerts);
    std::string Seen;
    for (const auto& G : Got)
        Seen += G.first + " robot " + G.second + "\n";
    ASSERT_TRUE(AllCame) << "received:\n" << Seen << Prometheus.Errors();
    EXPECT_EQ(Got, Expected) << "received:\n" << Seen;

    // Nothing pending or firing for the healthy robot on the server itself either.
    const auto Active = LoopbackHttp::Get(PrometheusPort, "/api/v1/alerts");
    ASSERT_TRUE(Active);
    const json Pending = json::parse(*Active);
    // This list also has alerts still pending, which Alertmanager is never sent, so the receiver
    // alone couldn't show them.
    for (const json& Alert : Pending["data"]["alerts"])
        EXPECT_NE(Alert["labels"].value("robot", ""), "1") << Alert.dump();

    for (const json& Alert : Alerts) {
        const std::string Name = Alert["labels"]["alertname"], Number = Alert["labels"]["robot"];
        EXPECT_FALSE(Alert["labels"].value("severity", "").empty()) << Name;
        const std::string Description = Alert["annotations"].value("description", "");
        // Without its first letter the search accepts both "Robot 2" and "robot 2".
        EXPECT_NE(Description.find("obot " + Number), std::string::npos) << Name << ": " << Description;
        if (Name == "TalvornCheckupFailed") {
            EXPECT_NE(Description.find("battery_power ×1"), std::string::npos) << Description;
        }
        if (Name == "TalvornBatteryLow") {
            // Compared whole, so a change to the wording, the robot number or the rounding of the
            // voltage shows up here.
            EXPECT_EQ(Alert["annotations"].value("summary", ""), "Robot 2: power battery 18.5 V, below its limit");
        }
    }
}

} // namespace
