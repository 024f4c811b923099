#ifndef SCANNERMODEL_H
#define SCANNERMODEL_H

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the model does wrong; the default is a healthy range finder.
// Status texts are sent as given (checksum character included), then LF.
struct ScannerFaults
{
    bool Silence = false;             // answers nothing
    bool WrongEcho = false;           // echoes the command in lower case
    std::string SwitchStatus;         // instead of "0Ee", e.g. "0" or "00P"
    std::string LaserOnStatus;        // instead of "00P"/"02R", e.g. "01Q"
    std::string LaserOffStatus;       // instead of "00P"
    std::string ScanStatus;           // instead of "00P"; a refused scan sends no data
    bool BadTimeStampChecksum = false;
    bool EmptyTimeStamp = false;      // the time-stamp line is a bare LF
    int BadChecksumLine = -1;         // data line (0 first) with a wrong checksum character
    bool NoClosingLine = false;       // no empty line ends the reply
    bool OverlongDataLine = false;    // data lines of 66 characters, beyond the host's buffer
    int ExtraValues = 0;              // groups or steps sent beyond the requested End
};

// A SCIP 2.0 range finder of the URG kind on a pseudo-terminal: steps 0 to 768,
// measuring 44 to 725, in a small room with a pillar.
class ScannerModel
{
public:
    static const int LastStep = 768;
    static const int FirstMeasuredStep = 44;
    static const int LastMeasuredStep = 725;
    static const int StepsPerTurn = 1024;
    static const int FrontStep = 384;
    static const int DataLineChars = 64;
    static const int TimeStampModulo = 1 << 24;

    explicit ScannerModel(const ScannerFaults& Faults = ScannerFaults());
    ~ScannerModel();
    ScannerModel(const ScannerModel&) = delete;
    ScannerModel& operator=(const ScannerModel&) = delete;

    // Creates the pty and publishes its slave at LinkPath; false (and errno) on failure.
    bool Start(const std::string& LinkPath);
    // Closes the pty (the host then sees write errors) and removes the link.
    void Stop();

    void SetFaults(const ScannerFaults& Faults);
    ScannerFaults Faults() const;

    // Every line received so far, LF included, in order.
    std::vector<std::string> Received() const;
    // Waits until at least Count lines came; false after TimeOut_ms.
    bool WaitForReceived(size_t Count, int TimeOut_ms) const;
    // Waits until every line received has been answered in full (or left
    // unanswered on purpose); a long reply reaches the host in pieces.
    bool WaitUntilIdle(int TimeOut_ms) const;
    std::string SlavePath() const { return Slave; }
    bool LaserIsOn() const { return LaserOn; }

    // What the scanner measures, as it sends it.
    static int Distance_mm(int Step);
    static int Intensity(int Step);
    static int Agc(int Step);
    // Value of one cluster: the nearest measured distance of its steps.
    static int ClusterDistance(int First, int Last);

    // SCIP line checksum character of the given characters.
    static char CheckSum(const std::string& Characters);
    static std::string Encode(int Value, int NbChars);

private:
    void Run();
    void HandleLine(const std::string& Line);
    std::string Reply(const std::string& Command, const ScannerFaults& F);
    std::string ScanReply(const std::string& Command, const ScannerFaults& F);
    std::string ScanData(const std::string& Command, const ScannerFaults& F);
    std::string RequestStatus(const std::string& Command) const;
    std::string TimeStampLine(const ScannerFaults& F) const;
    void WriteAll(const std::string& Bytes);

    mutable std::mutex Lock;
    ScannerFaults Current;
    std::vector<std::string> Lines;
    size_t Handled = 0; // lines whose reply is fully written

    std::atomic<bool> LaserOn{false};
    std::string Link;
    std::string Slave;
    int Master = -1;
    int SlaveKeeper = -1; // keeps the line discipline (and its raw settings) alive
    int StopPipe[2] = {-1, -1};
    std::thread Worker;
    std::chrono::steady_clock::time_point Began;
};

#endif
