#ifndef READINGS_H
#define READINGS_H

#include <cstddef>
#include <string>

#include "RunSummary.h"

// The four readings of a run, their units and the check-up's limits.
class RunReadings
{
public:
    enum Id { Electronics, Power, Roll, Pitch };
    static constexpr size_t Count = 4; // also the order of RunSummary::ImplausibleReadings

    struct Kind
    {
        const char* Name;  // for people: "power battery"
        const char* Title; // at the start of a line or a heading: "Power battery"
        const char* Key;   // the record's key, also the column of CSV and JSON
        const char* Unit;  // "V" or "rad"
        int Digits;        // after the point, as usually shown
        double Low;        // the check-up's limits, both inclusive
        double High;
        double RunSummary::*Field;
    };
    static const Kind Table[Count];

    static double Value(const RunSummary& Run, size_t Which) { return Run.*Table[Which].Field; }
    static bool Implausible(const RunSummary& Run, size_t Which) { return (Run.ImplausibleReadings >> Which) & 1u; }
    static bool Measured(const RunSummary& Run, size_t Which);
    static bool WithinLimits(double Value, size_t Which);

    // A value for people, with its unit: the usual digits, or as many more as it takes
    // to tell which side of a limit it lies on (19.999 V, not 20.00 V); the decimal
    // point whatever the locale.
    static std::string Text(double Value, size_t Which);
    static std::string Number(double Value, size_t Which); // the same without the unit
    // The shortest text that reads back as the same double, for CSV, JSON and metrics.
    static void AppendShortest(std::string* Out, double Value);
    static std::string Shortest(double Value);
    // Fixed digits after the point, the decimal point whatever the locale.
    static std::string Fixed(double Value, int Digits);
};

#endif
