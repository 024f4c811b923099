#ifndef RUNOUTPUT_H
#define RUNOUTPUT_H

#include <cstdio>
#include <string>

#include "FleetModel.h"

// The history as text for people, CSV (RFC 4180) and JSON Lines: one line per run
// of the window, or one per robot (the summary).
class RunOutput
{
public:
    enum class Format { Text, Csv, Json };

    static void PrintRuns(FILE* Out, const FleetModel& Fleet, Format As);
    // Every robot, the ones with no run in the window too; text ends with the count
    // of what was not read.
    static void PrintSummary(FILE* Out, const FleetModel& Fleet, Format As);

    static void AppendRunLine(std::string* Out, const RunSummary& Run);
    static void AppendRobotLine(std::string* Out, const RobotStatus& Robot, const FleetModel& Fleet);
    // A reading of a robot for people: "22.80 V", or "not measured in the latest run
    // (last 22.80 V, 2024-05-01 10:03:07+02:00)".
    static std::string ReadingText(const RobotStatus& Robot, size_t Which);
    // A run's start as shown: its local time, a space for the T; ? when unknown.
    static std::string StartText(const RunSummary& Run);
};

#endif
