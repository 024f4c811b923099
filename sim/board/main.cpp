// talvorn-board-sim: Talvorn's controller board on a pseudo-terminal.

#include "BoardModel.h"
#include "BoardOptions.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The signal handler may do little more than store to an object of this type; volatile makes the
// main loop read it afresh on each pass.
volatile std::sig_atomic_t StopRequested = 0;
// Upper bound on one wait in the main loop. A signal may be delivered to the board's worker thread
// and leave poll undisturbed, so this also bounds how late a stop request is noticed.
const int LoopPause_ms = 100;

void OnSignal(int)
{
    StopRequested = 1;
}

// Link is required. An empty Control or Stats means that feature is off.
struct ProgramOptions
{
    std::string Link;
    std::string Control;
    std::string Stats;
    BoardSettings Board;
};

void PrintHelp(const char* Program)
{
    std::printf("Usage: %s --link PATH [options]\n\n"
                "Plays Talvorn's controller board on a pseudo-terminal whose slave is published\n"
                "at PATH (a symlink, removed on exit). Runs until SIGINT or SIGTERM.\n\n"
                "  --link PATH            where to publish the serial line (required)\n"
                "  --control PATH         create a FIFO there taking one command per line:\n"
                "                         press, release, click (press, then release after\n"
                "                         --press-polls button polls), greet (send the\n"
                "                         greeting now), hang-up (close the line now, for\n"
                "                         good: see --hang-up-after), or any setting below\n"
                "                         without its dashes, e.g. \"fault late\", \"roll 0.2\",\n"
                "                         \"servo-stuck off\", \"silent\", \"healthy\"\n"
                "  --stats PATH           keep per-request counts there as \"key value\" lines\n"
                "  --help                 this text\n\n"
                "Settings (also control commands):\n",
                Program);
    int Count = 0;
    const BoardOption* Table = BoardOptionTable(&Count);
    // Lists the settings from the shared table, so a new row shows up here without further work.
    for (int i = 0; i < Count; i++) {
        std::string Head = std::string("--") + Table[i].Name + (Table[i].Argument ? std::string(" ") + Table[i].Argument : "");
        std::printf("  %s\n      %s\n", Head.c_str(), Table[i].Help);
    }
    std::printf("\nThe bad-status fault spoils one status byte (--fault-status) of the replies that\n"
                "have it; on US_GetRange it sends range -1. Examples for failing checks:\n"
                "  --battery-power 18500, --roll 0.2, --button held, --servo-stuck,\n"
                "  --track-stuck left, --silent; a board lost during the first acknowledgement\n"
                "  wait: --battery-power 18500 --hang-up-after 2; unattended runs:\n"
                "  --auto-press-after 20\n");
}

// Applies arguments from left to right, so a later setting overrides an earlier one. Returns false
// once a message has been printed. Help ends parsing at once with true, before the check for
// --link, so --help works alone.
bool ParseArguments(int Argc, char** Argv, ProgramOptions* Out, bool* Help)
{
    for (int i = 1; i < Argc; i++) {
        std::string Arg = Argv[i];
        if (Arg == "--help" || Arg == "-h") {
            *Help = true;
            return true;
        }
        if (Arg.compare(0, 2, "--") != 0) {
            std::fprintf(stderr, "unexpected argument '%s' (see --help)\n", Argv[i]);
            return false;
        }
        std::string Name = Arg.substr(2);
        // Null for an unknown name, which then counts as taking no value and is refused by
        // ApplyBoardOption below with its own message.
        const BoardOption* Option = FindBoardOption(Name);
        bool Own = Name == "link" || Name == "control" || Name == "stats";
        bool NeedsValue = Own || (Option && Option->Argument);
        if (NeedsValue && i + 1 >= Argc) {
            std::fprintf(stderr, "%s needs a value (see --help)\n", Argv[i]);
            return false;
        }
        // The next word is taken whatever it looks like, so "--pitch -0.01" works. A switch gets
        // empty text, which means on; in "--servo-stuck off" the "off" is left over and is
        // rejected as an unexpected argument.
        std::string Value = NeedsValue ? Argv[++i] : "";
        std::string Error;
        if (Name == "link")
            Out->Link = Value;
        else if (Name == "control")
            Out->Control = Value;
        else if (Name == "stats")
            Out->Stats = Value;
        else if (!ApplyBoardOption(Out->Board, Name, Value, &Error)) {
            std::fprintf(stderr, "%s (see --help)\n", Error.c_str());
            return false;
        }
    }
    if (Out->Link.empty()) {
        std::fprintf(stderr, "--link PATH is required (see --help)\n");
        return false;
    }
    return true;
}

// Splits a line at its first space and skips further spaces before the value: "roll   0.2" gives
// "roll" and "0.2". An empty line, or one that begins with a space, has no name and does nothing.
void RunCommand(BoardModel& Board, const std::string& Line)
{
    size_t Space = Line.find(' ');
    std::string Name = Line.substr(0, Space);
    size_t ValueStart = Space == std::string::npos ? std::string::npos : Line.find_first_not_of(' ', Space);
    std::string Value = ValueStart == std::string::npos ? "" : Line.substr(ValueStart);
    if (Name.empty())
        return;
    if (Name == "press")
        return Board.Press();
    if (Name == "release")
        return Board.Release();
    if (Name == "click")
        return Board.Click();
    if (Name == "greet")
        return Board.Greet();
    if (Name == "hang-up")
        return Board.HangUp();
    std::string Error;
    bool Applied = false;
    // Configure runs the lambda while holding the board's lock, so the worker cannot see a setting
    // half changed. The message is kept in Error and printed after the lock is released.
    Board.Configure([&](BoardSettings& S) { Applied = ApplyBoardOption(S, Name, Value, &Error); });
    if (!Applied)
        std::fprintf(stderr, "talvorn-board-sim: control: %s\n", Error.c_str());
}

// Owns the command FIFO from Open to destruction. Unless Open is called the descriptor stays -1,
// and the destructor then leaves the path alone.
class ControlChannel
{
public:
    explicit ControlChannel(const std::string& Path) : Path(Path) {}
    ~ControlChannel()
    {
        if (Fd >= 0) {
            close(Fd);
            unlink(Path.c_str());
        }
    }
    bool Open()
    {
        // mkfifo fails if the name exists, so a FIFO left by an earlier run has to go first.
        unlink(Path.c_str());
        if (mkfifo(Path.c_str(), 0600) != 0)
            return false;
        // Read-write, so the FIFO never reports end-of-file between writers.
        Fd = open(Path.c_str(), O_RDWR | O_NONBLOCK);
        return Fd >= 0;
    }
    int Descriptor() const { return Fd; }
    void Drain(BoardModel& Board)
    {
        char Chunk[512];
        ssize_t Got;
        // The descriptor is non-blocking: read returns -1 once the FIFO is empty, which ends the
        // loop instead of stalling the program.
        while ((Got = read(Fd, Chunk, sizeof(Chunk))) > 0)
            Pending.append(Chunk, static_cast<size_t>(Got));
        size_t End;
        // Runs complete lines only and keeps the remainder for the next call. If "fault la"
        // arrives first and "te\n" later, nothing runs until the second read completes "fault
        // late".
        while ((End = Pending.find('\n')) != std::string::npos) {
            std::string Line = Pending.substr(0, End);
            Pending.erase(0, End + 1);
            if (!Line.empty() && Line.back() == '\r')
                Line.pop_back();
            RunCommand(Board, Line);
        }
    }

private:
    std::string Path;
    std::string Pending;
    int Fd = -1;
};

void WriteStats(const std::string& Path, const std::string& Text)
{
    // Written beside the target and then renamed over it, so a reader polling Path finds either
    // the old counts or the new ones, never half a file.
    std::string Temporary = Path + ".tmp";
    FILE* File = std::fopen(Temporary.c_str(), "w");
    if (!File)
        return;
    bool Written = std::fputs(Text.c_str(), File) >= 0;
    // fclose stands first so that it runs even after a failed write. It also flushes the buffer,
    // so a full disk may show up only here.
    Written = std::fclose(File) == 0 && Written;
    if (Written)
        std::rename(Temporary.c_str(), Path.c_str());
    else
        std::remove(Temporary.c_str());
}

} // namespace

// Exit status is 2 for bad arguments, 1 when the FIFO or the board cannot be set up, and 0 after
// help or a normal stop.
int main(int Argc, char** Argv)
{
    ProgramOptions Options;
    bool Help = false;
    if (!ParseArguments(Argc, Argv, &Options, &Help))
        return 2;
    if (Help) {
        PrintHelp(Argv[0]);
        return 0;
    }

    // Installed before anything is created, so an early SIGINT only sets the flag and the normal
    // exit path still removes the FIFO and the link.
    struct sigaction Action = {};
    Action.sa_handler = OnSignal;
    sigaction(SIGINT, &Action, nullptr);
    sigaction(SIGTERM, &Action, nullptr);

    ControlChannel Control(Options.Control);
    if (!Options.Control.empty() && !Control.Open()) {
        std::fprintf(stderr, "talvorn-board-sim: cannot create control FIFO %s: %s\n", Options.Control.c_str(), std::strerror(errno));
        return 1;
    }
    BoardModel Board(Options.Board);
    std::string Error;
    if (!Board.Start(Options.Link, &Error)) {
        std::fprintf(stderr, "talvorn-board-sim: %s\n", Error.c_str());
        return 1;
    }
    std::fprintf(stderr, "talvorn-board-sim: board on %s -> %s\n", Options.Link.c_str(), Board.SlavePath().c_str());

    std::string LastStats;
    while (!StopRequested) {
        pollfd Wait = {Control.Descriptor(), POLLIN, 0};
        // Without a control channel the descriptor count is 0 and poll is a plain timed sleep. Its
        // result can be ignored because Drain copes with an empty FIFO.
        poll(&Wait, Control.Descriptor() >= 0 ? 1 : 0, LoopPause_ms);
        if (Control.Descriptor() >= 0)
            Control.Drain(Board);
        if (!Options.Stats.empty()) {
            std::string Now = Board.StatsText();
            // Rewrites the file only when the text has changed, so an idle board causes no disk
            // writes.
            if (Now != LastStats)
                WriteStats(Options.Stats, LastStats = Now);
        }
    }
    Board.Stop();
    // Written without comparing, so requests counted after the loop's last look are included.
    if (!Options.Stats.empty())
        WriteStats(Options.Stats, Board.StatsText());
    return 0;
}
