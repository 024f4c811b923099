#ifndef READINGCHECKS_H
#define READINGCHECKS_H

#include <cstddef>
#include <cstring>

#include "RunReadings.h"
#include "RunSummary.h"

// The checks that judge each reading (CheckNames' names): a failed run is marked on the
// chart of a reading where one of its failed checks is one of these, and only there.
namespace ReadingChecks {

constexpr size_t MaxChecks = 2;

constexpr const char* Judges[RunReadings::Count][MaxChecks] = {
    {"battery_electronics", "batteries"}, // RunReadings::Electronics
    {"battery_power", "batteries"},       // RunReadings::Power
    {"roll", "inclinometer"},             // RunReadings::Roll
    {"pitch", "inclinometer"},            // RunReadings::Pitch
};

inline bool FailedOn(const RunSummary& Run, size_t Reading)
{
    for (const FailingMessage& F : Run.Failing) {
        for (const char* Judge : Judges[Reading]) {
            if (F.Check != nullptr && strcmp(F.Check, Judge) == 0)
                return true;
        }
    }
    return false;
}

} // namespace ReadingChecks

#endif
