#ifndef PTY_PEER_H
#define PTY_PEER_H

// Raw pty peer for tests where every byte matters: the test plays the board
// by hand on the master side.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<unsigned char>;

// Bytes that a read on the line at Path would get now, or -1.
inline int ReadableOn(const char* Path)
{
    int Line = open(Path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    int Count = -1;
    if (Line >= 0 && ioctl(Line, FIONREAD, &Count) != 0)
        Count = -1;
    if (Line >= 0)
        close(Line);
    return Count;
}

// Waits (bounded) until at least Count bytes are readable on the line at Path.
// Bytes written to a pty reach its reader some time later.
inline bool WaitReadable(const char* Path, int Count, int TimeOut_ms = 5000)
{
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOut_ms);
    while (ReadableOn(Path) < Count) {
        if (std::chrono::steady_clock::now() > Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// This process's descriptor open on the device at Path, or -1.
inline int DescriptorOn(const char* Path)
{
    char Device[256];
    ssize_t Size = readlink(Path, Device, sizeof(Device) - 1);
    std::string Wanted = Size > 0 ? std::string(Device, static_cast<size_t>(Size)) : std::string(Path);
    int Found = -1;
    DIR* Fds = opendir("/proc/self/fd");
    while (Fds && Found < 0) {
        dirent* Entry = readdir(Fds);
        if (!Entry)
            break;
        std::string Link = std::string("/proc/self/fd/") + Entry->d_name;
        char Target[256];
        ssize_t Got = readlink(Link.c_str(), Target, sizeof(Target) - 1);
        if (Got > 0 && std::string(Target, static_cast<size_t>(Got)) == Wanted)
            Found = atoi(Entry->d_name);
    }
    if (Fds)
        closedir(Fds);
    return Found;
}

inline std::string Hex(const Bytes& Data)
{
    std::string Text;
    char Item[4];
    for (unsigned char Byte : Data) {
        std::snprintf(Item, sizeof(Item), "%02X ", Byte);
        Text += Item;
    }
    if (!Text.empty())
        Text.pop_back();
    return Text;
}

class PtyPeer
{
public:
    PtyPeer()
    {
        Master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        char Name[128] = {};
        if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0 || ptsname_r(Master, Name, sizeof(Name)) != 0)
            return;
        Slave = Name;
        int Fd = open(Name, O_RDWR | O_NOCTTY);
        termios Raw;
        tcgetattr(Fd, &Raw);
        cfmakeraw(&Raw);
        tcsetattr(Fd, TCSANOW, &Raw);
        close(Fd);
    }
    ~PtyPeer()
    {
        if (Answerer.joinable())
            Answerer.join();
        LetGo();
        if (Master >= 0)
            close(Master);
    }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const char* Path() const { return Slave.c_str(); }
    bool Ready() const { return Master >= 0 && !Slave.empty(); }

    // True while some process holds the slave open.
    bool SlaveOpen() const
    {
        pollfd Line = {Master, POLLIN, 0};
        poll(&Line, 1, 0);
        return !(Line.revents & POLLHUP);
    }

    bool Send(const Bytes& Data) const
    {
        return write(Master, Data.data(), Data.size()) == static_cast<ssize_t>(Data.size());
    }

    // Sends Data in one write and waits until the host's side can read all of it.
    // Before the host has opened the line, Hold it, or the bytes may be lost.
    bool SendReadable(const Bytes& Data) const
    {
        int Before = ReadableOn(Path());
        return Before >= 0 && Send(Data) && WaitReadable(Path(), Before + static_cast<int>(Data.size()));
    }

    // Keeps a descriptor of the test's own open on the line (SlaveOpen is then always true).
    void Hold()
    {
        if (Held < 0)
            Held = open(Path(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    }
    void LetGo()
    {
        if (Held >= 0)
            close(Held);
        Held = -1;
    }

    // Closes the master, as a device that loses power or its cable: the host's
    // side then reads nothing for ever and its writes fail.
    void HangUp()
    {
        if (Answerer.joinable())
            Answerer.join();
        if (Master >= 0)
            close(Master);
        Master = -1;
    }

    // Sends Data in pieces of PieceSize with a pause between them, from a thread.
    void SendInPieces(const Bytes& Data, size_t PieceSize, int Pause_ms)
    {
        Answerer = std::thread([this, Data, PieceSize, Pause_ms] {
            for (size_t At = 0; At < Data.size(); At += PieceSize) {
                if (At > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(Pause_ms));
                size_t Size = std::min(PieceSize, Data.size() - At);
                if (write(Master, Data.data() + At, Size) != static_cast<ssize_t>(Size))
                    return;
            }
        });
    }

    // Reads what the host wrote until Count bytes are in or the time is up.
    Bytes Collect(size_t Count, int TimeOut_ms = 2000) const
    {
        Bytes In;
        auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOut_ms);
        while (In.size() < Count && std::chrono::steady_clock::now() < Deadline) {
            unsigned char Chunk[512];
            ssize_t Got = read(Master, Chunk, std::min(sizeof(Chunk), Count - In.size()));
            if (Got > 0)
                In.insert(In.end(), Chunk, Chunk + Got);
            else
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return In;
    }

    // Waits (bounded) for one whole request frame, then answers it with Reply.
    void AnswerNext(const Bytes& Reply)
    {
        Request.clear();
        Answerer = std::thread([this, Reply] {
            auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (!FrameComplete() && std::chrono::steady_clock::now() < Deadline) {
                unsigned char Chunk[64];
                ssize_t Got = read(Master, Chunk, sizeof(Chunk));
                if (Got > 0)
                    Request.insert(Request.end(), Chunk, Chunk + Got);
                else
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (FrameComplete())
                Send(Reply);
        });
    }

    // The request that AnswerNext received.
    Bytes Received()
    {
        if (Answerer.joinable())
            Answerer.join();
        return Request;
    }

private:
    bool FrameComplete() const { return Request.size() >= 3 && Request.size() >= Request[2] + 4u; }

    int Master = -1;
    int Held = -1;
    std::string Slave;
    std::thread Answerer;
    Bytes Request;
};

#endif
