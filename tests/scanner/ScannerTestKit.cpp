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
} // namespace

ScriptedPeer::ScriptedPeer()
{
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    Require(Master >= 0 && grantpt(Master) == 0 && unlockpt(Master) == 0, "pty");
    char Name[PATH_MAX];
    Require(ptsname_r(Master, Name, sizeof Name) == 0, "ptsname");
    Slave = Name;
    Keeper = open(Name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios Raw;
    Require(Keeper >= 0 && tcgetattr(Keeper, &Raw) == 0, "slave");
    cfmakeraw(&Raw);
    Require(tcsetattr(Keeper, TCSANOW, &Raw) == 0, "raw");
    Require(pipe2(StopPipe, O_CLOEXEC) == 0, "pipe");
    Worker = std::thread(&ScriptedPeer::Run, this);
}

ScriptedPeer::~ScriptedPeer()
{
    const char Wake = 1;
    (void)!write(StopPipe[1], &Wake, 1);
    Worker.join();
    for (int Fd : {Master, Keeper, StopPipe[0], StopPipe[1]})
        close(Fd);
}

void ScriptedPeer::Answer(const std::string& Reply)
{
    std::lock_guard<std::mutex> Guard(Lock);
    Answers.push_back(Reply);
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
        std::string Reply;
        {
            std::lock_guard<std::mutex> Guard(Lock);
            Lines.push_back(Pending);
            if (!Answers.empty()) {
                Reply = Answers.front();
                Answers.pop_front();
            }
        }
        Changed.notify_all();
        Pending.clear();
        if (!Reply.empty())
            Send(Reply);
    }
}

bool WaitUntilReadable(int Fd, int Count, int TimeOut_ms)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOut_ms);
    for (;;) {
        int Waiting = 0;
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

TempLink::TempLink()
{
    char Template[] = "/tmp/scanner-test-XXXXXX";
    Require(mkdtemp(Template) != nullptr, "mkdtemp");
    Dir = Template;
    Link = Dir + "/ttyLidar";
}

TempLink::~TempLink()
{
    unlink(Link.c_str());
    rmdir(Dir.c_str());
}
