// A fleet host under a thousand robots: one real Prometheus server with the
// shipped rules scrapes that many robot targets on 127.0.0.1 for a while, then
// tells its scrape durations, rule evaluation times and memory.
//   fleet_soak [--robots N] [--seconds S] [--scrape-interval S]
// Each target's page is what a robot's node exporter serves: the exporter's own
// series (taken from a real prometheus-node-exporter) and the check-up metrics
// that talvorn-history writes, made by the shipped code from generated runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CheckNames.h"
#include "FleetMetrics.h"
#include "FleetModel.h"
#include "LoopbackHttp.h"
#include "RunRecordFormat.h"

namespace {

// Builds one metrics page for each simulated robot, serves each page on a loopback port of its
// own, and has a real Prometheus child process scrape them for a set time. The order in main
// matters: pages come first, then the listening sockets, then the discovery and configuration
// files that name the chosen ports, then the server. One background thread answers the scrapes
// while the main thread sleeps and now and then queries the server over HTTP. The final figures
// are also asked of the live server, so it is stopped after them. A signal sets a flag that the
// waiting loops read.
const int DefaultRobots = 1000;
const int DefaultSeconds = 600;
const int DefaultScrape_s = 15;
// Longest time that Answers waits for a server, in seconds; Stop_s is how long Stop lets a process
// end by itself before it kills it.
const int Ready_s = 60;
const int Stop_s = 10;
const int RunsPerRobot = 10; // enough for the watch rule's trend
const long long Day_s = 86400;
// Appears just as a label value on the generated pages; no file is read or written at this path
// here.
const char TextfileName[] = "/var/lib/prometheus/node-exporter/talvorn_checkup.prom";

// Written by the signal handler and read by the loops, hence the type that a handler may set at
// any moment.
volatile sig_atomic_t Interrupted = 0;

void Interrupt(int)
{
    Interrupted = 1;
}

// The steady clock does not jump when the system time is set, so deadlines and the soak's length
// hold.
double Now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The body of a 200 reply, or empty.
std::string Get(int Port, const std::string& Path)
{
    return LoopbackHttp::Get(Port, Path).value_or("");
}

// Percent-encodes a query for a URL, as its braces, quotes and spaces may not stand there raw:
// "up{" becomes "up%7B". The bytes are taken as unsigned because isalnum is undefined for other
// negative values and %02X would print more than two digits for them.
std::string UrlEncoded(const std::string& Text)
{
    std::string Out;
    // Room for the percent sign, two hex digits and the closing null.
    char Hex[4];
    for (unsigned char C : Text) {
        if (isalnum(C) || C == '_' || C == '.' || C == '-') {
            Out += static_cast<char>(C);
        } else {
            snprintf(Hex, sizeof Hex, "%%%02X", C);
            Out += Hex;
        }
    }
    return Out;
}

// A program in its own process group, its output into Log.
pid_t Start(const std::vector<std::string>& Argv, const std::string& Log)
{
    const pid_t Child = fork();
    if (Child == 0) {
        // The child leads a group of its own, so Ctrl-C at the terminal reaches this program
        // alone, which then stops its children itself.
        setpgid(0, 0);
        // The close-on-exec flag drops these two descriptors at the exec; the copies that dup2
        // makes on 0, 1 and 2 do not carry the flag and stay open.
        const int Out = open(Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int In = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(In, 0);
        dup2(Out, 1);
        dup2(Out, 2);
        std::vector<char*> Args;
        for (const std::string& A : Argv)
            Args.push_back(const_cast<char*>(A.c_str()));
        Args.push_back(nullptr);
        execvp(Args[0], Args.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would
        // run and flush a second time.
        _exit(127);
    }
    // Set by the parent as well as the child: whichever runs first, the group exists before Stop
    // can signal it.
    if (Child > 0)
        setpgid(Child, Child);
    return Child;
}

// Asks the whole group to end, polls for its leader 200 times at 50 ms, which is 10 s, then kills
// what is left. Waiting for the leader also reaps it.
void Stop(pid_t Group)
{
    // A failed fork gives -1, and negating that would signal process 1; 0 would signal this
    // program's own group.
    if (Group <= 0)
        return;
    kill(-Group, SIGTERM);
    for (int i = 0; i < Stop_s * 20; i++) {
        if (waitpid(Group, nullptr, WNOHANG) == Group)
            return;
        poll(nullptr, 0, 50);
    }
    kill(-Group, SIGKILL);
    waitpid(Group, nullptr, 0);
}

// Waits until GET Path on Port answers, while the server lives.
bool Answers(pid_t Server, int Port, const std::string& Path)
{
    const double Deadline = Now_s() + Ready_s;
    while (Now_s() < Deadline && !Interrupted) {
        // Reaps a server that has died, so that a failed start is known at once and not after the
        // full wait.
        if (waitpid(Server, nullptr, WNOHANG) == Server)
            return false;
        // Get gives an empty text for a failed request, so an empty body counts as no answer yet.
        if (!Get(Port, Path).empty())
            return true;
        poll(nullptr, 0, 100);
    }
    return false;
}

// The exporter's own series, as a real prometheus-node-exporter with only the
// textfile collector serves them.
std::string ExporterPage(const std::string& Work)
{
    // The collector is pointed at an empty directory, so the page holds the exporter's own series
    // and no check-up metrics; RobotPage adds those.
    const std::string Empty = Work + "/textfile";
    mkdir(Empty.c_str(), 0700);
    // The port is picked before the exporter binds it, and another process may take it in between;
    // each try picks a new one.
    for (int Try = 0; Try < 5; Try++) {
        const int Port = LoopbackHttp::FreePort();
        const pid_t Exporter = Start({"prometheus-node-exporter", "--collector.disable-defaults", "--collector.textfile",
                                      "--collector.textfile.directory=" + Empty,
                                      "--web.listen-address=127.0.0.1:" + std::to_string(Port)},
                                     Work + "/node-exporter.log");
        const bool Up = Answers(Exporter, Port, "/metrics");
        const std::string Page = Up ? Get(Port, "/metrics") : "";
        Stop(Exporter);
        if (!Page.empty())
            return Page;
    }
    fprintf(stderr, "fleet_soak: no prometheus-node-exporter answered: targets carry the check-up metrics only\n");
    return "";
}

// Generated runs of one robot, oldest first: most pass; every 50th failed its
// left track; every 97th has a power battery falling towards its limit.
std::vector<RunSummary> RunsOf(int Robot, time_t Now)
{
    std::vector<RunSummary> Runs;
    // k is the age of the run in days, from 9 down to 0, which puts the oldest first.
    for (int k = RunsPerRobot - 1; k >= 0; k--) {
        RunSummary R;
        R.Path = "robot" + std::to_string(Robot) + "/" + std::to_string(k);
        R.Format = 2;
        R.Robot = Robot;
        R.RobotKnown = true;
        // Robots start at up to six different hours' distance from Now: robot 8 ran 8 % 7 = 1 hour
        // before, its oldest run nine days and one hour ago.
        R.StartUtc = Now - k * Day_s - (Robot % 7) * 3600;
        R.StartKnown = true;
        R.Verdict = RecordFormat::VerdictPass;
        R.Errors = 0;
        R.BatteryElectronics_V = 22.8;
        // Age adds voltage, so the battery falls with time: robot 97 goes from 20.2 + 0.9 = 21.1 V
        // in its oldest run to 20.2 V in its newest.
        R.BatteryPower_V = Robot % 97 == 0 ? 20.2 + 0.1 * k : 23.5;
        R.Roll_rad = 0.012;
        R.Pitch_rad = -0.008;
        // Just the newest run fails, so the robot's latest state is the bad one. Of 1000 robots,
        // 20 fail this way.
        if (k == 0 && Robot % 50 == 0) {
            R.Verdict = RecordFormat::VerdictFail;
            R.Errors = 1;
            R.Failing.push_back({"Left track motion, TimeOut reached", CheckNames::Of("Left track motion"), 1});
            R.FailingLines = 1;
        }
        Runs.push_back(R);
    }
    return Runs;
}

std::string RobotPage(int Robot, time_t Now, const std::string& Exporter)
{
    // Source keeps pointers to these three vectors, so they must live until the model's text has
    // been made.
    const std::vector<RunSummary> Runs = RunsOf(Robot, Now);
    const std::vector<UnreadRecord> Unread;
    const std::vector<int> Expected;
    FleetModel::Source Source;
    Source.Runs = &Runs;
    Source.Unread = &Unread;
    Source.Expected = &Expected;
    Source.Rules = FleetRules();
    Source.Now = Now;
    const FleetModel Model(Source);
    // A real exporter adds this modification time for each textfile it reads; here it is written
    // by hand, with Now as the time, since no textfile is involved.
    return Exporter + "# HELP node_textfile_mtime_seconds Unixtime mtime of textfiles successfully read.\n" +
           "# TYPE node_textfile_mtime_seconds gauge\nnode_textfile_mtime_seconds{file=\"" + TextfileName + "\"} " +
           std::to_string(Now) + "\n" + FleetMetrics::Text(Model);
}

// Every target on a port of its own, answered from one thread.
class Targets
{
public:
    bool Listen(int Count, const std::vector<std::string>* Pages)
    {
        // A pointer, not a copy: the caller's pages must outlive this object and stay unchanged
        // while the thread runs.
        Served = Pages;
        Epoll = epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < Count; i++) {
            // Non-blocking, so that the accept loop in Serve ends when no connection is waiting,
            // instead of hanging on one target.
            const int S = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in A = {};
            A.sin_family = AF_INET;
            A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The port in A is left at zero, so the kernel picks a free one at bind; getsockname
            // then reads it back into A.
            socklen_t Size = sizeof A;
            if (S < 0 || bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(S, 64) != 0 ||
                getsockname(S, reinterpret_cast<sockaddr*>(&A), &Size) != 0)
                return false;
            Ports.push_back(ntohs(A.sin_port));
            Listening.push_back(S);
            epoll_event E = {};
            E.events = EPOLLIN;
            // The event carries the target's index, which finds both its socket in Listening and
            // its page in Served.
            E.data.u64 = static_cast<uint64_t>(i);
            epoll_ctl(Epoll, EPOLL_CTL_ADD, S, &E);
        }
        // Started last, once the vectors are complete: Serve reads them without a lock, so nothing
        // may be added after this.
        Server = std::thread(&Targets::Serve, this);
        return true;
    }
    ~Targets()
    {
        // The thread must have ended before the sockets are closed, or it could use a closed
        // descriptor. It reads Quit at the latest after its epoll wait and the requests in hand.
        Quit = true;
        if (Server.joinable())
            Server.join();
        for (int S : Listening)
            close(S);
        if (Epoll >= 0)
            close(Epoll);
    }
    const std::vector<int>& PortList() const { return Ports; }

private:
    void Serve()
    {
        epoll_event Events[64];
        while (!Quit) {
            // The 200 ms limit lets the loop look at Quit even when no scrape arrives.
            const int Ready = epoll_wait(Epoll, Events, 64, 200);
            for (int e = 0; e < Ready; e++) {
                const size_t Target = Events[e].data.u64;
                int C;
                // The accepted socket is a blocking one, unlike the listening one, so Answer can
                // write a large page without handling a full send buffer. Connections are answered
                // one after another, so a scrape's duration includes its wait for those before it.
                while ((C = accept4(Listening[Target], nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
                    Answer(C, (*Served)[Target]);
                    close(C);
                }
            }
        }
    }
    // Reads up to the blank line that ends the request's headers and sends the page, whatever path
    // was asked for. A client that is silent for 5 s or hangs up gets no reply.
    static void Answer(int C, const std::string& Page)
    {
        std::string Request;
        char Buffer[4096];
        while (Request.find("\r\n\r\n") == std::string::npos) {
            pollfd P = {C, POLLIN, 0};
            if (poll(&P, 1, 5000) <= 0)
                return;
            const ssize_t Got = read(C, Buffer, sizeof Buffer);
            if (Got <= 0)
                return;
            Request.append(Buffer, static_cast<size_t>(Got));
        }
        const std::string Reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: " +
                                  std::to_string(Page.size()) + "\r\nConnection: close\r\n\r\n" + Page;
        size_t Sent = 0;
        while (Sent < Reply.size()) {
            // A write may take just part of the reply, so the rest is sent from where it stopped.
            const ssize_t N = write(C, Reply.data() + Sent, Reply.size() - Sent);
            if (N <= 0)
                return;
            Sent += static_cast<size_t>(N);
        }
    }

    const std::vector<std::string>* Served = nullptr;
    std::vector<int> Listening, Ports;
    int Epoll = -1;
    std::thread Server;
    volatile bool Quit = false;
};

// Value of the first series in an instant query's result, or NAN when the request fails or nothing
// matches. Counting an empty set yields no series in PromQL, so such a count shows as nan, not 0.
double Query(int Port, const std::string& Expression)
{
    const std::string Reply = Get(Port, "/api/v1/query?query=" + UrlEncoded(Expression));
    // With exceptions off, a text that is not JSON gives a discarded value, which the is_object
    // test below turns away.
    const nlohmann::json J = nlohmann::json::parse(Reply, nullptr, false);
    if (!J.is_object() || J.value("status", "") != "success" || J["data"]["result"].empty())
        return NAN;
    // A sample is a pair of time and value, and the value is a string.
    return std::stod(J["data"]["result"][0]["value"][1].get<std::string>());
}

// Peak resident memory as the kernel has recorded it, or -1 without that line. The process must
// still be running, so main calls this before Stop.
long PeakResidentKiB(pid_t Pid)
{
    std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
    std::string Line;
    while (std::getline(Status, Line))
        if (Line.rfind("VmHWM:", 0) == 0)
            return atol(Line.c_str() + 6);
    return -1;
}

// Callback for nftw; a result other than 0, as from a failed removal, ends the walk.
int Remove(const char* Path, const struct stat*, int, FTW*)
{
    return remove(Path);
}

void Write(const std::string& Path, const std::string& Content)
{
    // The temporary stream is flushed and closed at the end of this statement, so a program
    // started next reads the full content.
    std::ofstream(Path) << Content;
}

} // namespace

int main(int argc, char** argv)
{
    int Robots = DefaultRobots, Seconds = DefaultSeconds, Scrape_s = DefaultScrape_s;
    for (int i = 1; i + 1 < argc; i += 2) {
        // atoi gives 0 for a text that is no number, which the range tests refuse, so it ends in
        // the usage message.
        const int Value = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--robots") == 0 && Value > 0 && Value <= 10000)
            Robots = Value;
        else if (strcmp(argv[i], "--seconds") == 0 && Value > 0)
            Seconds = Value;
        else if (strcmp(argv[i], "--scrape-interval") == 0 && Value > 0)
            Scrape_s = Value;
        else {
            fprintf(stderr, "usage: %s [--robots N] [--seconds S] [--scrape-interval S]\n", argv[0]);
            return 2;
        }
    }
    struct sigaction Action = {};
    Action.sa_handler = Interrupt;
    sigaction(SIGINT, &Action, nullptr);
    sigaction(SIGTERM, &Action, nullptr);
    // Each target holds a listening descriptor, so 1000 robots come close to the common soft limit
    // of 1024. The raised limit is inherited by Prometheus, which connects to the same number of
    // targets; hence this comes before Listen and Start.
    rlimit Files;
    getrlimit(RLIMIT_NOFILE, &Files);
    Files.rlim_cur = Files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &Files);

    char Template[] = "/tmp/fleet-soak-XXXXXX";
    const std::string Work = mkdtemp(Template);
    const time_t Now = time(nullptr);
    const std::string Exporter = ExporterPage(Work);
    std::vector<std::string> Pages;
    for (int r = 1; r <= Robots; r++)
        Pages.push_back(RobotPage(r, Now, Exporter));
    // Declared after Pages, so it is destroyed first and its thread has ended before the pages go.
    Targets Fleet;
    if (!Fleet.Listen(Robots, &Pages)) {
        fprintf(stderr, "fleet_soak: cannot listen on %d ports: %s\n", Robots, strerror(errno));
        return 1;
    }

    nlohmann::json Discovered = nlohmann::json::array();
    for (int r = 1; r <= Robots; r++)
        Discovered.push_back({{"targets", {"127.0.0.1:" + std::to_string(Fleet.PortList()[r - 1])}},
                              {"labels", {{"robot", std::to_string(r)}}}});
    Write(Work + "/robots.json", Discovered.dump());
    const int Port = LoopbackHttp::FreePort();
    const std::string Interval = std::to_string(Scrape_s) + "s";
    // honor_labels keeps a label of the scraped page where it clashes with one of the target. The
    // second job has Prometheus scrape itself, which supplies the memory, heap and rule timing
    // figures.
    Write(Work + "/prometheus.yml", "global:\n  scrape_interval: " + Interval + "\n  evaluation_interval: " + Interval +
                                        "\nrule_files:\n  - " + RULES_FILE +
                                        "\nscrape_configs:\n  - job_name: talvorn\n    honor_labels: true\n"
                                        "    file_sd_configs:\n      - files: ['" + Work + "/robots.json']\n"
                                        "  - job_name: prometheus\n    static_configs:\n"
                                        "      - targets: ['127.0.0.1:" + std::to_string(Port) + "']\n");
    const pid_t Server = Start({"prometheus", "--config.file=" + Work + "/prometheus.yml",
                                "--storage.tsdb.path=" + Work + "/data",
                                "--web.listen-address=127.0.0.1:" + std::to_string(Port)},
                               Work + "/prometheus.log");
    if (!Answers(Server, Port, "/-/ready")) {
        fprintf(stderr, "fleet_soak: prometheus did not start (see %s/prometheus.log)\n", Work.c_str());
        Stop(Server);
        return 1;
    }
    printf("fleet_soak: %d robot targets, %zu bytes a page, scraped every %s, for %d s\n", Robots, Pages[0].size(),
           Interval.c_str(), Seconds);
    fflush(stdout);
    // The soak is timed from the moment the server is ready, so its start-up does not count.
    const double Begin = Now_s();
    double Reported = Begin;
    while (!Interrupted && Now_s() - Begin < Seconds) {
        // Sleeps for a second, but a signal cuts it short and the loop then sees the flag.
        poll(nullptr, 0, 1000);
        if (Now_s() - Reported >= 60) {
            Reported = Now_s();
            printf("  %4.0f s: %4.0f targets up, %8.0f head series\n", Reported - Begin,
                   Query(Port, "count(up{job=\"talvorn\"} == 1)"), Query(Port, "prometheus_tsdb_head_series"));
            fflush(stdout);
        }
    }
    // The look-back window is the time soaked so far in whole seconds, "[600s]" after a full
    // default run and less after an interrupt.
    const std::string Range = "[" + std::to_string(static_cast<int>(Now_s() - Begin)) + "s]";
    const std::string Group = "rule_group=~\".*talvorn-checkup\"";
    // Each row is one query and its conversion for print. The p99 row takes each target's slowest
    // scrape first and then the quantile over the targets, so it is not the p99 of single scrapes.
    const struct
    {
        const char* What;
        std::string Expression;
        // Factor from the server's unit to the printed one: 0.012 s times 1e3 prints as 12 ms.
        double Scale;
        const char* Unit;
    } Figures[] = {
        {"targets up", "count(up{job=\"talvorn\"} == 1)", 1, ""},
        {"head series", "prometheus_tsdb_head_series", 1, ""},
        {"scrape duration, mean", "avg(avg_over_time(scrape_duration_seconds{job=\"talvorn\"}" + Range + "))", 1e3,
         "ms"},
        {"scrape duration, p99 of targets", "quantile(0.99, max_over_time(scrape_duration_seconds{job=\"talvorn\"}" +
                                                Range + "))",
         1e3, "ms"},
        {"scrape duration, max", "max(max_over_time(scrape_duration_seconds{job=\"talvorn\"}" + Range + "))", 1e3,
         "ms"},
        {"rule evaluation (alerts), mean",
         "avg_over_time(prometheus_rule_group_last_duration_seconds{" + Group + "}" + Range + ")", 1e3, "ms"},
        {"rule evaluation (alerts), max",
         "max_over_time(prometheus_rule_group_last_duration_seconds{" + Group + "}" + Range + ")", 1e3, "ms"},
        {"rule evaluations missed", "sum(increase(prometheus_rule_group_iterations_missed_total" + Range + "))", 1,
         ""},
        {"resident memory, max", "max_over_time(process_resident_memory_bytes{job=\"prometheus\"}" + Range + ")",
         1.0 / (1 << 20), "MiB"},
        {"Go heap in use, max", "max_over_time(go_memstats_heap_inuse_bytes{job=\"prometheus\"}" + Range + ")",
         1.0 / (1 << 20), "MiB"},
        {"alerts firing", "count(ALERTS{alertstate=\"firing\"})", 1, ""},
    };
    printf("\n");
    for (const auto& F : Figures)
        printf("  %-34s %10.2f %s\n", F.What, Query(Port, F.Expression) * F.Scale, F.Unit);
    // The kernel's peak also catches short rises between two scrapes, which the sampled maximum
    // above can miss.
    printf("  %-34s %10.2f MiB\n", "peak resident memory (VmHWM)", PeakResidentKiB(Server) / 1024.0);
    printf("  alerts firing by name:\n");
    // Query returns one value, but here each alert name is a series of its own, so the reply is
    // parsed in full.
    const nlohmann::json ByName = nlohmann::json::parse(
        Get(Port, "/api/v1/query?query=" + UrlEncoded("count by (alertname) (ALERTS{alertstate=\"firing\"})")),
        nullptr, false);
    if (ByName.is_object())
        for (const auto& R : ByName["data"]["result"])
            printf("    %-32s %s\n", R["metric"].value("alertname", "").c_str(),
                   R["value"][1].get<std::string>().c_str());
    // The server must be gone before its data directory is removed, or it could still write there.
    Stop(Server);
    // FTW_DEPTH visits the contents before their directory, which remove can delete just when
    // empty; FTW_PHYS does not follow symbolic links.
    nftw(Work.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
    // 130 is the shell's convention for an end by SIGINT, 128 + 2; SIGTERM gives the same status
    // here.
    return Interrupted ? 130 : 0;
}
