/*
 * Chooses round tick positions and their labels for value axes and for UTC time axes. For values,
 * Scale widens the range and asks ValueStep for a step, Values lists the multiples of it, and
 * Decimals and Number turn them into text. For times, Times picks a step from the table, FirstTick
 * finds the first boundary and NextTick walks on from there. No call leaves state behind, and both
 * tick lists are cleared before they are filled.
 */
#include "AxisTicks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

const double RangePadding = 0.08; // of the span, above and below

// Steps of a time axis, finest first. Each label says the time to the step's own unit,
// so two ticks a step or more apart never read alike.
enum class StepUnit { Second, Day, Month, Year };
struct TimeStep
{
    StepUnit Unit;
    int Count;
    const char* Format; // of the labels
};
const char SecondFormat[] = "%Y-%m-%d %H:%M:%S";
const char MinuteFormat[] = "%Y-%m-%d %H:%M";
const char DayFormat[] = "%Y-%m-%d";
const char MonthFormat[] = "%Y-%m";
const char YearFormat[] = "%Y";
// Times takes the first row that fits and falls back on the last one, so the rows have to stay in
// order of length.
const TimeStep TimeSteps[] = {
    {StepUnit::Second, 1, SecondFormat},     {StepUnit::Second, 2, SecondFormat},
    {StepUnit::Second, 5, SecondFormat},     {StepUnit::Second, 10, SecondFormat},
    {StepUnit::Second, 15, SecondFormat},    {StepUnit::Second, 30, SecondFormat},
    {StepUnit::Second, 60, MinuteFormat},    {StepUnit::Second, 300, MinuteFormat},
    {StepUnit::Second, 900, MinuteFormat},   {StepUnit::Second, 1800, MinuteFormat},
    {StepUnit::Second, 3600, MinuteFormat},  {StepUnit::Second, 7200, MinuteFormat},
    {StepUnit::Second, 10800, MinuteFormat}, {StepUnit::Second, 21600, MinuteFormat},
    {StepUnit::Second, 43200, MinuteFormat}, {StepUnit::Day, 1, DayFormat},
    {StepUnit::Day, 2, DayFormat},           {StepUnit::Day, 7, DayFormat},
    {StepUnit::Day, 14, DayFormat},          {StepUnit::Month, 1, MonthFormat},
    {StepUnit::Month, 2, MonthFormat},       {StepUnit::Month, 3, MonthFormat},
    {StepUnit::Month, 6, MonthFormat},       {StepUnit::Year, 1, YearFormat},
    {StepUnit::Year, 2, YearFormat},         {StepUnit::Year, 5, YearFormat},
    {StepUnit::Year, 10, YearFormat},        {StepUnit::Year, 20, YearFormat},
    {StepUnit::Year, 50, YearFormat},        {StepUnit::Year, 100, YearFormat},
};
const double SecondsPerDay = 86400;
// Months and years have average lengths here, used only to choose a step; the ticks themselves
// follow the calendar.
const double SecondsPerMonth = SecondsPerDay * 30.44;
const double SecondsPerYear = SecondsPerDay * 365.25;

double Seconds(const TimeStep& Step)
{
    switch (Step.Unit) {
    case StepUnit::Second: return Step.Count;
    case StepUnit::Day: return Step.Count * SecondsPerDay;
    case StepUnit::Month: return Step.Count * SecondsPerMonth;
    case StepUnit::Year: break;
    }
    return Step.Count * SecondsPerYear;
}

std::string Text(time_t Time, const char* Format)
{
    struct tm Utc;
    char Out[64];
    if (gmtime_r(&Time, &Utc) == nullptr || strftime(Out, sizeof Out, Format, &Utc) == 0)
        return "?";
    return Out;
}

// Fields may leave their range: month 11 plus 3 is 14, which timegm turns into March of the next
// year. Callers deal with Second steps themselves, as the last branch would add them as years.
void Advance(struct tm* Utc, const TimeStep& Step)
{
    if (Step.Unit == StepUnit::Day)
        Utc->tm_mday += Step.Count;
    else if (Step.Unit == StepUnit::Month)
        Utc->tm_mon += Step.Count;
    else
        Utc->tm_year += Step.Count;
}

// The first step boundary at or after From; false when there is none to be had.
bool FirstTick(time_t From, const TimeStep& Step, time_t* Tick)
{
    if (Step.Unit == StepUnit::Second) {
        // Division rounds toward zero, so only a product below From needs one step more: 1000 with
        // a step of 300 gives 3 and then 1200, while -1000 gives -3 and stays at -900.
        const long long Steps = static_cast<long long>(From) / Step.Count;
        *Tick = static_cast<time_t>((Steps * Step.Count < From ? Steps + 1 : Steps) * Step.Count);
        return true;
    }
    struct tm Utc;
    if (gmtime_r(&From, &Utc) == nullptr)
        return false;
    Utc.tm_sec = 0;
    Utc.tm_min = 0;
    Utc.tm_hour = 0;
    if (Step.Unit != StepUnit::Day)
        Utc.tm_mday = 1;
    // Months count from 0, so August (7) with a step of 3 goes back to July (6).
    if (Step.Unit == StepUnit::Month)
        Utc.tm_mon -= Utc.tm_mon % Step.Count;
    if (Step.Unit == StepUnit::Year) {
        Utc.tm_mon = 0;
        // tm_year counts from 1900. For 2024 and a step of 10 the remainder is 4, which leads back
        // to 2020.
        Utc.tm_year -= (Utc.tm_year + 1900) % Step.Count;
    }
    // No step boundary is ever the second before 1970, what timegm gives when out of range.
    for (*Tick = timegm(&Utc); *Tick < From && *Tick != -1; *Tick = timegm(&Utc))
        Advance(&Utc, Step);
    return *Tick != -1;
}

// Gives Tick back when the calendar fails; Times sees that as no progress and stops.
time_t NextTick(time_t Tick, const TimeStep& Step)
{
    if (Step.Unit == StepUnit::Second)
        return Tick + Step.Count;
    struct tm Utc;
    if (gmtime_r(&Tick, &Utc) == nullptr)
        return Tick;
    Advance(&Utc, Step);
    return timegm(&Utc);
}

} // namespace

std::string AxisTicks::TimeAxisTitle()
{
    return std::string("start of the run (") + Zone + ")";
}

ValueScale AxisTicks::Scale(double Low, double High)
{
    const double Pad = (High - Low) * RangePadding;
    ValueScale S;
    S.Min = Low - Pad;
    S.Max = High + Pad;
    S.Step = ValueStep(S.Max - S.Min, MaxValueTicks);
    return S;
}

double AxisTicks::ValueStep(double Span, int MaxTicks)
{
    // The negated test also catches NaN, which compares false with everything.
    if (!(Span > 0) || !std::isfinite(Span) || MaxTicks < 1)
        return 1;
    const double Raw = Span / MaxTicks;
    const double Magnitude = std::pow(10.0, std::floor(std::log10(Raw)));
    // A span of 11.6 over 5 ticks is 2.32 raw, magnitude 1, so 1 and 2 are too small and 5 is
    // taken. The tolerance keeps a raw step that is round but for a rounding error from moving up
    // to the next one.
    for (const double Multiple : {1.0, 2.0, 5.0})
        if (Multiple * Magnitude >= Raw * (1 - 1e-9))
            return Multiple * Magnitude;
    return 10 * Magnitude;
}

void AxisTicks::Values(const ValueScale& Scale, std::vector<double>* Ticks)
{
    Ticks->clear();
    // Each tick is k times the step, not a running sum, so rounding errors do not add up. From 9.2
    // to 20.8 with a step of 5, k starts at 2 and gives 10, 15 and 20.
    for (long long k = static_cast<long long>(std::ceil(Scale.Min / Scale.Step - 1e-9));
         k * Scale.Step <= Scale.Max + Scale.Step * 1e-9; k++)
        Ticks->push_back(k * Scale.Step);
}

int AxisTicks::Decimals(double Step)
{
    // A step of 0.05 has a logarithm of about -1.3, rounded down to -2, hence 2 decimals; steps of
    // 1 or more need none.
    return std::max(0, static_cast<int>(-std::floor(std::log10(Step) + 1e-9)));
}

std::string AxisTicks::Number(double Value, int Decimals)
{
    // Read by machines too (chart coordinates, table cells): never the locale's decimal comma.
    char Text[400];
    const std::to_chars_result Made =
        std::to_chars(Text, Text + sizeof Text - 1, Value, std::chars_format::fixed, Decimals);
    *Made.ptr = '\0';
    if (Text[0] == '-' && strspn(Text + 1, "0.") == strlen(Text + 1))
        return Text + 1;
    return Text;
}

void AxisTicks::Times(time_t From, time_t To, int MaxTicks, std::vector<TimeTick>* Ticks)
{
    Ticks->clear();
    const double Span = static_cast<double>(To) - static_cast<double>(From);
    // The longest step stands when even that gives more than MaxTicks.
    const TimeStep* Step = &TimeSteps[sizeof TimeSteps / sizeof TimeSteps[0] - 1];
    for (const TimeStep& S : TimeSteps)
        if (Span / Seconds(S) <= MaxTicks) {
            Step = &S;
            break;
        }
    time_t T;
    if (!FirstTick(From, *Step, &T))
        return;
    // A time past what the calendar holds stops the axis rather than turning back.
    for (time_t Previous = T - 1; T <= To && T > Previous; Previous = T, T = NextTick(T, *Step))
        Ticks->push_back({T, Text(T, Step->Format)});
}

std::string AxisTicks::MinuteText(time_t Time)
{
    return Text(Time, MinuteFormat);
}

std::string AxisTicks::SpanText(time_t From, time_t To)
{
    // Equal times stay with the minute, since seconds would not tell them apart either.
    const char* Format = From != To && MinuteText(From) == MinuteText(To) ? SecondFormat : MinuteFormat;
    return Text(From, Format) + " to " + Text(To, Format);
}
