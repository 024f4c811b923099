#ifndef READINGCHECKS_H
#define READINGCHECKS_H

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "CheckNames.h"
#include "CheckLimits.h"
#include "RunHistory.h"

// The readings the charts show, their limits, and the checks that judge them: a failed
// run is marked where one of its failed checks is, and only there.
namespace ReadingChecks {

constexpr size_t MaxChecks = 2;

struct Reading
{
    const char* Name;
    const char* Unit;
    int Decimals; // enough to tell a reading from its limit at the check-up's own precision
    double Low;
    double High;
    double RunSummary::*Field;
    const char* Checks[MaxChecks]; // CheckNames' names; null when fewer
};

constexpr Reading Table[] = {
    {"Electronics battery", "V", 2, CheckLimits::BatteryMin_V, CheckLimits::BatteryMax_V,
     &RunSummary::BatteryElectronics_V, {"battery_electronics", "batteries"}},
    {"Power battery", "V", 2, CheckLimits::BatteryMin_V, CheckLimits::BatteryMax_V, &RunSummary::BatteryPower_V,
     {"battery_power", "batteries"}},
    {"Roll", "rad", 3, -CheckLimits::RollPitchLimit_rad, CheckLimits::RollPitchLimit_rad, &RunSummary::Roll_rad,
     {"roll", "inclinometer"}},
    {"Pitch", "rad", 3, -CheckLimits::RollPitchLimit_rad, CheckLimits::RollPitchLimit_rad, &RunSummary::Pitch_rad,
     {"pitch", "inclinometer"}},
};
constexpr size_t Count = sizeof Table / sizeof Table[0];

// Whether one of the run's failed checks judges the reading.
inline bool FailedOn(const RunSummary& Run, const Reading& R)
{
    for (const std::string& Message : Run.FailingChecks) {
        const char* Check = CheckNames::Of(Message.c_str());
        for (const char* Judge : R.Checks) {
            if (Judge != nullptr && strcmp(Check, Judge) == 0)
                return true;
        }
    }
    return false;
}

} // namespace ReadingChecks

#endif
