// talvorn-history: the check-ups recorded under a data root, as lines, a table or a plot.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <QGuiApplication>

#include "FleetMetrics.h"
#include "HtmlReport.h"
#include "OptionText.h"
#include "RunHistory.h"
#include "SiteConfig.h"
#include "talvorn.h"

namespace {

const char Program[] = "talvorn-history";

const int ExitDone = 0;
const int ExitSkipped = 1;
const int ExitUsage = 2;
const int ExitConfig = 3;

const size_t OutputBufferBytes = 1 << 16;

const char Usage[] =
    "Usage: talvorn-history [DATA_ROOT] [OPTION...]\n"
    "\n"
    "Reads every checkup.json under DATA_ROOT (default: the Data_directory of the\n"
    "configuration file) and prints one line per run, oldest first, or one line per\n"
    "robot. Symbolic links are followed, each directory read once; a link that leads\n"
    "back into its own path is a loop, named and skipped. A record that cannot be\n"
    "read (not readable, larger than 1 MiB, not a check-up record of format 1 or 2),\n"
    "a directory that cannot be listed and a link that leads nowhere are named on\n"
    "standard error with the reason, and the rest is still read. A field a record\n"
    "lacks is shown as -, one out of its range as ?: counts that are negative or\n"
    "beyond 2147483647, voltages outside 0 to 60 V, roll or pitch beyond pi radians,\n"
    "times that are not a date and time with a UTC offset. Control characters and\n"
    "bytes that are not UTF-8 are shown escaped (\\x1b, \\u009b).\n"
    "\n"
    "  --config FILE      configuration file naming Data_directory, when DATA_ROOT is\n"
    "                     not given (default ../config/talvorn.conf)\n"
    "  --robot N          runs of robot N only; repeat for more robots\n"
    "  --since WHEN       runs started at WHEN or later\n"
    "  --until WHEN       runs started at WHEN or earlier (a date: the whole day)\n"
    "                     WHEN: 2024-05-01, 2024-05-01T10:03, 2024-05-01 10:03:07,\n"
    "                     local time, or with its offset: 2024-05-01T10:03+02:00, Z\n"
    "  --verdict V        runs of verdict V only (pass, fail or aborted); repeatable\n"
    "  --last N           the latest N runs of those left, 1 to 2147483647\n"
    "  --summary          one line per robot instead of one per run\n"
    "  --format F         text (default), csv (RFC 4180, with a header, CRLF) or json\n"
    "                     (JSON Lines: one object per run, or per robot)\n"
    "  --plot FILE.png    also draws the batteries, roll and pitch of the runs over\n"
    "                     time, one colour per robot, with the check-up's limits\n"
    "  --html DIR         also writes the runs' report pages into DIR (made if\n"
    "                     missing): open DIR/index.html\n"
    "  --metrics FILE     also writes each robot's latest run in the Prometheus text\n"
    "                     format into FILE, replaced whole\n"
    "  --help             this text\n"
    "Runs whose start time is unknown come first, and never pass --since or --until.\n"
    "\n"
    "A text line per run: start (the robot's local time), robot, verdict, error\n"
    "lines, battery voltages, roll and pitch in radians, and what failed: the failed\n"
    "start-up step, the first error lines' messages, \"+N more\", and the signal that\n"
    "ended an aborted run. Per robot: runs, failed and aborted runs, the last run's\n"
    "start, verdict and age, and the latest battery voltages measured.\n"
    "\n"
    "Columns of csv and json, per run: start, start_utc, robot, verdict, lines,\n"
    "errors, acknowledged, failing_checks (the first 3 error messages; csv: joined\n"
    "by \"; \"), failing_checks_not_shown, startup_step, startup_code, signal,\n"
    "battery_electronics_V, battery_power_V, roll_rad, pitch_rad, format,\n"
    "software_version, run_directory, path. Per robot: robot, runs, failed,\n"
    "aborted, last_start, last_verdict, last_age_s, battery_electronics_V,\n"
    "battery_power_V. Unknown values are empty (csv) or null (json); csv text that\n"
    "a spreadsheet would take for a formula (=, +, -, @ first) starts with '.\n"
    "\n";
const char ExitStatuses[] =
    "\n"
    "Exit status:\n"
    "  0  every record and directory was read (also when there were none)\n"
    "  1  something was not read and is named on standard error, or the data root,\n"
    "     the plot or standard output could not be used\n"
    "  2  wrong command line\n"
    "  3  the configuration file could not be read, or names no Data_directory\n";

struct Options
{
    const char* Root = nullptr;
    const char* ConfigFile = nullptr; // the default one
    RunFilter Filter;
    bool Summary = false;
    RunHistory::OutputFormat Format = RunHistory::OutputFormat::Text;
    const char* PlotFile = nullptr;
    const char* HtmlDirectory = nullptr;
    const char* MetricsFile = nullptr;
};

struct FormatName
{
    const char* Name;
    RunHistory::OutputFormat Format;
};
const FormatName Formats[] = {
    {"text", RunHistory::OutputFormat::Text},
    {"csv", RunHistory::OutputFormat::Csv},
    {"json", RunHistory::OutputFormat::Json},
};
const char* const Verdicts[] = {RecordFormat::VerdictPass, RecordFormat::VerdictFail, RecordFormat::VerdictAborted};

int UsageError(const char* Format, const char* Argument)
{
    fprintf(stderr, "%s: ", Program);
    fprintf(stderr, Format, Argument);
    fprintf(stderr, " (see --help)\n");
    return ExitUsage;
}

// Returns -1 when the command line is good, otherwise the exit status.
int ParseOptions(int argc, char** argv, Options* Out)
{
    for (int i = 1; i < argc; i++) {
        const char* Option = argv[i];
        if (strcmp(Option, "--help") == 0 || strcmp(Option, "-h") == 0) {
            fputs(Usage, stdout);
            fputs(SiteConfig::Help_Text, stdout);
            fputs(ExitStatuses, stdout);
            return ExitDone;
        }
        if (strcmp(Option, "--summary") == 0) {
            Out->Summary = true;
            continue;
        }
        if (Option[0] != '-') {
            if (Out->Root != nullptr)
                return UsageError("one data root only, not also '%s'", Option);
            Out->Root = Option;
            continue;
        }
        static const char* const Valued[] = {"--config", "--robot",  "--since", "--until",
                                             "--verdict", "--last", "--format", "--plot",
                                             "--html", "--metrics"};
        bool Known = false;
        for (const char* V : Valued)
            Known = Known || strcmp(Option, V) == 0;
        if (!Known)
            return UsageError("unknown argument '%s'", Option);
        if (i + 1 >= argc)
            return UsageError("%s needs a value", Option);
        const char* Value = argv[++i];
        int Number = 0;
        bool Good = true;
        if (strcmp(Option, "--config") == 0) {
            Out->ConfigFile = Value;
        } else if (strcmp(Option, "--plot") == 0) {
            Out->PlotFile = Value;
        } else if (strcmp(Option, "--html") == 0) {
            Out->HtmlDirectory = Value;
        } else if (strcmp(Option, "--metrics") == 0) {
            Out->MetricsFile = Value;
        } else if (strcmp(Option, "--robot") == 0) {
            Good = Parse_Int(Value, INT_MIN, INT_MAX, &Number);
            Out->Filter.Robots.push_back(Number);
        } else if (strcmp(Option, "--last") == 0) {
            Good = Parse_Int(Value, 1, INT_MAX, &Number);
            Out->Filter.Last = static_cast<size_t>(Number);
        } else if (strcmp(Option, "--since") == 0) {
            Good = RunHistory::ParseBound(Value, false, &Out->Filter.Since);
            Out->Filter.HasSince = true;
        } else if (strcmp(Option, "--until") == 0) {
            Good = RunHistory::ParseBound(Value, true, &Out->Filter.Until);
            Out->Filter.HasUntil = true;
        } else if (strcmp(Option, "--verdict") == 0) {
            Good = false;
            for (const char* V : Verdicts)
                Good = Good || strcmp(Value, V) == 0;
            Out->Filter.Verdicts.push_back(Value);
        } else {
            Good = false;
            for (const FormatName& F : Formats)
                if (strcmp(Value, F.Name) == 0) {
                    Out->Format = F.Format;
                    Good = true;
                }
        }
        if (!Good) {
            fprintf(stderr, "%s: bad value for %s: '%s' (see --help)\n", Program, Option,
                    RunHistory::Printable(Value).c_str());
            return ExitUsage;
        }
    }
    if (Out->Filter.HasSince && Out->Filter.HasUntil && Out->Filter.Since > Out->Filter.Until)
        return UsageError("%s", "--since is later than --until");
    return -1;
}

// The data root the site's configuration names, a relative one as robot_checkup
// takes it. Root holds PATH_MAX bytes.
int ConfiguredRoot(const char* ConfigFile, Talvorn* Robot, char* Root)
{
    SiteConfig Site;
    const char Loaded = Site.Load(ConfigFile, Robot);
    // A name without a value ends the file: a Data_directory still missing is named first.
    const bool Good = (Loaded == SiteConfig::Loaded || Loaded == SiteConfig::Value_Missing) &&
                      Site.Resolve(Talvorn::KeyDataDirectory, Root) == SiteConfig::Loaded &&
                      Loaded == SiteConfig::Loaded;
    if (Good)
        return -1;
    fprintf(stderr, "%s: %s\n", Program, RunHistory::Printable(Site.Problem()).c_str());
    return ExitConfig;
}

// Qt's notices about the desktop session (no run-time directory, no display) are not the
// history's business: only its real failures reach standard error.
void QuietQt(QtMsgType Type, const QMessageLogContext&, const QString& Message)
{
    if (Type == QtCriticalMsg || Type == QtFatalMsg)
        fprintf(stderr, "%s: %s\n", Program, Message.toLocal8Bit().constData());
}

bool Plot(const RunHistory& History, const char* File, char* Argv0)
{
    // Text needs a GUI application; the picture needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(QuietQt);
    int QtArgc = 1;
    char* QtArgv[] = {Argv0, nullptr};
    QGuiApplication Application(QtArgc, QtArgv);
    if (History.Plot(File))
        return true;
    fprintf(stderr, "%s: %s: plot not written\n", Program, RunHistory::Printable(File).c_str());
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    Options Run;
    const int Parsed = ParseOptions(argc, argv, &Run);
    if (Parsed >= 0)
        return Parsed;
    static Talvorn Robot; // its buffers are large
    static char ConfiguredPath[PATH_MAX];
    if (Run.Root == nullptr) {
        const int Configured = ConfiguredRoot(Run.ConfigFile, &Robot, ConfiguredPath);
        if (Configured >= 0)
            return Configured;
        Run.Root = ConfiguredPath;
    }

    static char OutputBuffer[OutputBufferBytes];
    setvbuf(stdout, OutputBuffer, _IOFBF, sizeof OutputBuffer);
    RunHistory History;
    if (!History.Load(Run.Root, Run.Filter, stderr))
        return ExitSkipped;
    if (History.RecordCount() == 0 && History.SkippedCount() == 0)
        fprintf(stderr, "%s: %s: no check-up records\n", Program, RunHistory::Printable(Run.Root).c_str());
    else if (History.Runs().empty() && History.RecordCount() > 0)
        fprintf(stderr, "%s: none of the %zu runs read matches\n", Program, History.RecordCount());

    if (Run.Summary)
        History.PrintRobots(stdout, Run.Format, time(nullptr));
    else
        History.Print(stdout, Run.Format);
    bool Complete = History.SkippedCount() == 0;
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: standard output: %s\n", Program, strerror(errno));
        Complete = false;
    }

    if (Run.PlotFile != nullptr && !Plot(History, Run.PlotFile, argv[0]))
        Complete = false;
    if (Run.HtmlDirectory != nullptr && !HtmlReport(History.Runs(), Run.Root, time(nullptr))
                                              .Write(Run.HtmlDirectory, HtmlReport::ReadFromRecord, nullptr, stderr))
        Complete = false;
    const int MetricsFailure =
        Run.MetricsFile != nullptr
            ? FleetMetrics::Write(History.Runs(), History.SkippedCount(), time(nullptr), Run.MetricsFile)
            : 0;
    if (MetricsFailure != 0) {
        fprintf(
            stderr, "%s: %s: %s\n", Program, RunHistory::Printable(Run.MetricsFile).c_str(), strerror(MetricsFailure));
        Complete = false;
    }
    return Complete ? ExitDone : ExitSkipped;
}
