// talvorn-sim-run: the last stage of talvorn-sim-robot, which execs it once the
// models run. It runs the program as its child, passes it the signals sent to the
// launcher, presses the robot button on keys typed in the terminal, ends the
// models' process groups when the program is done, and leaves with the
// program's own status: its exit code, or the signal that ended it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char Program[] = "talvorn-sim-run";
const int MaxModels = 8;
const int ExitHarnessFailed = 125;
const int ExitCannotRun = 126;
const int ExitNotFound = 127;
const int ModelStop_ms = 5000;
const int ModelPoll_ms = 20;
const char ButtonClick[] = "click\n";
// main blocks these and reads them from the signalfd; Start gives them their default action back
// in the child.
const int Forwarded[] = {SIGINT, SIGTERM, SIGHUP};

const char Usage[] =
    "Usage: talvorn-sim-run [--model PGID]... [--keys FIFO] [--epilogue TEXT] -- COMMAND [ARGS...]\n"
    "\n"
    "Runs COMMAND as its child and waits for it. SIGINT, SIGTERM and SIGHUP sent to\n"
    "this process go to COMMAND (not those a terminal sends its whole foreground\n"
    "group: COMMAND has them already). When COMMAND is done, every process group\n"
    "given with --model gets SIGTERM, then SIGKILL if it is still there after 5 s.\n"
    "With --keys and a terminal on standard input, every key typed writes \"click\"\n"
    "to FIFO (the board model's control channel). --epilogue is printed on standard\n"
    "error at the end. The exit status is COMMAND's; when a signal ended COMMAND,\n"
    "this process ends by the same signal (125: no run, 126/127: COMMAND cannot be\n"
    "run or was not found).\n";

struct Options
{
    // Only the first ModelCount entries are set; the others are indeterminate.
    pid_t Models[MaxModels];
    int ModelCount = 0;
    const char* Keys = nullptr;
    const char* Epilogue = nullptr;
    char** Command = nullptr;
};

// Stores the number only on success. 0 and 1 are refused because the value is negated for kill():
// there 0 would mean this process's own group and -1 every process it may signal.
bool ParsePid(const char* Text, pid_t* Pid)
{
    char* End = nullptr;
    errno = 0;
    const long Value = strtol(Text, &End, 10);
    if (errno != 0 || End == Text || *End != '\0' || Value <= 1 || Value > 0x3fffffff)
        return false;
    *Pid = static_cast<pid_t>(Value);
    return true;
}

// Returns -1 when the command line is good, otherwise the exit status.
int Parse(int Argc, char** Argv, Options* Out)
{
    for (int i = 1; i < Argc; i++) {
        const char* Option = Argv[i];
        if (strcmp(Option, "--help") == 0) {
            fputs(Usage, stdout);
            return 0;
        }
        if (strcmp(Option, "--") == 0) {
            if (i + 1 == Argc)
                break;
            Out->Command = Argv + i + 1;
            return -1;
        }
        // The value is taken whatever it looks like: in "--keys --" the "--" names the FIFO and
        // does not end the options.
        const char* Value = i + 1 < Argc ? Argv[++i] : nullptr;
        bool Good = Value != nullptr;
        // ModelCount is tested before the slot is touched, so a ninth --model is refused without
        // writing past Models.
        if (Good && strcmp(Option, "--model") == 0)
            Good = Out->ModelCount < MaxModels && ParsePid(Value, &Out->Models[Out->ModelCount++]);
        else if (Good && strcmp(Option, "--keys") == 0)
            Out->Keys = Value;
        else if (Good && strcmp(Option, "--epilogue") == 0)
            Out->Epilogue = Value;
        else
            Good = false;
        if (!Good) {
            fprintf(stderr, "%s: bad argument '%s' (see --help)\n", Program, Option);
            return ExitHarnessFailed;
        }
    }
    fprintf(stderr, "%s: no command (see --help)\n", Program);
    return ExitHarnessFailed;
}

long Now_ms()
{
    timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0)
        return -1;
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// The terminal in key-at-a-time mode without echo while the keys press the button.
class Keyboard
{
public:
    bool Open(const char* Fifo)
    {
        if (Fifo == nullptr || !isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &Saved) != 0)
            return false;
        // With O_NONBLOCK the open fails at once when nothing reads the FIFO, where a plain open
        // would hang before the command starts. Later it makes a full FIFO refuse a click, so that
        // WaitFor does not stall.
        Control = open(Fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (Control < 0)
            return false;
        termios Keys = Saved;
        Keys.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
        Keys.c_cc[VMIN] = 1;
        Keys.c_cc[VTIME] = 0;
        Raw = tcsetattr(STDIN_FILENO, TCSANOW, &Keys) == 0;
        return true;
    }
    // -1 makes WaitFor leave standard input out of its poll, both when Open failed and after
    // Restore.
    int Descriptor() const { return Control >= 0 ? STDIN_FILENO : -1; }
    // Returns false once the terminal is gone.
    bool Press()
    {
        char Typed[64];
        const ssize_t Got = read(STDIN_FILENO, Typed, sizeof Typed);
        if (Got <= 0)
            return Got < 0 && errno == EINTR;
        for (ssize_t i = 0; i < Got; i++)
            if (write(Control, ButtonClick, sizeof ButtonClick - 1) < 0)
                break;
        return true;
    }
    // WaitFor calls this when the terminal goes and main calls it again at the end; clearing Raw
    // and Control makes the second call do nothing.
    void Restore()
    {
        if (Raw)
            tcsetattr(STDIN_FILENO, TCSANOW, &Saved);
        Raw = false;
        if (Control >= 0)
            close(Control);
        Control = -1;
    }

private:
    termios Saved = {};
    int Control = -1;
    bool Raw = false;
};

sigset_t HandledSignals()
{
    sigset_t Set;
    sigemptyset(&Set);
    sigaddset(&Set, SIGCHLD);
    for (int Signal : Forwarded)
        sigaddset(&Set, Signal);
    return Set;
}

pid_t Start(char** Command, const sigset_t& Previous)
{
    const pid_t Pid = fork();
    if (Pid != 0)
        return Pid;
    // The launcher passes these on, so the command acts on them even where the
    // shell that started the launcher had them ignored.
    for (int Signal : Forwarded)
        signal(Signal, SIG_DFL);
    // The mask survives exec, so without this the command would start with SIGCHLD and the
    // forwarded signals blocked. It follows the reset to SIG_DFL so that a signal held back since
    // the fork meets the default action.
    sigprocmask(SIG_SETMASK, &Previous, nullptr);
    execvp(Command[0], Command);
    const int Status = errno == ENOENT ? ExitNotFound : ExitCannotRun;
    fprintf(stderr, "%s: cannot run %s: %s\n", Program, Command[0], strerror(errno));
    // _exit keeps the child from flushing stdio buffers and running exit handlers it inherited
    // from the parent.
    _exit(Status);
}

// SI_KERNEL marks a signal the kernel raised, as for Ctrl-C; passing that on would deliver it to
// the command twice. SIGCHLD is not in Forwarded and gives false.
bool Forwardable(const signalfd_siginfo& Info)
{
    for (int Signal : Forwarded)
        if (static_cast<int>(Info.ssi_signo) == Signal)
            return Info.ssi_code != SI_KERNEL;
    return false;
}

// Waits for the command, passing on signals and keys; returns its wait status.
int WaitFor(pid_t Child, int Signals, Keyboard& Keys)
{
    for (;;) {
        int Status = 0;
        // Asked on every pass, since one SIGCHLD can stand for several children, models included.
        // If the command ends between this call and the poll, SIGCHLD is pending on the signalfd
        // and poll returns at once.
        const pid_t Done = waitpid(Child, &Status, WNOHANG);
        if (Done == Child)
            return Status;
        pollfd Wait[2] = {{Signals, POLLIN, 0}, {Keys.Descriptor(), POLLIN, 0}};
        if (poll(Wait, Keys.Descriptor() >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
            return -1;
        if (Wait[1].revents != 0 && !Keys.Press())
            Keys.Restore();
        // One signal is read per pass; further ones keep the signalfd readable, so the next poll
        // returns for them.
        signalfd_siginfo Info;
        if ((Wait[0].revents & POLLIN) && read(Signals, &Info, sizeof Info) == sizeof Info && Forwardable(Info))
            kill(Child, static_cast<int>(Info.ssi_signo));
    }
}

// Models are this process's children (it is the launcher, exec'd): reaped here.
bool GroupGone(pid_t Group)
{
    // A zombie still counts as a member of its group, so without this reaping kill(-Group, 0)
    // would go on succeeding.
    while (waitpid(-Group, nullptr, WNOHANG) > 0) {
    }
    return kill(-Group, 0) != 0 && errno == ESRCH;
}

void EndModels(const Options& Run)
{
    for (int i = 0; i < Run.ModelCount; i++)
        kill(-Run.Models[i], SIGTERM);
    // Without a clock there is no grace period: straight to SIGKILL.
    const long Start = Now_ms();
    // One deadline serves all models: eight stuck ones take about 5 s together, not 40 s. If Start
    // is -1 the deadline is -1 too, and the wait loop below never runs.
    const long Deadline = Start < 0 ? Start : Start + ModelStop_ms;
    for (int i = 0; i < Run.ModelCount; i++) {
        while (!GroupGone(Run.Models[i]) && Now_ms() >= 0 && Now_ms() < Deadline) {
            const timespec Pause = {0, ModelPoll_ms * 1000000L};
            nanosleep(&Pause, nullptr);
        }
        if (!GroupGone(Run.Models[i])) {
            kill(-Run.Models[i], SIGKILL);
            // Blocks until this process has no child left in the group.
            while (waitpid(-Run.Models[i], nullptr, 0) > 0) {
            }
        }
    }
}

[[noreturn]] void LeaveAs(int Status)
{
    // -1 is no wait status here: it stands for a failed fork or poll.
    if (Status == -1)
        _exit(ExitHarnessFailed);
    if (WIFEXITED(Status))
        _exit(WEXITSTATUS(Status));
    const int Signal = WTERMSIG(Status);
    const rlimit NoCore = {0, 0};
    // Ending by SIGSEGV, for example, would otherwise make this process dump a core of its own.
    setrlimit(RLIMIT_CORE, &NoCore);
    signal(Signal, SIG_DFL);
    sigset_t Only;
    sigemptyset(&Only);
    sigaddset(&Only, Signal);
    // main left the forwarded signals blocked, and raise() would only make a blocked one pending.
    // Should raise() return all the same, SIGTERM (15) gives exit status 143.
    sigprocmask(SIG_UNBLOCK, &Only, nullptr);
    raise(Signal);
    _exit(128 + Signal);
}

} // namespace

int main(int Argc, char** Argv)
{
    Options Run;
    const int Early = Parse(Argc, Argv, &Run);
    if (Early >= 0)
        return Early;

    const sigset_t Handled = HandledSignals();
    sigset_t Previous;
    // Blocked before the signalfd exists and before the fork, so an early signal waits to be read
    // and does not end the launcher with its models still running.
    sigprocmask(SIG_BLOCK, &Handled, &Previous);
    const int Signals = signalfd(-1, &Handled, SFD_CLOEXEC);
    if (Signals < 0) {
        perror("talvorn-sim-run: signalfd");
        EndModels(Run);
        return ExitHarnessFailed;
    }
    Keyboard Keys;
    Keys.Open(Run.Keys);
    const pid_t Child = Start(Run.Command, Previous);
    const int Status = Child > 0 ? WaitFor(Child, Signals, Keys) : -1;
    if (Child < 0)
        perror("talvorn-sim-run: fork");
    // The terminal is put back here because LeaveAs does not return and Keyboard has no destructor
    // that would do it.
    Keys.Restore();
    EndModels(Run);
    if (Run.Epilogue != nullptr)
        fprintf(stderr, "%s\n", Run.Epilogue);
    LeaveAs(Status);
}
