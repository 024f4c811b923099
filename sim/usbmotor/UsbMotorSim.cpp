// talvorn-usb-motor-sim: runs a command against the simulated motor device.
#include "UsbMotorModel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Parses the options, opens the logs, builds the simulated device, then forks and execs the
// command and returns its exit status as its own. The order matters: SIGINT and SIGTERM are
// blocked before the testbed is built and unblocked only once the child's pid is known, and the
// environment is set in this process so that the child inherits it across the fork. Requests reach
// the logs through listeners on the model, which therefore has to be destroyed before the log
// descriptors are closed.
const char PreloadLibrary[] = "libumockdev-preload.so.0";
const char AsanLinkOrderOff[] = "verify_asan_link_order=0";
const int ExitHarnessFailed = 125;
const int ExitCannotRun = 126;
const int ExitNotFound = 127;
const int ExitSignalBase = 128;
const double MaxReplyDelay_ms = 3600000;
const double MaxAnswers = 1000000;

const char Usage[] =
    "Usage: talvorn-usb-motor-sim [OPTIONS] -- COMMAND [ARGS...]\n"
    "\n"
    "Runs COMMAND against a simulated Kinect motor device (USB 045e:02b0) under\n"
    "umockdev: COMMAND starts with LD_PRELOAD=libumockdev-preload.so.0 and the\n"
    "testbed's UMOCKDEV_DIR, and its libusb sees the motor device (bus 1, address\n"
    "10) next to a root hub. stdin, stdout, stderr and the terminal pass through\n"
    "untouched; SIGINT and SIGTERM are forwarded to COMMAND. The exit status is\n"
    "COMMAND's (128 + N when signal N ended it, 125 when the testbed could not be\n"
    "built, 126/127 when COMMAND cannot be run or is not found).\n"
    "\n"
    "The device answers read-state (0xC0/0x32, 10 bytes: byte 8 tilt in half\n"
    "degrees, byte 9 status 0 done, 1 failed, 4 moving), set-tilt (0x40/0x31) and\n"
    "set-LED (0x40/0x06), each exactly (wIndex 0, read-state wValue 0 and\n"
    "wLength 10, the others wLength 0); any other request stalls. The tilt moves\n"
    "towards its target at the tilt speed.\n"
    "\n"
    "Records:\n"
    "  --led-log FILE           append each LED option received, one decimal per line\n"
    "  --tilt-log FILE          append each set-tilt wire value, one per line, as 0xHHHH\n"
    "\n"
    "Device:\n"
    "  --tilt-speed DEG_PER_S   tilt speed (default 20)\n"
    "  --initial-tilt HALFDEG   tilt the device starts at, in half degrees (default 0)\n"
    "\n"
    "Faults:\n"
    "  --no-device              no motor device on the bus\n"
    "  --two-devices            a second motor device (bus 1, address 11)\n"
    "  --fail-open              the motor device's node cannot be opened\n"
    "  --unreadable-descriptor  an extra motor device whose descriptors are truncated\n"
    "  --short-reply            read-state answers 8 bytes instead of 10\n"
    "  --stall-read-state       read-state stalls (libusb reports a pipe error)\n"
    "  --stall-set-tilt         set-tilt stalls\n"
    "  --fail-led               set-LED stalls\n"
    "  --endless-move           the status reads 4 (moving) for ever after a set-tilt\n"
    "  --move-fails             a move ends with status 1 instead of 0\n"
    "  --reply-delay MS         every request is answered MS milliseconds late\n"
    "  --stop-answering-after N the device answers N requests, then none (a\n"
    "                           device that hangs: the host must give up itself)\n"
    "\n"
    "  --help                   this text\n";

struct Switch {
    const char* Name;
    bool usbmotor::Faults::*Flag;
};

// Parse consults this table before its own options. Only boolean faults fit here; the two numeric
// ones, reply delay and answer count, are read in Parse. Usage is separate text, so a new switch
// needs a line there too.
const Switch FaultSwitches[] = {
    {"--no-device", &usbmotor::Faults::NoDevice},
    {"--two-devices", &usbmotor::Faults::TwoDevices},
    {"--fail-open", &usbmotor::Faults::FailOpen},
    {"--unreadable-descriptor", &usbmotor::Faults::UnreadableDescriptor},
    {"--short-reply", &usbmotor::Faults::ShortReply},
    {"--stall-read-state", &usbmotor::Faults::StallReadState},
    {"--stall-set-tilt", &usbmotor::Faults::StallSetTilt},
    {"--fail-led", &usbmotor::Faults::FailLed},
    {"--endless-move", &usbmotor::Faults::EndlessMove},
    {"--move-fails", &usbmotor::Faults::MoveFails},
};

// The pointers borrow from main's argv and own nothing.
struct Arguments {
    usbmotor::Options Settings;
    const char* LedLog = nullptr;
    const char* TiltLog = nullptr;
    char** Command = nullptr;
};

// Written by RunCommand and read in the signal handler, hence the type. It is 0 whenever there is
// no child to signal.
volatile sig_atomic_t ChildPid = 0;

void Forward(int Signal)
{
    // The test matters because kill with pid 0 would signal the whole process group, this process
    // included.
    if (ChildPid > 0)
        kill(ChildPid, Signal);
}

bool SetFault(const char* Arg, usbmotor::Faults* Fault)
{
    for (const Switch& S : FaultSwitches)
        if (std::strcmp(Arg, S.Name) == 0) {
            Fault->*S.Flag = true;
            return true;
        }
    return false;
}

bool ParseNumber(const char* Text, double* Value)
{
    char* End = nullptr;
    // strtod sets errno on overflow but never clears it, so a stale value would reject a good
    // number.
    errno = 0;
    *Value = std::strtod(Text, &End);
    // Rejects text with no number (End == Text), trailing characters such as "20x", and
    // out-of-range values such as "1e999".
    return errno == 0 && End != Text && *End == '\0';
}

// Returns -1 to go on, else the exit status to end with.
int Parse(int Argc, char** Argv, Arguments* Args)
{
    int i = 1;
    for (; i < Argc && std::strcmp(Argv[i], "--") != 0; i++) {
        const char* Arg = Argv[i];
        const bool HasValue = i + 1 < Argc;
        double Number = 0;
        if (std::strcmp(Arg, "--help") == 0) {
            std::fputs(Usage, stdout);
            return 0;
        }
        // Fault switches take no value, so the loop simply moves to the next argument.
        if (SetFault(Arg, &Args->Settings.Fault))
            continue;
        // Each branch checks its value before advancing i. A missing or rejected value therefore
        // falls through to the final else, and the message names the option itself. Range checks
        // come before the casts to int, which drop fractions: "--reply-delay 1.9" gives 1.
        // Requiring at least 0 for --stop-answering-after keeps -1 free to mean "answers every
        // request", while 0 means none is answered.
        if (std::strcmp(Arg, "--led-log") == 0 && HasValue)
            Args->LedLog = Argv[++i];
        else if (std::strcmp(Arg, "--tilt-log") == 0 && HasValue)
            Args->TiltLog = Argv[++i];
        else if (std::strcmp(Arg, "--tilt-speed") == 0 && HasValue && ParseNumber(Argv[i + 1], &Number) && Number > 0)
            Args->Settings.TiltSpeed_deg_s = Number, i++;
        else if (std::strcmp(Arg, "--initial-tilt") == 0 && HasValue && ParseNumber(Argv[i + 1], &Number))
            Args->Settings.InitialTilt_halfdeg = static_cast<int>(Number), i++;
        else if (std::strcmp(Arg, "--reply-delay") == 0 && HasValue && ParseNumber(Argv[i + 1], &Number) &&
                 Number >= 0 && Number <= MaxReplyDelay_ms)
            Args->Settings.Fault.ReplyDelay_ms = static_cast<int>(Number), i++;
        else if (std::strcmp(Arg, "--stop-answering-after") == 0 && HasValue && ParseNumber(Argv[i + 1], &Number) &&
                 Number >= 0 && Number <= MaxAnswers)
            Args->Settings.Fault.AnswersBeforeSilence = static_cast<int>(Number), i++;
        else {
            std::fprintf(stderr, "talvorn-usb-motor-sim: bad option '%s' (see --help)\n", Arg);
            return ExitHarnessFailed;
        }
    }
    // Covers both a missing "--", where i equals Argc, and a "--" with nothing after it.
    if (i + 1 >= Argc) {
        std::fputs("talvorn-usb-motor-sim: no command given (see --help)\n", stderr);
        return ExitHarnessFailed;
    }
    // argv ends with a null pointer, so this tail is already the terminated array that execvp
    // needs.
    Args->Command = Argv + i + 1;
    return -1;
}

// Returns -1 both when no log was asked for and when opening failed; main tells them apart by the
// path.
int OpenLog(const char* Path)
{
    if (Path == nullptr)
        return -1;
    // O_CLOEXEC keeps the descriptor out of the command, and O_APPEND adds to an existing log
    // instead of overwriting it.
    const int Fd = open(Path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (Fd < 0)
        std::fprintf(stderr, "talvorn-usb-motor-sim: cannot open %s: %s\n", Path, std::strerror(errno));
    return Fd;
}

usbmotor::RequestListener LogTo(int Fd, const char* Format)
{
    if (Fd < 0)
        return nullptr;
    // Captures the descriptor and the format pointer by value, so the format must outlive the
    // listener, as main's string literals do.
    return [Fd, Format](uint16_t Value) {
        // The longest lines are "65535" and "0xFFFF" plus a newline, which fit with room to spare.
        char Text[16];
        const int Size = std::snprintf(Text, sizeof Text, Format, static_cast<unsigned>(Value));
        if (write(Fd, Text, static_cast<size_t>(Size)) != Size)
            std::fputs("talvorn-usb-motor-sim: log write failed\n", stderr);
    };
}

// LD_PRELOAD is read when a program starts, so setting it here affects the command and not this
// running process.
void PrepareEnvironment(const usbmotor::MotorModel& Model)
{
    setenv("UMOCKDEV_DIR", Model.RootDir().c_str(), 1);
    std::string Preload = PreloadLibrary;
    // An existing preload is kept after umockdev's: "libfoo.so" becomes
    // "libumockdev-preload.so.0:libfoo.so".
    if (const char* Existing = getenv("LD_PRELOAD"))
        if (*Existing != '\0')
            Preload += std::string(":") + Existing;
    setenv("LD_PRELOAD", Preload.c_str(), 1);
    // A sanitized COMMAND would refuse a preload loaded ahead of its runtime.
    std::string Asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    // A setting the caller already made for this option wins; otherwise it is appended, so
    // "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0".
    if (Asan.find("verify_asan_link_order") == std::string::npos)
        setenv("ASAN_OPTIONS", (Asan.empty() ? Asan : Asan + ":").append(AsanLinkOrderOff).c_str(), 1);
}

// SIGINT and SIGTERM wait until the command runs and then go to it, so that
// none is lost while the testbed is built.
void HoldSignals(sigset_t* Previous)
{
    // Zeroed flags leave out SA_RESTART, so a forwarded signal interrupts waitpid in RunCommand,
    // which retries on EINTR.
    struct sigaction Action = {};
    Action.sa_handler = Forward;
    sigemptyset(&Action.sa_mask);
    sigaction(SIGINT, &Action, nullptr);
    sigaction(SIGTERM, &Action, nullptr);
    sigset_t Forwarded;
    sigemptyset(&Forwarded);
    sigaddset(&Forwarded, SIGINT);
    sigaddset(&Forwarded, SIGTERM);
    // Threads started while this mask holds inherit it. Previous receives the mask that RunCommand
    // later restores in both parent and child.
    sigprocmask(SIG_BLOCK, &Forwarded, Previous);
}

int RunCommand(char** Command, const sigset_t& Previous)
{
    const pid_t Pid = fork();
    if (Pid < 0) {
        std::perror("talvorn-usb-motor-sim: fork");
        return ExitHarnessFailed;
    }
    if (Pid == 0) {
        // Defaults come back before the mask is lifted. Otherwise a signal pending in the child
        // would run Forward, which does nothing there because the child's ChildPid is still 0.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        sigprocmask(SIG_SETMASK, &Previous, nullptr);
        execvp(Command[0], Command);
        const int Status = errno == ENOENT ? ExitNotFound : ExitCannotRun;
        std::fprintf(stderr, "talvorn-usb-motor-sim: cannot run %s: %s\n", Command[0], std::strerror(errno));
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // parent.
        _exit(Status);
    }
    // Must precede the unblocking below: a signal held since HoldSignals is delivered at that
    // moment and needs the pid to reach the command.
    ChildPid = Pid;
    sigprocmask(SIG_SETMASK, &Previous, nullptr);
    int Status = 0;
    while (waitpid(Pid, &Status, 0) < 0)
        if (errno != EINTR)
            return ExitHarnessFailed;
    // The pid has been reaped and may be reused, so Forward must no longer send to it.
    ChildPid = 0;
    // A command ended by SIGTERM (15) gives 143.
    if (WIFSIGNALED(Status))
        return ExitSignalBase + WTERMSIG(Status);
    return WEXITSTATUS(Status);
}

} // namespace

int main(int Argc, char** Argv)
{
    Arguments Args;
    const int Early = Parse(Argc, Argv, &Args);
    // 0 after --help and 125 after a bad command line both end here; only -1 goes on.
    if (Early >= 0)
        return Early;

    const int LedFd = OpenLog(Args.LedLog);
    const int TiltFd = OpenLog(Args.TiltLog);
    if ((Args.LedLog && LedFd < 0) || (Args.TiltLog && TiltFd < 0))
        return ExitHarnessFailed;

    sigset_t Previous;
    HoldSignals(&Previous);
    // Stays at 125 when the testbed is not ready.
    int Result = ExitHarnessFailed;
    {
        // The inner block destroys the model, and with it the listeners that write to the logs,
        // before the descriptors are closed.
        usbmotor::MotorModel Model(Args.Settings);
        if (!Model.Ready()) {
            std::fprintf(stderr, "talvorn-usb-motor-sim: %s\n", Model.Error().c_str());
        } else {
            // Both listeners are in place before the command starts, so its first request is
            // logged too.
            Model.SetLedListener(LogTo(LedFd, "%u\n"));
            Model.SetTiltListener(LogTo(TiltFd, "0x%04X\n"));
            PrepareEnvironment(Model);
            Result = RunCommand(Args.Command, Previous);
        }
    }
    if (LedFd >= 0)
        close(LedFd);
    if (TiltFd >= 0)
        close(TiltFd);
    return Result;
}
