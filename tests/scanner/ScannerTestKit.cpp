/*
 * Plays the far end of a serial line on a pseudo-terminal, and adds helpers that look at waiting
 * bytes and open descriptors. The constructor prepares the line and starts a worker thread, which
 * gathers bytes up to an LF, records the line, takes at most one queued answer and writes it. One
 * mutex guards the recorded lines and the queued answers, shared with the test's thread. An answer
 * has to be queued before its line arrives, because a line that finds the queue empty gets no
 * reply.
 */
#include "ScannerTestKit.h"

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace
{
// The test rig itself cannot go on: stop loudly.
void Require(bool Ok, const char* What)
{
    if (Ok)
        return;
    std::perror(What);
    std::abort();
}

void Cook(termios& T)
{
    T.c_iflag |= ICRNL | IXON | ISTRIP | INLCR;
    T.c_oflag |= OPOST | ONLCR;
    T.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    T.c_cflag = (T.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB;
    T.c_cc[VMIN] = 1;
    T.c_cc[VTIME] = 5;
    cfsetispeed(&T, B9600);
    cfsetospeed(&T, B9600);
}
} // namespace

ScriptedPeer::ScriptedPeer(PeerLine Line)
{
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    Require(Master >= 0 && grantpt(Master) == 0 && unlockpt(Master) == 0, "pty");
    char Name[PATH_MAX];
    Require(ptsname_r(Master, Name, sizeof Name) == 0, "ptsname");
    Slave = Name;
    // With the slave end held open here, the master sees no hang-up while the host has the line
    // closed, and LineSettings has a descriptor to ask.
    Keeper = open(Name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios Raw;
    Require(Keeper >= 0 && tcgetattr(Keeper, &Raw) == 0, "slave");
    if (Line == PeerLine::Raw)
        cfmakeraw(&Raw);
    else
        Cook(Raw);
    Require(tcsetattr(Keeper, TCSANOW, &Raw) == 0, "line settings");
    Require(pipe2(StopPipe, O_CLOEXEC) == 0, "pipe");
    // Started last: Run polls the master and the stop pipe at once.
    Worker = std::thread(&ScriptedPeer::Run, this);
}

ScriptedPeer::~ScriptedPeer()
{
    const char Wake = 1;
    (void)!write(StopPipe[1], &Wake, 1);
    // The byte in the stop pipe ends the worker's poll in Run or between trickled bytes. The
    // descriptors are closed only after the join, when the worker no longer uses them.
    Worker.join();
    for (int Fd : {Master, Keeper, StopPipe[0], StopPipe[1]})
        close(Fd);
}

void ScriptedPeer::Answer(const std::string& Reply)
{
    AnswerThenTrickle(Reply, "", 0);
}

void ScriptedPeer::AnswerThenTrickle(const std::string& Reply, const std::string& Trickled, int Gap_ms)
{
    std::lock_guard<std::mutex> Guard(Lock);
    Answers.push_back(Answering{Reply, Trickled, Gap_ms});
}

termios ScriptedPeer::LineSettings() const
{
    termios Settings;
    Require(tcgetattr(Keeper, &Settings) == 0, "line settings");
    return Settings;
}

bool ScriptedPeer::TrickleOut(const std::string& Bytes, int Gap_ms)
{
    for (char Byte : Bytes) {
        pollfd Stop = {StopPipe[0], POLLIN, 0};
        // The poll is also the gap: its time-out gives 0 and lets the next byte go, while a stop
        // byte ends the trickle early.
        if (poll(&Stop, 1, Gap_ms) != 0)
            return false;
        Send(std::string(1, Byte));
    }
    return true;
}

void ScriptedPeer::Send(const std::string& Bytes)
{
    Require(write(Master, Bytes.data(), Bytes.size()) == static_cast<ssize_t>(Bytes.size()), "send");
}

void ScriptedPeer::AnswerOpen()
{
    Answer("SCIP2.0\n0Ee\n\n");
    Answer("BM\n00P\n\n");
}

std::vector<std::string> ScriptedPeer::Received()
{
    std::lock_guard<std::mutex> Guard(Lock);
    return Lines;
}

bool ScriptedPeer::WaitForReceived(size_t Count, int TimeOut_ms)
{
    std::unique_lock<std::mutex> Guard(Lock);
    return Changed.wait_for(Guard, std::chrono::milliseconds(TimeOut_ms), [&] { return Lines.size() >= Count; });
}

void ScriptedPeer::Run()
{
    pollfd Fds[2] = {{Master, POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
    std::string Pending;
    for (;;) {
        if (poll(Fds, 2, -1) < 0 || Fds[1].revents != 0)
            return;
        char Byte;
        if (read(Master, &Byte, 1) != 1)
            continue;
        Pending += Byte;
        if (Byte != '\n')
            continue;
        Answering Next{"", "", 0};
        {
            // Held only for the exchange, so a test can queue answers or read the lines during a
            // long trickle.
            std::lock_guard<std::mutex> Guard(Lock);
            Lines.push_back(Pending);
            if (!Answers.empty()) {
                Next = Answers.front();
                Answers.pop_front();
            }
        }
        Changed.notify_all();
        Pending.clear();
        if (!Next.Reply.empty())
            Send(Next.Reply);
        if (!TrickleOut(Next.Trickled, Next.Gap_ms))
            return;
    }
}

bool WaitUntilReadable(int Fd, int Count, int TimeOut_ms)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOut_ms);
    for (;;) {
        int Waiting = 0;
        // Checked before the deadline, so a time-out of 0 still succeeds when the bytes are
        // already there.
        if (ioctl(Fd, FIONREAD, &Waiting) == 0 && Waiting >= Count)
            return true;
        if (std::chrono::steady_clock::now() >= Deadline)
            return false;
        usleep(1000);
    }
}

int DescriptorsOn(const std::string& Path)
{
    char Wanted[PATH_MAX];
    // The links under /proc/self/fd name the resolved file, so a symbolic link has to be resolved
    // before comparing.
    if (realpath(Path.c_str(), Wanted) == nullptr)
        return 0;
    int Count = 0;
    DIR* Dir = opendir("/proc/self/fd");
    while (dirent* Entry = readdir(Dir)) {
        const std::string Link = std::string("/proc/self/fd/") + Entry->d_name;
        char Target[PATH_MAX];
        const ssize_t N = readlink(Link.c_str(), Target, sizeof Target - 1);
        if (N > 0 && std::string(Target, N) == Wanted)
            ++Count;
    }
    closedir(Dir);
    return Count;
}
