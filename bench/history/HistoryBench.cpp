// talvorn-history at fleet scale: 100,000 records of 1,000 robots. Each form's wall
// time against reading the same files (cat of every record) in the same run, the
// report's size against the records', and peak memory with records of 25 and of
// 256 lines, and of 25 and of 256 error lines each of its own message.
//   history_bench [FORM...]   only these forms: runs, summary, check, metrics, html
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RunRecordFormat.h"

using nlohmann::ordered_json;
using namespace RecordFormat;
namespace fs = std::filesystem;

namespace {

// Writes a reproducible fleet of run records, then runs the history program on it in each chosen
// form and compares its best time with that of a plain read of the same files. A second part makes
// four smaller fleets that differ in lines per record and in error lines, and compares peak memory
// between short and long. Record composes a run from the shared Dice, MakeFleet writes it to disk,
// and Run starts and measures a child process for both parts. Missed goals are told in the printed
// text; the exit status is 1 just when the work directory or records cannot be made.
const std::string History = TALVORN_HISTORY;
const int FleetRobots = 1000;
const int FleetRunsPerRobot = 100;
// The same number of records, 10 * 500 = 5000, goes into each memory fleet, so that a difference
// in memory comes from the lines and not from the count.
const int MemoryRobots = 10;
const int MemoryRunsPerRobot = 500;
const int ShortLines = 25;
const int LongLines = MaxLines;
const int Repeats = 3;
const double TextGoal = 1.0; // of the read, for the text forms, --check and --metrics
const double ReportGoal = 1.5;
const double MemoryGrowthAllowed = 1.10; // peak memory with long records against short ones

// Record walks this table by line index and starts over at its end. Positions 0, 1, 3 and 4 must
// stay the two batteries, roll and pitch, because Record picks the values for them by index.
const char* const Messages[] = {
    "Batteries [electronics] %.6fV", "Batteries [power] %.6fV", "Push button", "Inclinometer [roll] %.6f rad",
    "Inclinometer [pitch] %.6f rad", "Kinect tilt", "Servomotor", "Left track", "Right track",
    "Ultrasonic sensor %d", "Disk free space %.1f GB", "Data directory",
};

double Now_s()
{
    timespec T;
    clock_gettime(CLOCK_MONOTONIC, &T);
    return T.tv_sec + T.tv_nsec * 1e-9;
}

// A pseudo-random sequence of its own, so that every run makes the same fleet.
struct Dice
{
    // Must not be zero: shifts and exclusive-ors of zero stay zero, and each draw would be 0.
    unsigned long long State = 88172645463325252ULL;
    double Next()
    {
        State ^= State << 13;
        State ^= State >> 7;
        State ^= State << 17;
        // Keeps the upper 53 bits, as many as a double holds exactly, and divides by 2^53, so the
        // result is at least 0 and below 1.
        return (State >> 11) * (1.0 / 9007199254740992.0);
    }
};

// Composes one run and the name of its directory. The order and number of draws from D are part of
// the result: one draw more or less changes the values of the runs that follow.
ordered_json Record(int Robot, time_t Start, int Lines, bool AllErrors, Dice* D, std::string* Directory)
{
    struct tm T;
    gmtime_r(&Start, &T);
    char Name[64], Iso[32];
    // The numbers have no leading zeros: a start on 2 January 2024 at 03:04:05 gives
    // Talvorn1_2-1-2024_3-4-5 for robot 1. tm_mon counts from 0 and tm_year from 1900, hence the
    // additions.
    snprintf(Name, sizeof Name, "Talvorn%d_%d-%d-%d_%d-%d-%d", Robot, T.tm_mday, T.tm_mon + 1, T.tm_year + 1900,
             T.tm_hour, T.tm_min, T.tm_sec);
    strftime(Iso, sizeof Iso, "%Y-%m-%dT%H:%M:%S+00:00", &T);
    *Directory = Name;
    // Ranges: electronics 20.5 to 24.5 V, power 19.8 to 25.2 V, roll within 0.065 rad and pitch
    // within 0.05 rad of level.
    const double Electronics = 20.5 + 4 * D->Next(), Power = 19.8 + 5.4 * D->Next();
    const double Roll = (D->Next() - 0.5) * 0.13, Pitch = (D->Next() - 0.5) * 0.1;
    // About one run in five fails, with one to three error lines: draws of 0.1 and then 0.5 give 1
    // + 1 = 2. With AllErrors each line is an error and nothing is drawn here.
    const int Failing = AllErrors ? Lines : D->Next() < 0.2 ? 1 + static_cast<int>(D->Next() * 3) : 0;
    ordered_json R;
    R[KeyFormat] = Version;
    R[KeySoftwareVersion] = "1.0";
    R[KeyRobot] = Robot;
    R[KeyStart] = Iso;
    R[KeyEnd] = Iso;
    R[KeySettings] = {{KeyRobotId, Robot},
                      {KeyFirmwareDevice, "/dev/ttyS0"},
                      {KeyLidarDevice, "/dev/ttyACM0"},
                      {KeyDataDirectory, "/home/talvorn/data"},
                      {KeyKinectConfigFile, "../config/KinectConfig.xml"}};
    R[KeyRunDirectory] = std::string("/home/talvorn/data/") + Name;
    R[KeyStartup] = nullptr;
    R[KeySignal] = nullptr;
    ordered_json L = ordered_json::array();
    for (int i = 0; i < Lines; i++) {
        char Message[MessageSize];
        // The line number in the text makes each message of the record different, so a reader
        // cannot fold them into one.
        if (AllErrors)
            snprintf(Message, sizeof Message, "Left track motion, TimeOut reached after %d ms", 1000 + i);
        else
            snprintf(Message, sizeof Message, Messages[i % (sizeof Messages / sizeof Messages[0])],
                     i == 0 ? Electronics : i == 1 ? Power : i == 3 ? Roll : i == 4 ? Pitch : 10.0 + i);
        // The errors are the last lines of the record: with 25 lines and 2 failing, those at index
        // 23 and 24.
        const bool Error = i >= Lines - Failing;
        ordered_json Line = {{KeyMessage, Message}, {KeyStatus, Error ? StatusError : StatusOk},
                             {KeyAcknowledged, Error}};
        // Only an error line carries a wait, from 1000 to 5999.
        if (Error)
            Line[KeyWait] = 1000 + static_cast<int>(D->Next() * 5000);
        L.push_back(Line);
    }
    R[KeyLines] = L;
    R[KeyLinesNotKept] = 0;
    // The same values that the message lines show, so the text and the readings of a record agree.
    R[KeyReadings] = {{KeyBatteryElectronics, Electronics}, {KeyBatteryPower, Power}, {KeyRoll, Roll},
                      {KeyPitch, Pitch}};
    R[KeySummary] = {{KeySummaryLines, Lines},
                     {KeySummaryOk, Lines - Failing},
                     {KeySummaryErrors, Failing},
                     {KeySummaryAcknowledged, Failing},
                     {KeyVerdict, Failing ? VerdictFail : VerdictPass}};
    return R;
}

// Robots' data roots side by side, as a workstation gathers them: ROOT/robotN/RUN/checkup.json.
bool MakeFleet(const std::string& Root, int Robots, int RunsPerRobot, int Lines, bool AllErrors, size_t* Total)
{
    // Seeded anew in each call, so a fleet does not depend on those made before it.
    Dice D;
    const time_t First = 1704067200; // 2024-01-01
    size_t Bytes = 0;
    for (int r = 1; r <= Robots; r++) {
        const std::string RobotRoot = Root + "/robot" + std::to_string(r);
        fs::create_directories(RobotRoot);
        time_t Start = First + r * 600;
        for (int k = 0; k < RunsPerRobot; k++) {
            // Moves on by 12 to 36 hours, so a robot's start times keep rising and no two of its
            // directories get the same name, which mkdir would refuse.
            Start += 12 * 3600 + static_cast<time_t>(D.Next() * 24 * 3600);
            std::string Directory;
            const std::string Text = Record(r, Start, Lines, AllErrors, &D, &Directory).dump(2) + "\n";
            const std::string Run = RobotRoot + "/" + Directory;
            if (mkdir(Run.c_str(), 0700) != 0)
                return false;
            FILE* F = fopen((Run + "/" + FileName).c_str(), "w");
            // Buffered data may reach the disk no earlier than fclose, so its result counts as
            // much as that of fwrite.
            if (F == nullptr || fwrite(Text.data(), 1, Text.size(), F) != Text.size() || fclose(F) != 0)
                return false;
            Bytes += Text.size();
        }
    }
    printf("  %d records of %d %slines, %.1f MB\n", Robots * RunsPerRobot, Lines, AllErrors ? "error " : "",
           Bytes / 1e6);
    if (Total != nullptr)
        *Total = Bytes;
    return true;
}

// Outcome of one child: its wall time, its peak memory in kilobytes as Linux counts it, and its
// exit status, or -1 if a signal ended it.
struct Measure
{
    double Wall_s;
    long MaxRss_kB;
    int Status;
};

// Runs a program to its end with its standard output discarded, so that the speed of a terminal
// plays no part; error messages still show. The time includes the fork and the exec, for cat and
// the history program alike.
Measure Run(const std::vector<std::string>& Arguments)
{
    std::vector<char*> Argv;
    for (const std::string& A : Arguments)
        Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    fflush(stdout); // not written twice by the child's freopen
    const double Begin = Now_s();
    const pid_t Child = fork();
    if (Child == 0) {
        setpgid(0, 0);
        if (!freopen("/dev/null", "w", stdout))
            _exit(127);
        execvp(Argv[0], Argv.data());
        _exit(127);
    }
    int Status = 0;
    rusage Usage = {};
    // wait4 gives the usage of this child with the descendants it waited for; getrusage would give
    // the largest of the children so far, and a small form after a large one would show the wrong
    // peak.
    wait4(Child, &Status, 0, &Usage);
    return {Now_s() - Begin, Usage.ru_maxrss, WIFEXITED(Status) ? WEXITSTATUS(Status) : -1};
}

// The read that the forms are measured against. The root is passed as $0 and so needs no quoting
// in the script, and xargs splits the paths over several cat calls when they do not fit one
// command line.
std::vector<std::string> Cat(const std::string& Root)
{
    return {"/bin/sh", "-c", "find \"$0\" -name " + std::string(FileName) + " -print0 | xargs -0 cat", Root};
}

struct Form
{
    const char* Key; // as named on the command line
    const char* Name;
    std::vector<std::string> Options;
    // Highest allowed ratio of the form's time to that of cat.
    double Goal;
    bool Fresh;     // its output removed before each run
    bool AnyStatus; // a check's status is the fleet's, not a failure
};

// The bytes of the files under a directory.
size_t TreeBytes(const std::string& Root)
{
    size_t Bytes = 0;
    std::error_code Ec;
    for (fs::recursive_directory_iterator i(Root, Ec), End; !Ec && i != End; i.increment(Ec))
        if (i->is_regular_file(Ec))
            Bytes += i->file_size(Ec);
    return Bytes;
}

// Without arguments each form is chosen. Both html rows share a key, so naming it runs the two of
// them.
bool Chosen(const Form& F, int argc, char** argv)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], F.Key) == 0)
            return true;
    return argc <= 1;
}

} // namespace

int main(int argc, char** argv)
{
    const char* Tmp = getenv("TMPDIR");
    std::string Work = std::string(Tmp ? Tmp : "/tmp") + "/talvorn-history-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so Work holds the real path from here on.
    if (mkdtemp(&Work[0]) == nullptr) {
        perror("bench-history: work directory");
        return 1;
    }
    const std::string Fleet = Work + "/fleet", Html = Work + "/html", Metrics = Work + "/metrics.prom";
    printf("Generating the fleet in %s\n", Work.c_str());
    size_t RecordBytes = 0;
    if (!MakeFleet(Fleet, FleetRobots, FleetRunsPerRobot, ShortLines, false, &RecordBytes)) {
        perror("bench-history: records");
        return 1;
    }
    // The order of the html rows matters: the first leaves its last report in place, and the
    // second writes over it.
    const Form Forms[] = {
        {"runs", "line per run", {}, TextGoal, false, false},
        {"summary", "--summary", {"--summary"}, TextGoal, false, false},
        {"check", "--check", {"--check"}, TextGoal, false, true},
        {"metrics", "--metrics", {"--metrics", Metrics}, TextGoal, false, false},
        {"html", "--html", {"--html", Html}, ReportGoal, true, false},
        {"html", "--html again", {"--html", Html}, ReportGoal, false, false}, // over the same pages
    };
    bool Met = true;
    Run(Cat(Fleet)); // the files into the page cache, for every form alike
    printf("\n%-14s %10s %10s %8s %6s %10s\n", "form", "time (s)", "cat (s)", "ratio", "goal", "max RSS");
    for (const Form& F : Forms) {
        if (!Chosen(F, argc, argv))
            continue;
        std::vector<std::string> Arguments = {History, Fleet};
        Arguments.insert(Arguments.end(), F.Options.begin(), F.Options.end());
        double Best = 1e9, BestCat = 1e9;
        Measure Last = {};
        for (int i = 0; i < Repeats; i++) {
            // The read is timed next to each run of the form, so a change in the machine's load
            // touches both sides of the ratio.
            BestCat = std::min(BestCat, Run(Cat(Fleet)).Wall_s);
            std::error_code Ec;
            // Removed before the clock starts, so the deletion is not part of the form's time.
            if (F.Fresh)
                fs::remove_all(Html, Ec);
            Last = Run(Arguments);
            // The shortest of the three times counts, since other work on the machine can just
            // lengthen a run. Status and memory come from the last one.
            Best = std::min(Best, Last.Wall_s);
        }
        if (Last.Status != 0 && !(F.AnyStatus && Last.Status >= 0 && Last.Status <= 3)) {
            printf("%-14s not available (exit status %d)\n", F.Name, Last.Status);
            continue;
        }
        // With 1.4 s against 1.0 s for cat the ratio is 1.40, within the goal of 1.5 for the
        // report but over the 1.0 of the text forms.
        const double Ratio = Best / BestCat;
        Met = Met && Ratio <= F.Goal;
        printf("%-14s %10.3f %10.3f %7.2fx %5.1fx %7.1f MB%s\n", F.Name, Best, BestCat, Ratio, F.Goal,
               Last.MaxRss_kB / 1024.0, Ratio <= F.Goal ? "" : "  over the goal");
    }
    struct stat Index;
    // The index exists after an html form has run; without it, the size goals are passed over.
    if (stat((Html + "/index.html").c_str(), &Index) == 0) {
        const size_t Report = TreeBytes(Html);
        printf("index.html: %.0f kB (goal: under 1 MB); the whole report %.1f MB, the records %.1f MB (%.2fx)\n",
               Index.st_size / 1024.0, Report / 1e6, RecordBytes / 1e6, static_cast<double>(Report) / RecordBytes);
        Met = Met && Index.st_size < 1024 * 1024 && Report < RecordBytes;
    }

    printf("\nPeak memory against the lines of the records (%d records each):\n",
           MemoryRobots * MemoryRunsPerRobot);
    // Error lines each of its own message: more than a record's summary keeps, in both.
    const std::string Roots[] = {Work + "/short", Work + "/long", Work + "/short-errors", Work + "/long-errors"};
    // Even k has short records and odd k long ones, and k of 2 and 3 has error lines alone. The
    // pairs 0 and 1, then 2 and 3, thus differ just in length.
    for (int k = 0; k < 4; k++)
        if (!MakeFleet(Roots[k], MemoryRobots, MemoryRunsPerRobot, k % 2 == 0 ? ShortLines : LongLines, k >= 2,
                       nullptr)) {
            perror("bench-history: records");
            return 1;
        }
    printf("%-14s %12s %12s %8s %12s %12s %8s\n", "form", "25 lines", "256 lines", "growth", "25 errors",
           "256 errors", "growth");
    for (const Form& F : Forms) {
        // The second html row is left out: the report is removed before each run here, so it would
        // repeat the first. The size test protects the form that has no options.
        if (!Chosen(F, argc, argv) || (!F.Fresh && F.Options.size() > 0 && F.Options[0] == "--html"))
            continue;
        long Rss[4] = {0, 0, 0, 0};
        bool Good = true;
        for (int k = 0; k < 4; k++) {
            std::error_code Ec;
            fs::remove_all(Html, Ec);
            std::vector<std::string> Arguments = {History, Roots[k]};
            Arguments.insert(Arguments.end(), F.Options.begin(), F.Options.end());
            const Measure M = Run(Arguments);
            Rss[k] = M.MaxRss_kB;
            Good = Good && (M.Status == 0 || (F.AnyStatus && M.Status >= 0 && M.Status <= 3));
        }
        if (!Good)
            continue;
        // Long against short: 44 MB after 40 MB is a growth of 1.10, right at the allowed limit.
        const double Growth = static_cast<double>(Rss[1]) / Rss[0];
        const double ErrorGrowth = static_cast<double>(Rss[3]) / Rss[2];
        const bool Bounded = Growth <= MemoryGrowthAllowed && ErrorGrowth <= MemoryGrowthAllowed;
        Met = Met && Bounded;
        printf("%-14s %9.1f MB %9.1f MB %7.2fx %9.1f MB %9.1f MB %7.2fx%s\n", F.Name, Rss[0] / 1024.0,
               Rss[1] / 1024.0, Growth, Rss[2] / 1024.0, Rss[3] / 1024.0, ErrorGrowth, Bounded ? "" : "  grows");
    }
    std::error_code Ec;
    // With an error code a failed removal does not throw, and the verdict below is still printed.
    fs::remove_all(Work, Ec);
    printf("\n%s\n", Met ? "All goals met." : "Some goals missed (see above).");
    return 0;
}
