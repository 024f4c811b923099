#ifndef AXISTICKS_H
#define AXISTICKS_H

#include <ctime>
#include <string>
#include <vector>

struct TimeTick
{
    time_t At;
    std::string Label; // in AxisTicks::Zone, as precise as the step needs
};

// A value axis: the span it shows and the step between its ticks.
struct ValueScale
{
    double Min = 0;
    double Max = 1;
    double Step = 1; // 1, 2 or 5 times a power of ten
};

// The ticks of the history's charts, the plot's and the report pages' alike: values at
// round steps, times at round steps of UTC whose labels never repeat on one axis.
class AxisTicks
{
public:
    static constexpr int MaxValueTicks = 5;      // steps over a value axis
    static constexpr const char* Zone = "UTC";   // of every time a chart shows
    static std::string TimeAxisTitle();

    // Low to High, the limits and the values shown, widened a little above and below,
    // and a round step over it.
    static ValueScale Scale(double Low, double High);
    // The smallest round step that needs at most MaxTicks steps over Span.
    static double ValueStep(double Span, int MaxTicks);
    // The multiples of the step within the scale, lowest first.
    static void Values(const ValueScale& Scale, std::vector<double>* Ticks);
    // The decimals a step's multiples need.
    static int Decimals(double Step);
    // Value with that many decimals and a decimal point whatever the locale; a value
    // that rounds to zero is "0", never "-0".
    static std::string Number(double Value, int Decimals);

    // Round times from From to To (both included), a step of seconds to a century
    // chosen for at most MaxTicks steps over the span.
    static void Times(time_t From, time_t To, int MaxTicks, std::vector<TimeTick>* Ticks);
    // A time to the minute, e.g. 2024-05-01 10:03, in Zone.
    static std::string MinuteText(time_t Time);
    // "FROM to TO" to the minute, or to the second when the minute would not tell them apart.
    static std::string SpanText(time_t From, time_t To);
};

#endif
