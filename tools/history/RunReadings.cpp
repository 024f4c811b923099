// The readings' table and how their values are written.
#include "RunReadings.h"

#include <charconv>
#include <cmath>

#include "CheckLimits.h"
#include "RunRecordFormat.h"

namespace {

// Caps the search in Number: volts are tried with 2 to 12 digits, radians with 3 to 13.
const int MaxExtraDigits = 10; // beyond them, the shortest exact text

// A value exactly on the limit gives 0, a side of its own, so Number accepts rounding onto a limit
// only for a value that equals it.
int Side(double Value, double Limit)
{
    return Value < Limit ? -1 : Value > Limit ? 1 : 0;
}

} // namespace

// The rows follow the order of Id and of the bits in ImplausibleReadings, since Which serves both
// as row index and as shift count. Reordering the rows alone would pair readings with the wrong
// bits.
const RunReadings::Kind RunReadings::Table[Count] = {
    {"electronics battery", "Electronics battery", RecordFormat::KeyBatteryElectronics, "V", 2,
     CheckLimits::BatteryMin_V, CheckLimits::BatteryMax_V, &RunSummary::BatteryElectronics_V},
    {"power battery", "Power battery", RecordFormat::KeyBatteryPower, "V", 2, CheckLimits::BatteryMin_V,
     CheckLimits::BatteryMax_V, &RunSummary::BatteryPower_V},
    {"roll", "Roll", RecordFormat::KeyRoll, "rad", 3, -CheckLimits::RollPitchLimit_rad,
     CheckLimits::RollPitchLimit_rad, &RunSummary::Roll_rad},
    {"pitch", "Pitch", RecordFormat::KeyPitch, "rad", 3, -CheckLimits::RollPitchLimit_rad,
     CheckLimits::RollPitchLimit_rad, &RunSummary::Pitch_rad},
};

bool RunReadings::Measured(const RunSummary& Run, size_t Which)
{
    // RecordReader leaves NaN both for a reading not measured and for one it did not believe; only
    // the bit tells the two apart.
    return std::isfinite(Value(Run, Which)) && !Implausible(Run, Which);
}

bool RunReadings::WithinLimits(double Value, size_t Which)
{
    // NaN fails both comparisons, so an unknown reading counts as outside; ask Measured first
    // where that difference matters.
    return Value >= Table[Which].Low && Value <= Table[Which].High;
}

void RunReadings::AppendShortest(std::string* Out, double Value)
{
    // The shortest form of a double takes at most 24 characters, as in -1.7976931348623157e+308,
    // so the conversion fits.
    char Text[32];
    const auto Result = std::to_chars(Text, Text + sizeof Text, Value);
    Out->append(Text, Result.ptr);
}

std::string RunReadings::Shortest(double Value)
{
    std::string Out;
    AppendShortest(&Out, Value);
    return Out;
}

std::string RunReadings::Fixed(double Value, int Digits)
{
    char Text[64];
    const auto Result = std::to_chars(Text, Text + sizeof Text, Value, std::chars_format::fixed, Digits);
    // Fixed notation of a huge value, such as 1e300 with its 301 digits, does not fit the buffer
    // and falls back to the shortest form.
    if (Result.ec != std::errc())
        return Shortest(Value);
    return std::string(Text, Result.ptr);
}

std::string RunReadings::Number(double Value, size_t Which)
{
    const Kind& K = Table[Which];
    if (!std::isfinite(Value))
        return Shortest(Value);
    // With a low limit of 20 and two usual digits, 19.999 becomes "20.00", which reads back on the
    // limit instead of below it; the next pass gives "19.999" and is returned.
    for (int Digits = K.Digits; Digits <= K.Digits + MaxExtraDigits; Digits++) {
        const std::string Text = Fixed(Value, Digits);
        double Back = 0;
        std::from_chars(Text.data(), Text.data() + Text.size(), Back);
        if (Side(Back, K.Low) == Side(Value, K.Low) && Side(Back, K.High) == Side(Value, K.High))
            return Text;
    }
    // This text reads back as the same double, so it lies on the right side of both limits.
    return Shortest(Value);
}

std::string RunReadings::Text(double Value, size_t Which)
{
    return Number(Value, Which) + " " + Table[Which].Unit;
}
