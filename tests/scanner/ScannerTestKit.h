#ifndef SCANNER_TEST_KIT_H
#define SCANNER_TEST_KIT_H

#include "RangeScanner.h"
#include "TestFiles.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

// Reaches the driver's line machinery.
struct RangeScannerInspector
{
    static int Read(RangeScanner& S, char* Buffer, int Buf_Size, long TimeOut) { return S.Read(Buffer, Buf_Size, TimeOut); }
    static char CheckSum(RangeScanner& S, char* Buffer) { return S.CheckSum(Buffer); }
    static int Decode3c(RangeScanner& S, char* Buffer) { return S.Decode3c(Buffer); }
    static int Decode4c(RangeScanner& S, char* Buffer) { return S.Decode4c(Buffer); }
    static int Switch_SCIP2(RangeScanner& S) { return S.Switch_SCIP2(); }
    static int Fd(const RangeScanner& S) { return S.fd; }
    // Lines from any descriptor, without an Open; the caller keeps it and closes it.
    static void UseFd(RangeScanner& S, int Fd) { S.fd = Fd; }
    static bool Connected(const RangeScanner& S) { return S.LidarConnected; }
};

// How the peer leaves the line before the host opens it.
enum class PeerLine
{
    Raw,
    Cooked // the terminal defaults and worse: echo, line editing, CR/LF mapping, 7 bits
};

// A pty peer that plays exact bytes: each queued answer goes out after the
// next line the host sends; Send writes at once.
class ScriptedPeer
{
public:
    explicit ScriptedPeer(PeerLine Line = PeerLine::Raw);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    const std::string& Path() const { return Slave; }
    void Answer(const std::string& Reply);
    // Reply at once, then Trickled one byte every Gap_ms (or until the peer ends).
    void AnswerThenTrickle(const std::string& Reply, const std::string& Trickled, int Gap_ms);
    // The line's terminal settings as the host left them.
    termios LineSettings() const;
    void Send(const std::string& Bytes);
    std::vector<std::string> Received();
    bool WaitForReceived(size_t Count, int TimeOut_ms);
    // Answers the switch and laser-on of a healthy Open.
    void AnswerOpen();

private:
    struct Answering
    {
        std::string Reply;
        std::string Trickled;
        int Gap_ms;
    };

    void Run();
    // False when the peer is told to end.
    bool TrickleOut(const std::string& Bytes, int Gap_ms);

    std::string Slave;
    int Master = -1;
    int Keeper = -1;
    int StopPipe[2] = {-1, -1};
    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<Answering> Answers;
    std::vector<std::string> Lines;
    std::thread Worker;
};

// Waits until Count bytes can be read from Fd without blocking; false after TimeOut_ms.
bool WaitUntilReadable(int Fd, int Count, int TimeOut_ms);

// Descriptors of this process that are open on Path.
int DescriptorsOn(const std::string& Path);

// A unique link path in a fresh temporary directory, both removed at the end.
class TempLink
{
public:
    TempLink() : Link(Dir.File("ttyLidar")) {}
    const std::string& Path() const { return Link; }
    const std::string& Directory() const { return Dir.Path(); }

private:
    TestHarness::TempDirectory Dir{"scanner-test"};
    std::string Link;
};

// Milliseconds taken by Call.
template <class F> long Elapsed_ms(F Call)
{
    const auto T0 = std::chrono::steady_clock::now();
    Call();
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - T0).count());
}

#endif
