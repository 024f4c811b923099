// Programs the fleet tests run: each in its own process group, ended as a group.
#ifndef TESTS_FLEET_PROCESS_H
#define TESTS_FLEET_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class FleetProcess
{
public:
    FleetProcess() = default;
    ~FleetProcess();
    FleetProcess(const FleetProcess&) = delete;
    FleetProcess& operator=(const FleetProcess&) = delete;

    // Starts Arguments[0] from PATH in a new process group: standard input from Input
    // (or /dev/null), standard output and error into Output (or /dev/null), and each
    // (child, parent) descriptor pair given to the child under its child number.
    bool Start(const std::vector<std::string>& Arguments, const std::string& Input, const std::string& Output,
               const std::vector<std::pair<int, int>>& Descriptors = {});
    // The exit status, or -1 when it ended otherwise or did not end in time.
    int Wait(int TimeOut_ms);
    bool Running();
    // TERM to the group, then KILL when it has not ended in a few seconds.
    void Stop();
    pid_t Pid() const { return Child; }

private:
    pid_t Child = -1;
    int Status = -1;
};

struct Finished
{
    int ExitStatus = -1; // -1 when it did not exit in time or by itself
    std::string Output;  // standard output and error
};

// Runs a program to its end (ended as a group after TimeOut_s).
Finished RunToEnd(const std::vector<std::string>& Arguments, const std::string& Input = "", int TimeOut_s = 120);

std::string ReadWhole(const std::string& Path);

// Starts the server Command(Port) gives on a free port and waits until it answers
// GET Path; starts it on another port when it ends first (one taken meanwhile).
// The port, or 0 when it never answered in TimeOut_ms.
int ServeOnFreePort(FleetProcess* Server, const std::function<std::vector<std::string>(int)>& Command,
                    const std::string& Path, int TimeOut_ms);

#endif
