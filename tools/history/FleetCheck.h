#ifndef FLEETCHECK_H
#define FLEETCHECK_H

#include <string>

#include "FleetModel.h"

// The fleet as one monitoring-plugin check: one line "TALVORN STATE - text | perfdata"
// and the exit status 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN. CRITICAL comes first
// (a failed latest run, a silent or never seen robot), then UNKNOWN (records not
// read, a verdict this version does not know), then WARNING (watch, aborted).
class FleetCheck
{
public:
    enum Status { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };
    static constexpr const char* StatusWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

    // Status of the robots of the model (--robot has already narrowed it) and the
    // records that could not be read.
    static Status Of(const FleetModel& Fleet);
    static std::string Line(const FleetModel& Fleet);
};

#endif
