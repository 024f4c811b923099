// talvorn-history: the check-ups recorded under data roots, as lines, a table, a
// check, a plot, a report or metrics.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <QGuiApplication>

#include "FleetCheck.h"
#include "FleetMetrics.h"
#include "FleetModel.h"
#include "HistoryTime.h"
#include "HtmlReport.h"
#include "OptionText.h"
#include "RunHistory.h"
#include "RunOutput.h"
#include "RunRecordFormat.h"
#include "SiteConfig.h"
#include "TalvornSettings.h"
#include "TextEscape.h"

namespace {

const char Program[] = "talvorn-history";

// These values are also spelled out in ExitStatuses below. With --check, main replaces the
// failures that come before the check itself by FleetCheck::Unknown.
const int ExitDone = 0;
const int ExitSkipped = 1;
const int ExitUsage = 2;
const int ExitConfig = 3;

const size_t OutputBufferBytes = 1 << 16;

// Plain text in which the options, defaults and limits are written out by hand: a change to an
// option, a margin or a range in the code must be repeated here.
const char Usage[] =
    "Usage: talvorn-history [DATA_ROOT...] [OPTION...]\n"
    "\n"
    "Reads every checkup.json under each DATA_ROOT, all of them as one fleet\n"
    "(default: the Data_directory of the configuration file), and prints one line per\n"
    "run, oldest first, or one line per robot. Symbolic links are followed, each\n"
    "directory read once; a link that leads back into its own path is a loop, named\n"
    "and skipped.\n"
    "Only regular files are opened as records. A record that cannot be read (not\n"
    "readable, not a regular file, larger than 1 MiB, not a check-up record of format\n"
    "1 or 2), a directory that cannot be listed and a link that leads nowhere are\n"
    "named on standard error with the reason, and the rest is still read. A field a\n"
    "record lacks is shown as -, one out of its range as ?: counts that are negative\n"
    "or beyond 2147483647, voltages outside 0 to 60 V, roll or pitch beyond pi\n"
    "radians, times that are not a date and time with a UTC offset. Control\n"
    "characters and bytes that are not UTF-8 are shown escaped (\\x1b, \\u009b).\n"
    "\n"
    "  --config FILE      configuration file naming Data_directory, when no DATA_ROOT\n"
    "                     is given (default ../config/talvorn.conf)\n"
    "  --robot N          robot N only; repeat for more robots\n"
    "  --since WHEN       runs started at WHEN or later\n"
    "  --until WHEN       runs started at WHEN or earlier (a date: the whole day)\n"
    "                     WHEN: 2024-05-01, 2024-05-01T10:03, 2024-05-01 10:03:07,\n"
    "                     local time, or with its offset: 2024-05-01T10:03+02:00, Z;\n"
    "                     or relative: 7d, 12h, 30min, 2w ago, today, yesterday\n"
    "  --verdict V        runs of verdict V only (pass, fail or aborted); repeatable\n"
    "  --last N           the latest N runs of those left, 1 to 2147483647\n"
    "                     --since, --until, --verdict and --last choose the runs\n"
    "                     shown, never the robots: --summary, --check, the report and\n"
    "                     the metrics still give every robot's latest run\n"
    "  --summary          one line per robot instead of one per run\n"
    "  --check            one line and an exit status for a monitoring system (below)\n"
    "  --format F         text (default), csv (RFC 4180, with a header, CRLF) or json\n"
    "                     (JSON Lines: one object per run, or per robot)\n"
    "  --expect LIST      robots the fleet expects, numbers and ranges: 1-40,45;\n"
    "                     one with no run is \"never seen\"; repeatable\n"
    "  --expect-file FILE the same lists in a file, # starts a comment\n"
    "  --silent-after D   a robot whose latest run is older than D is silent\n"
    "                     (default 7d); D: a number and s, min, h, d or w\n"
    "  --battery-margin V a battery within V volts of a limit is on watch (0.5)\n"
    "  --tilt-margin R    a roll or pitch within R rad of a limit is on watch (0.006)\n"
    "  --horizon D        a trend that reaches a limit within D is on watch (7d)\n"
    "  --beneath          opens nothing outside the data roots: a link that leads\n"
    "                     out of its root, or any absolute link, is named and\n"
    "                     skipped (the metrics service)\n"
    "  --plot FILE.png    also draws the batteries, roll and pitch of the runs over\n"
    "                     time, one colour per robot, with the check-up's limits\n"
    "  --plot FILE.jpg    the same as JPEG (.jpg, .jpeg)\n"
    "  --html DIR         also writes the report's pages into DIR, a new or empty\n"
    "                     directory or one it wrote before: open DIR/index.html\n"
    "  --metrics FILE     also writes each robot's latest run in the Prometheus text\n"
    "                     format into FILE, replaced whole\n"
    "  --help             this text\n"
    "Runs whose start time is unknown come first, and never pass --since or --until.\n"
    "\n"
    "A text line per run: start (the robot's local time), robot, verdict, error\n"
    "lines, battery voltages, roll and pitch in radians, and what failed: the failed\n"
    "start-up step, each error message once with its count (\"\u00d73\"), grouped by\n"
    "check, \"+N more\" for error lines beyond the 8 messages kept, and the signal\n"
    "that ended an aborted run. A reading near a limit shows the digits that tell\n"
    "which side of it it lies on (19.999V). Per robot: its state, its latest run\n"
    "(over every record read, not only the window) with its verdict and age, its runs\n"
    "and those in the window (\"no run in the window\" for none), each reading of\n"
    "the latest run, or \"not measured in the latest run\" with the last value\n"
    "measured and when, and why the robot needs attention; the summary ends with the\n"
    "count of records not read.\n"
    "\n"
    "A robot's state, the first that holds:\n"
    "  failed       its latest run failed\n"
    "  silent       its latest run is older than --silent-after, or of no known time\n"
    "  never seen   expected, or named by --robot, with no run\n"
    "  verdict not known  a verdict this version does not know\n"
    "  aborted      its latest run was aborted\n"
    "  watch        a reading of its latest run lies within the margin of its limit,\n"
    "               or the least-squares line through its latest 10 runs that\n"
    "               measured it (at least 3, over an hour or more; its slope at\n"
    "               least 4 times its standard error, so that the scatter of a\n"
    "               steady reading is no trend) reaches the limit within --horizon\n"
    "  passed\n"
    "\n"
    "--check prints \"TALVORN STATE - text | perfdata\" and exits 0 OK, 1 WARNING,\n"
    "2 CRITICAL or 3 UNKNOWN: CRITICAL when a robot failed, is silent or never seen;\n"
    "else UNKNOWN when a record could not be read, a verdict is not known or there is\n"
    "no robot; else WARNING for watch or aborted; else OK. With --robot N it checks\n"
    "that robot alone (records not read count unless their run directory names\n"
    "another robot). A wrong command line gives 3 with --check.\n"
    "\n"
    "Columns of csv and json, per run: start, start_utc, robot, verdict, lines,\n"
    "errors, acknowledged, failing_checks (each message with its count; csv: joined\n"
    "by \"; \"), failing_checks_not_shown, startup_step, startup_code, signal,\n"
    "battery_electronics_V, battery_power_V, roll_rad, pitch_rad, format,\n"
    "software_version, run_directory, path. Per robot: robot, state, state_text,\n"
    "expected, silent, runs, window_runs, window_failed, window_aborted, last_start,\n"
    "last_verdict, last_age_s, last_passed_start, failing_checks,\n"
    "failing_checks_not_shown, and for each reading its latest run's value (empty\n"
    "when that run did not measure it), _last (the last value measured) and\n"
    "_last_start, then watch. Numbers are the shortest text that reads back to the\n"
    "same value. Unknown values are empty (csv) or null (json); csv text that a\n"
    "spreadsheet would take for a formula (=, +, -, @ first) starts with '.\n"
    "\n";
// A string of its own because ParseOptions prints SiteConfig::Help_Text between Usage and this.
const char ExitStatuses[] =
    "\n"
    "Exit status:\n"
    "  0  every record and directory was read (also when there were none)\n"
    "  1  something was not read and is named on standard error, or a data root,\n"
    "     the plot or standard output could not be used\n"
    "  2  wrong command line\n"
    "  3  the configuration file could not be read, or names no Data_directory\n"
    "With --check, the check's own status (above).\n";

// What the command line asked for. The file names are pointers into argv, which lives as long as
// the program, and null means that the option was not given.
struct Options
{
    std::vector<std::string> Roots;
    const char* ConfigFile = nullptr; // the default one
    RunFilter Filter;
    FleetRules Rules;
    ExpectedRobots Expected;
    bool Summary = false;
    bool Check = false;
    bool Beneath = false;
    RunOutput::Format Format = RunOutput::Format::Text;
    const char* PlotFile = nullptr;
    const char* HtmlDirectory = nullptr;
    const char* MetricsFile = nullptr;
};

struct FormatName
{
    const char* Name;
    RunOutput::Format Format;
};
const FormatName Formats[] = {
    {"text", RunOutput::Format::Text},
    {"csv", RunOutput::Format::Csv},
    {"json", RunOutput::Format::Json},
};
// The words --verdict accepts, compared exactly, so that the filter and the records use the same
// spelling.
const char* const Verdicts[] = {RecordFormat::VerdictPass, RecordFormat::VerdictFail, RecordFormat::VerdictAborted};
const double MaxMargin = 10.0; // wider than either reading's range of limits

// Format is used as a printf format and must hold exactly one %s, which Argument fills. Text typed
// by the user goes through TextEscape::Printable before it comes here.
int UsageError(const char* Format, const char* Argument)
{
    fprintf(stderr, "%s: ", Program);
    fprintf(stderr, Format, Argument);
    fprintf(stderr, " (see --help)\n");
    return ExitUsage;
}

bool ParseMargin(const char* Text, double* Value)
{
    char* End = nullptr;
    errno = 0;
    const double V = strtod(Text, &End);
    // The whole text must be a number: "0.5" passes, while "", "0.5V" and a number too large for a
    // double do not. The test is written as !(V >= 0) because it refuses NaN as well as negative
    // values. On failure *Value is left as it was.
    if (End == Text || *End != '\0' || errno != 0 || !(V >= 0) || V > MaxMargin)
        return false;
    *Value = V;
    return true;
}

// False means only that the option is not one of these flags; ParseOptions then goes on to the
// other kinds of argument.
bool Flag(const char* Option, Options* Out)
{
    if (strcmp(Option, "--summary") == 0)
        Out->Summary = true;
    else if (strcmp(Option, "--check") == 0)
        Out->Check = true;
    else if (strcmp(Option, "--beneath") == 0)
        Out->Beneath = true;
    else
        return false;
    return true;
}

// One option and its value; false when the value is not good.
bool TakeValue(const char* Option, const char* Value, time_t Now, Options* Out, std::string* Problem)
{
    // Stays 0 unless --last parses its number into it; --robot uses it as the placeholder for a
    // new entry.
    int Number = 0;
    if (strcmp(Option, "--config") == 0) {
        Out->ConfigFile = Value;
    } else if (strcmp(Option, "--plot") == 0) {
        Out->PlotFile = Value;
    } else if (strcmp(Option, "--html") == 0) {
        Out->HtmlDirectory = Value;
    } else if (strcmp(Option, "--metrics") == 0) {
        Out->MetricsFile = Value;
        // Filling Problem gives the user this reason. Where it is left empty, ParseOptions prints
        // its general message with the value instead.
        if (*Value == '\0')
            *Problem = "the file name is empty";
        return *Value != '\0';
    } else if (strcmp(Option, "--robot") == 0) {
        // The entry is added first and parsed in place. A bad number leaves its 0 in the list,
        // which does not matter because ParseOptions then ends with an error. Repeating the option
        // adds another robot.
        Out->Filter.Robots.push_back(Number);
        return Parse_Int(Value, INT_MIN, INT_MAX, &Out->Filter.Robots.back());
    } else if (strcmp(Option, "--last") == 0) {
        // Last is set even when the number is bad, on the same ground: a false result ends the
        // program before the filter is used.
        const bool Good = Parse_Int(Value, 1, INT_MAX, &Number);
        Out->Filter.Last = static_cast<size_t>(Number);
        return Good;
    } else if (strcmp(Option, "--since") == 0) {
        Out->Filter.HasSince = true;
        return HistoryTime::ParseBound(Value, false, Now, &Out->Filter.Since);
    } else if (strcmp(Option, "--until") == 0) {
        // The flag passed to ParseBound is the only difference from --since. It is there because a
        // bare date means the whole day here: --until 2024-05-01 still admits a run of that
        // evening.
        Out->Filter.HasUntil = true;
        return HistoryTime::ParseBound(Value, true, Now, &Out->Filter.Until);
    } else if (strcmp(Option, "--verdict") == 0) {
        Out->Filter.Verdicts.push_back(Value);
        for (const char* V : Verdicts)
            if (strcmp(Value, V) == 0)
                return true;
        return false;
    } else if (strcmp(Option, "--expect") == 0) {
        return Out->Expected.Add(Value, Problem);
    } else if (strcmp(Option, "--expect-file") == 0) {
        return Out->Expected.AddFile(Value, Problem);
    } else if (strcmp(Option, "--silent-after") == 0) {
        return HistoryTime::ParseDuration(Value, &Out->Rules.SilentAfter_s);
    } else if (strcmp(Option, "--horizon") == 0) {
        return HistoryTime::ParseDuration(Value, &Out->Rules.Horizon_s);
    } else if (strcmp(Option, "--battery-margin") == 0) {
        return ParseMargin(Value, &Out->Rules.BatteryMargin_V);
    } else if (strcmp(Option, "--tilt-margin") == 0) {
        return ParseMargin(Value, &Out->Rules.TiltMargin_rad);
    } else {
        // Only --format can get here, because ParseOptions lets through no names but those in its
        // Valued list. An option added to that list without a branch above would have its value
        // read as an output format.
        for (const FormatName& F : Formats)
            if (strcmp(Value, F.Name) == 0) {
                Out->Format = F.Format;
                return true;
            }
        return false;
    }
    return true;
}

// Returns -1 when the command line is good, otherwise the exit status.
int ParseOptions(int argc, char** argv, time_t Now, Options* Out)
{
    // Options that take the next argument as their value. Each needs a branch in TakeValue as
    // well.
    static const char* const Valued[] = {"--config", "--robot", "--since", "--until", "--verdict",
                                         "--last", "--format", "--plot", "--html", "--metrics",
                                         "--expect", "--expect-file", "--silent-after", "--horizon",
                                         "--battery-margin", "--tilt-margin"};
    for (int i = 1; i < argc; i++) {
        const char* Option = argv[i];
        // Acts as soon as it is reached, so a mistake further left on the command line is reported
        // instead of the help.
        if (strcmp(Option, "--help") == 0 || strcmp(Option, "-h") == 0) {
            fputs(Usage, stdout);
            fputs(SiteConfig::Help_Text, stdout);
            fputs(ExitStatuses, stdout);
            return ExitDone;
        }
        if (Flag(Option, Out))
            continue;
        // Flags have been dealt with by now, so whatever does not begin with a dash is a data
        // root. A directory whose name begins with one has to be given as ./-name.
        if (Option[0] != '-') {
            Out->Roots.push_back(Option);
            continue;
        }
        bool Known = false;
        for (const char* V : Valued)
            Known = Known || strcmp(Option, V) == 0;
        if (!Known)
            return UsageError("unknown argument '%s'", TextEscape::Printable(Option).c_str());
        if (i + 1 >= argc)
            return UsageError("%s needs a value", Option);
        // Taken whatever it looks like, even with a leading dash, which is what lets --robot -3
        // name a negative robot number.
        const char* Value = argv[++i];
        std::string Problem;
        if (!TakeValue(Option, Value, Now, Out, &Problem)) {
            if (Problem.empty())
                fprintf(stderr, "%s: bad value for %s: '%s' (see --help)\n", Program, Option,
                        TextEscape::Printable(Value).c_str());
            else
                fprintf(stderr, "%s: %s: %s (see --help)\n", Program, Option, Problem.c_str());
            return ExitUsage;
        }
    }
    // Compared only after the whole line has been read, so the two options may come in either
    // order. Equal bounds are accepted.
    if (Out->Filter.HasSince && Out->Filter.HasUntil && Out->Filter.Since > Out->Filter.Until)
        return UsageError("%s", "--since is later than --until");
    if (Out->Check && (Out->Summary || Out->PlotFile != nullptr || Out->HtmlDirectory != nullptr))
        return UsageError("%s", "--check stands alone: not with --summary, --plot or --html");
    // Called once, after the last --expect or --expect-file has added its robots, and before main
    // hands the list to the model.
    Out->Expected.Finish();
    // Outside the range of exit statuses, which start at 0, so main can tell "go on" from "--help
    // was printed, exit 0".
    return -1;
}

// The data root the site's configuration names, a relative one as robot_checkup
// takes it. Root holds PATH_MAX bytes.
int ConfiguredRoot(const char* ConfigFile, TalvornSettings* Settings, char* Root)
{
    SiteConfig Site;
    // Value_Missing still goes on to Resolve, so that its complaint can replace the one from Load,
    // but the last comparison keeps the result a failure in that case.
    const char Loaded = Site.Load(ConfigFile, Settings);
    // A name without a value ends the file: a Data_directory still missing is named first.
    const bool Good = (Loaded == SiteConfig::Loaded || Loaded == SiteConfig::Value_Missing) &&
                      Site.Resolve(TalvornSettings::KeyDataDirectory, Root) == SiteConfig::Loaded &&
                      Loaded == SiteConfig::Loaded;
    if (Good)
        return -1;
    fprintf(stderr, "%s: %s\n", Program, TextEscape::Printable(Site.Problem()).c_str());
    return ExitConfig;
}

// Qt's notices about the desktop session (no run-time directory, no display) are not the
// history's business: only its real failures reach standard error.
void QuietQt(QtMsgType Type, const QMessageLogContext&, const QString& Message)
{
    // Debug, information and warning messages are dropped without a trace.
    if (Type == QtCriticalMsg || Type == QtFatalMsg)
        fprintf(stderr, "%s: %s\n", Program, Message.toLocal8Bit().constData());
}

bool Plot(const RunHistory& History, const FleetModel& Fleet, const char* File, char* Argv0)
{
    // Text needs a GUI application; the picture needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Installed before the application object is made, so that notices from its construction are
    // filtered too.
    qInstallMessageHandler(QuietQt);
    // Qt sees the program's name alone and cannot take the history's options for its own.
    // QGuiApplication keeps references to both variables, so they are declared before it and
    // outlive it.
    int QtArgc = 1;
    char* QtArgv[] = {Argv0, nullptr};
    QGuiApplication Application(QtArgc, QtArgv);
    std::string Reason;
    if (History.Plot(File, &Fleet, &Reason))
        return true;
    fprintf(stderr, "%s: %s: %s, plot not written\n", Program, TextEscape::Printable(File).c_str(), Reason.c_str());
    return false;
}


// The runs of the robots shown, for the views that take runs (the metrics: every
// one's latest; the plot and the report: the window's).
std::vector<RunSummary> RunsOf(const FleetModel& Fleet, bool WindowOnly)
{
    std::vector<RunSummary> Runs;
    if (WindowOnly) {
        // The window holds indices into the model's runs; the runs are copied here in the window's
        // order.
        for (size_t i : Fleet.Window())
            Runs.push_back(Fleet.Runs()[i]);
        return Runs;
    }
    for (const RobotStatus& R : Fleet.Robots())
        if (R.Latest != nullptr)
            Runs.push_back(*R.Latest);
    return Runs;
}

} // namespace

int main(int argc, char** argv)
{
    // Read once and passed on, so that relative bounds such as 7d and the ages in the model are
    // counted from the same instant.
    const time_t Now = time(nullptr);
    Options Run;
    bool CheckAsked = false;
    // Looked for before the real parsing, because a mistake to the left of --check must already be
    // answered with the monitoring status UNKNOWN, 3, and not with 2.
    for (int i = 1; i < argc; i++)
        CheckAsked = CheckAsked || strcmp(argv[i], "--check") == 0;
    // Ages, windows and silence are all counted from now: without it nothing can be told.
    if (Now == static_cast<time_t>(-1)) {
        fprintf(stderr, "talvorn-history: the time of day cannot be read: %s\n", strerror(errno));
        return CheckAsked ? static_cast<int>(FleetCheck::Unknown) : ExitSkipped;
    }
    const int Parsed = ParseOptions(argc, argv, Now, &Run);
    // A failed parse becomes UNKNOWN when --check is present, but --help together with --check
    // still exits 0.
    if (Parsed >= 0)
        return CheckAsked && Parsed != ExitDone ? static_cast<int>(FleetCheck::Unknown) : Parsed;
    static TalvornSettings Settings; // its buffers are large
    static char ConfiguredPath[PATH_MAX];
    // The configuration file is read only when no data root was given, so explicit roots work
    // without one.
    if (Run.Roots.empty()) {
        const int Configured = ConfiguredRoot(Run.ConfigFile, &Settings, ConfiguredPath);
        if (Configured >= 0)
            return CheckAsked ? static_cast<int>(FleetCheck::Unknown) : Configured;
        Run.Roots.push_back(ConfiguredPath);
    }

    static char OutputBuffer[OutputBufferBytes];
    // setvbuf has to come before the first output to the stream. The buffer is static because
    // stdout is flushed once more at exit, after main's own variables are gone.
    setvbuf(stdout, OutputBuffer, _IOFBF, sizeof OutputBuffer);
    RunHistory History;
    const bool Walked = History.Load(Run.Roots, Run.Beneath, stderr);
    FleetModel::Source Source;
    // Source points at containers owned by History and Run. Both are declared before Fleet and
    // therefore destroyed after it.
    Source.Runs = &History.Runs();
    Source.Unread = &History.Unread();
    Source.Expected = &Run.Expected.Robots();
    Source.Window = Run.Filter;
    Source.Rules = Run.Rules;
    Source.Now = Now;
    const FleetModel Fleet(Source);
    // Comes before the test of Walked, so a monitoring system gets its one line even when loading
    // failed. The state itself is the exit status.
    if (Run.Check) {
        const std::string Line = FleetCheck::Line(Fleet) + "\n";
        fputs(Line.c_str(), stdout);
        fflush(stdout);
        return FleetCheck::Of(Fleet);
    }
    if (!Walked)
        return ExitSkipped;
    const char* const Named = Run.Roots.size() == 1 ? Run.Roots[0].c_str() : "the data roots";
    // Both notices go to standard error, so csv and json on standard output stay readable by a
    // program. Neither of them changes the exit status.
    if (History.RecordCount() == 0 && History.SkippedCount() == 0)
        fprintf(stderr, "%s: %s: no check-up records\n", Program, TextEscape::Printable(Named).c_str());
    else if (Fleet.Window().empty() && History.RecordCount() > 0 && !Run.Summary)
        fprintf(stderr, "%s: none of the %zu runs read matches\n", Program, History.RecordCount());

    if (Run.Summary)
        RunOutput::PrintSummary(stdout, Fleet, Run.Format);
    else
        RunOutput::PrintRuns(stdout, Fleet, Run.Format);
    // Collects the outcome from here on. A failure in one output is reported and remembered, but
    // the remaining outputs are still attempted.
    bool Complete = History.SkippedCount() == 0;
    // Output is buffered, so a full disk may show only at the flush. ferror also catches a write
    // that failed earlier, while the lines were being printed.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: standard output: %s\n", Program, strerror(errno));
        Complete = false;
    }

    // The plot shows the window's runs (the report takes them from the model): a copy only when it leaves some out.
    RunHistory Window;
    // Copying the runs is worth it only when a plot was asked for and the filter can leave some
    // out; otherwise Window stays empty and unused.
    const bool Narrowed = Run.Filter.Narrows() && Run.PlotFile != nullptr;
    if (Narrowed)
        Window.Keep(RunsOf(Fleet, true));
    // Both choices are objects of the same type, so the reference binds to one of them and the
    // history is not copied.
    const RunHistory& Shown = Narrowed ? Window : History;
    if (Run.PlotFile != nullptr && !Plot(Shown, Fleet, Run.PlotFile, argv[0]))
        Complete = false;
    // The report gets the model and not Shown, so it is written the same way whether or not a plot
    // was asked for.
    if (Run.HtmlDirectory != nullptr &&
        !HtmlReport(Fleet, Run.Roots).Write(Run.HtmlDirectory, HtmlReport::ReadFromRecord, nullptr, stderr))
        Complete = false;
    // The result is 0 for success or an errno value, which is handed to strerror below. Without
    // --metrics it counts as success.
    const int MetricsFailure = Run.MetricsFile != nullptr ? FleetMetrics::Write(Fleet, Run.MetricsFile) : 0;
    if (MetricsFailure != 0) {
        fprintf(stderr, "%s: %s: %s\n", Program, TextEscape::Printable(Run.MetricsFile).c_str(),
                strerror(MetricsFailure));
        Complete = false;
    }
    return Complete ? ExitDone : ExitSkipped;
}
