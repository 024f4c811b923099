#ifndef PTY_PEER_H
#define PTY_PEER_H

// Raw pty peer for tests where every byte matters: the test plays the board
// by hand on the master side.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<unsigned char>;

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
    std::string Slave;
    std::thread Answerer;
    Bytes Request;
};

#endif
