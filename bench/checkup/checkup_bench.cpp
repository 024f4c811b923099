// Wall time of a healthy check-up on the simulated robot, against the floor
// that its mandated waits alone set, computed from what the models saw; and
// the processor time the check-up itself used in that wall time (its waits
// block: the goal is at most 5 %).
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "BoardModel.h"
#include "run_program.h"

namespace {

const std::string Launcher = SIM_ROBOT_LAUNCHER;
const std::string CpuOf = CHECKUP_CPU_OF;
const int Runs = 3;
const int RunTimeOut_s = 120;

const double CommandDrain_ms = 2.0;  // every command first drains for more than 1 whole ms
const double ServoPause_ms = 1.0;    // per servomotor reading
const double TrackPause_ms = 10.0;   // per track reading
const double Acknowledgement_ms = 200.0;
const double TiltPass_ms = 1.0;      // per read of the motor status while the tilt moves
const char Prompt[] = "Press the robot button to ignore the error";

// A clock that cannot be read gives no figure at all.
double Now_ms()
{
    timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
        perror("clock_gettime");
        exit(1);
    }
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

std::map<std::string, int> ReadStats(const std::string& Path)
{
    std::map<std::string, int> Stats;
    std::ifstream File(Path);
    std::string Key;
    int Value;
    while (File >> Key >> Value)
        Stats[Key] = Value;
    return Stats;
}

// User and system milliseconds of the check-up, and its own wall time.
bool ReadUsage(const std::string& Path, double* User, double* System, double* Wall)
{
    std::ifstream File(Path);
    return static_cast<bool>(File >> *User >> *System >> *Wall);
}

int Occurrences(const std::string& Text, const std::string& Part)
{
    int n = 0;
    for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1))
        n++;
    return n;
}

} // namespace

int main()
{
    // The board greets this long after the host opens the line; the host's own
    // 0.3 s connection drain runs inside that delay.
    const double Greeting_ms = BoardSettings().GreetingDelay_ms;
    printf("healthy check-up on the simulated robot, %d runs\n", Runs);
    printf("%6s %10s %10s %8s %8s %8s %6s %10s %10s %8s\n", "run", "wall ms", "floor ms", "ratio", "cmds", "tracks",
           "acks", "cpu ms", "own ms", "cpu %");
    double WorstRatio = 0, WorstCpu = 0;
    for (int Run = 1; Run <= Runs; Run++) {
        TempDirectory Workspace;
        const double Start = Now_ms();
        const std::string Usage = Workspace.Path() + "/checkup.usage";
        const ProgramRun Result = RunProgram(
            Launcher, {"--unattended", "--workspace", Workspace.Path(), "--", CpuOf, Usage, "robot_checkup"},
            Workspace.Path(), RunTimeOut_s);
        const double Wall = Now_ms() - Start;
        if (Result.ExitStatus != 0 || Result.TimedOut) {
            fprintf(stderr, "run %d failed (status %d)\n", Run, Result.ExitStatus);
            return 1;
        }
        std::map<std::string, int> Stats = ReadStats(Workspace.Path() + "/board.stats");
        int Commands = 0;
        for (const auto& Entry : Stats)
            if (Entry.first != "invalid_frames" && Entry.first != "connections" && Entry.first != "greetings" &&
                Entry.first != "hang_ups")
                Commands += Entry.second;
        const int ServoReadings = Stats["GetServoPosition"];
        const int TrackReadings = Stats["Tracks_GetPosition"];
        const int Acknowledgements = Occurrences(Result.Output, Prompt);
        const double Floor = Greeting_ms + Commands * CommandDrain_ms + ServoReadings * ServoPause_ms +
                             TrackReadings * TrackPause_ms + Acknowledgements * Acknowledgement_ms + TiltPass_ms;
        const double Ratio = Wall / Floor;
        if (Ratio > WorstRatio)
            WorstRatio = Ratio;
        double User = 0, System = 0, Own = 0;
        if (!ReadUsage(Usage, &User, &System, &Own) || Own <= 0) {
            fprintf(stderr, "run %d: no processor time of the check-up in %s\n", Run, Usage.c_str());
            return 1;
        }
        const double Cpu = 100 * (User + System) / Own;
        if (Cpu > WorstCpu)
            WorstCpu = Cpu;
        printf("%6d %10.0f %10.0f %8.2f %8d %8d %6d %10.0f %10.0f %8.1f\n", Run, Wall, Floor, Ratio, Commands,
               TrackReadings, Acknowledgements, User + System, Own, Cpu);
    }
    printf("worst ratio of wall time to the mandated waits: %.2f\n", WorstRatio);
    printf("worst processor time of the check-up (user + system) in its own wall time: %.1f %% (goal: at most 5 %%)\n",
           WorstCpu);
    printf("(the rest is the simulators' start-up, the camera's OpenNI start and the exchanges themselves)\n");
    return 0;
}
