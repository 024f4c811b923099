// talvorn-scanner-sim: a SCIP 2.0 range finder on a pseudo-terminal.
#include "ScannerModel.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace
{
// One command-line fault. Apply changes the fault set and returns false for a bad value; a plain
// switch is handed an empty text.
struct Option
{
    const char* Name;
    const char* Value; // nullptr: a plain switch
    const char* Help;
    std::function<bool(ScannerFaults&, const std::string&)> Apply;
};

// Accepts whole decimal numbers from -1 to 1000000 and leaves Out alone otherwise. "12x" is
// refused because strtol stops before the end of the text. The -1 lets --bad-data-checksum name no
// line at all, which is the healthy setting.
bool ToInt(const std::string& Text, int& Out)
{
    char* End = nullptr;
    // strtol reports overflow only through errno and does not clear it, so an older error would
    // look like a bad number.
    errno = 0;
    const long V = std::strtol(Text.c_str(), &End, 10);
    if (Text.empty() || *End != '\0' || errno != 0 || V < -1 || V > 1000000)
        return false;
    Out = static_cast<int>(V);
    return true;
}

// The same table serves parsing and the help text, so an entry added here appears in both. It is
// built once and lives until the program ends, which keeps the pointers returned by Find valid.
// The switches that return an assignment set the flag and report success in one go.
const std::vector<Option>& FaultOptions()
{
    static const std::vector<Option> Options = {
        {"--silence", nullptr, "answer nothing at all",
         [](ScannerFaults& F, const std::string&) { return F.Silence = true; }},
        {"--wrong-echo", nullptr, "echo every command in lower case",
         [](ScannerFaults& F, const std::string&) { return F.WrongEcho = true; }},
        {"--switch-status", "TEXT", "status line of SCIP2.0 instead of \"0Ee\" (e.g. 0, 00P)",
         [](ScannerFaults& F, const std::string& V) { F.SwitchStatus = V; return true; }},
        {"--laser-on-status", "TEXT", "status line of BM instead of \"00P\"/\"02R\"",
         [](ScannerFaults& F, const std::string& V) { F.LaserOnStatus = V; return true; }},
        {"--laser-already-on", nullptr, "answer BM with \"02R\" (laser already on)",
         [](ScannerFaults& F, const std::string&) { F.LaserOnStatus = "02R"; return true; }},
        {"--laser-refuses", nullptr, "answer BM with \"01Q\" (cannot switch the laser on)",
         [](ScannerFaults& F, const std::string&) { F.LaserOnStatus = "01Q"; return true; }},
        {"--laser-off-status", "TEXT", "status line of QT instead of \"00P\" (a bad laser-off reply)",
         [](ScannerFaults& F, const std::string& V) { F.LaserOffStatus = V; return true; }},
        {"--scan-status", "TEXT", "status line of GD instead of \"00P\" (e.g. 10Q); no data follow",
         [](ScannerFaults& F, const std::string& V) { F.ScanStatus = V; return true; }},
        {"--bad-timestamp-checksum", nullptr, "send the time stamp with a wrong checksum character",
         [](ScannerFaults& F, const std::string&) { return F.BadTimeStampChecksum = true; }},
        {"--empty-timestamp", nullptr, "send the time-stamp line as a bare LF",
         [](ScannerFaults& F, const std::string&) { return F.EmptyTimeStamp = true; }},
        {"--bad-data-checksum", "N", "send data line N (0 is the first) with a wrong checksum character",
         [](ScannerFaults& F, const std::string& V) { return ToInt(V, F.BadChecksumLine); }},
        {"--no-closing-line", nullptr, "leave out the empty line that ends every reply",
         [](ScannerFaults& F, const std::string&) { return F.NoClosingLine = true; }},
        {"--overlong-line", nullptr, "send data lines of 66 characters, longer than the host's buffer",
         [](ScannerFaults& F, const std::string&) { return F.OverlongDataLine = true; }},
        {"--extra-values", "N", "send N more clusters or steps than the scan asked for",
         [](ScannerFaults& F, const std::string& V) { return ToInt(V, F.ExtraValues) && F.ExtraValues >= 0; }},
    };
    return Options;
}

void PrintHelp()
{
    std::printf("Usage: talvorn-scanner-sim --link PATH [FAULT...] [--control]\n"
                "\n"
                "A Hokuyo range finder of the URG kind speaking SCIP 2.0 on a pseudo-terminal:\n"
                "steps 0 to 768, measuring 44 to 725, in a 4.6 m x 3.6 m room with a pillar.\n"
                "It answers SCIP2.0, BM, QT and GD (cluster, FF and DF forms). Healthy by default.\n"
                "The pty slave is published at PATH as a symbolic link, removed on exit.\n"
                "GD is refused with 01Q, 02R, 03S (malformed start, end, cluster), 04T (end\n"
                "beyond 768), 05U (end before start) and 10Q (laser off); unknown commands\n"
                "get 0Ee. Time stamps count milliseconds since start, modulo 2^24.\n"
                "Prints \"talvorn-scanner-sim: serving PATH (/dev/pts/N)\" once the link exists,\n"
                "then runs until SIGINT or SIGTERM.\n"
                "\n"
                "  --link PATH        where to publish the serial device (required)\n"
                "  --control          read fault sets from standard input: each line holds\n"
                "                     fault options that replace the current ones; an empty\n"
                "                     line makes the scanner healthy again\n"
                "  --help             show this text\n"
                "\n"
                "Faults (status texts are sent as given, checksum character included):\n");
    for (const Option& O : FaultOptions()) {
        // The placeholder is joined to the name first, so that the 24-character column is padded
        // over both.
        std::string Head = std::string(O.Name) + (O.Value ? std::string(" ") + O.Value : "");
        std::printf("  %-24s %s\n", Head.c_str(), O.Help);
    }
}

const Option* Find(const std::string& Name)
{
    for (const Option& O : FaultOptions())
        if (Name == O.Name)
            return &O;
    return nullptr;
}

// Applies fault options; false with a message on an unknown or malformed one.
bool ParseFaults(const std::vector<std::string>& Args, ScannerFaults& F)
{
    // Options apply in order, so the last one wins: --laser-already-on followed by --laser-refuses
    // leaves "01Q". On failure F may already hold the earlier options, and both callers then drop
    // it.
    for (size_t i = 0; i < Args.size(); ++i) {
        const Option* O = Find(Args[i]);
        if (O == nullptr) {
            std::fprintf(stderr, "talvorn-scanner-sim: unknown option %s (see --help)\n", Args[i].c_str());
            return false;
        }
        std::string Value;
        if (O->Value != nullptr) {
            // The next word is taken as the value whatever it looks like, even if it begins with
            // dashes.
            if (++i == Args.size()) {
                std::fprintf(stderr, "talvorn-scanner-sim: %s needs %s\n", O->Name, O->Value);
                return false;
            }
            Value = Args[i];
        }
        if (!O->Apply(F, Value)) {
            std::fprintf(stderr, "talvorn-scanner-sim: bad value for %s: %s\n", O->Name, Value.c_str());
            return false;
        }
    }
    return true;
}

// Splits at white space without any quoting, so a status text given on a control line cannot
// contain a blank. An empty line gives no words.
std::vector<std::string> Words(const std::string& Text)
{
    std::istringstream In(Text);
    std::vector<std::string> Out;
    for (std::string W; In >> W;)
        Out.push_back(W);
    return Out;
}

// One control line: a new fault set, or a complaint on stderr.
void ApplyControlLine(ScannerModel& Model, const std::string& Text)
{
    // Starts from a healthy set instead of the current one. That is why a line replaces all
    // earlier faults and an empty line clears them. If parsing fails, the model is not touched and
    // keeps its present faults.
    ScannerFaults F;
    if (ParseFaults(Words(Text), F)) {
        Model.SetFaults(F);
        std::printf("faults: %s\n", Text.empty() ? "none" : Text.c_str());
        // Standard output is buffered in blocks when it is a pipe, and a controlling program would
        // otherwise not see the confirmation in time.
        std::fflush(stdout);
    }
}

// Waits for SIGINT/SIGTERM; with Control, feeds standard input lines to the model.
void Serve(ScannerModel& Model, int Signals, bool Control)
{
    pollfd Fds[2] = {{Signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    std::string Pending;
    for (;;) {
        // Without Control only the first entry is polled, so standard input is neither watched nor
        // read.
        if (poll(Fds, Control ? 2 : 1, -1) < 0 && errno != EINTR)
            return;
        // The signal itself is not read from the descriptor; its arrival is enough to end the
        // loop.
        if (Fds[0].revents != 0)
            return;
        if (!Control || Fds[1].revents == 0)
            continue;
        char Bytes[256];
        const ssize_t N = read(STDIN_FILENO, Bytes, sizeof Bytes);
        if (N <= 0) {
            // A closed input stays readable, so polling it further would make the loop spin. Text
            // after the last LF is not applied.
            Control = false; // end of input: keep serving
            continue;
        }
        // One read may hold several lines or only part of one; Pending carries the rest over to
        // the next read.
        for (ssize_t i = 0; i < N; ++i) {
            if (Bytes[i] != '\n') {
                Pending += Bytes[i];
                continue;
            }
            ApplyControlLine(Model, Pending);
            Pending.clear();
        }
    }
}
} // namespace

// Exits with 2 for a wrong command line, 1 when the device cannot be published and 0 after a
// signal or --help. Words that are not general options are collected in order, values included,
// and checked together by ParseFaults once the loop is done.
int main(int argc, char** argv)
{
    std::string LinkPath;
    bool Control = false;
    std::vector<std::string> FaultArgs;
    for (int i = 1; i < argc; ++i) {
        const std::string Arg = argv[i];
        if (Arg == "--help" || Arg == "-h") {
            PrintHelp();
            return 0;
        }
        if (Arg == "--link") {
            if (i + 1 == argc) {
                std::fprintf(stderr, "talvorn-scanner-sim: --link needs PATH\n");
                return 2;
            }
            LinkPath = argv[++i];
        } else if (Arg == "--control")
            Control = true;
        else
            FaultArgs.push_back(Arg);
    }
    ScannerFaults Faults;
    if (!ParseFaults(FaultArgs, Faults))
        return 2;
    if (LinkPath.empty()) {
        std::fprintf(stderr, "talvorn-scanner-sim: --link PATH is required (see --help)\n");
        return 2;
    }

    // Blocked signals no longer end the process by default, which would leave the link behind. The
    // worker inherits the mask, so neither thread is interrupted, and signalfd turns the signals
    // into something Serve can poll.
    sigset_t Stopping;
    sigemptyset(&Stopping);
    sigaddset(&Stopping, SIGINT);
    sigaddset(&Stopping, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &Stopping, nullptr); // before the model's thread exists
    const int Signals = signalfd(-1, &Stopping, SFD_CLOEXEC);

    ScannerModel Model(Faults);
    // The test of Signals comes first, so that after a signalfd failure Start does not run and
    // errno still tells the cause.
    if (Signals < 0 || !Model.Start(LinkPath)) {
        std::fprintf(stderr, "talvorn-scanner-sim: cannot publish %s: %s\n", LinkPath.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("talvorn-scanner-sim: serving %s (%s)\n", LinkPath.c_str(), Model.SlavePath().c_str());
    // Whoever started the program may wait for this line on a pipe before opening the device, so
    // it must leave the buffer now.
    std::fflush(stdout);
    Serve(Model, Signals, Control);
    // Joins the worker and removes the link before the exit; the destructor's second call then
    // finds nothing left to do.
    Model.Stop();
    close(Signals);
    return 0;
}
