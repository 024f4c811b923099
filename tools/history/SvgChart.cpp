/*
 * Turns check-up readings into SVG markup by appending to strings: a full chart with axes, limits,
 * lines and a legend, and a small trend line without axes. Both start the value range from the
 * reading's limits, widen it by the finite values of the charted runs, let AxisTicks choose the
 * scale and then walk the runs a second time to write the points. The charted list holds indices
 * into the runs, oldest first, and the time span relies on that order. Later markup paints over
 * earlier markup, so the order of appending matters. No state is kept between calls.
 */
#include "SvgChart.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "AxisTicks.h"
#include "ReadingChecks.h"
#include "RunReadings.h"

namespace {

const int MaxTimeTicks = 8;
// The plot is 1168 - 64 - 56 = 1048 units wide, about 989 without the time padding. 150 evenly
// spread runs then lie some 6.6 units apart, just over the 6 units of a marker.
const size_t MaxMarkedRuns = 150;
const double TimePadding = 0.03; // of the span, left and right: no point on the frame

// Geometry, in the chart's own units.
const int ChartLeft = 64;
const int ChartRight = 56; // half a time label to the right of the last tick
const int ChartTop = 30;
const int ChartBottom = 50;
const int TickLength = 4;
const int FailedRing = 6;
const double LabelCharWidth = 7.0; // per character of a time label, 12 px sans-serif: a little over DejaVu's
const double LabelGap = 12;        // between two time labels
const char LimitColour[] = "#b42318";

struct ChartTime
{
    time_t T0, T1;
    double Left, Width;
    double X(time_t T) const
    {
        // When all runs share one start time the span is zero: the point goes to the middle
        // instead of dividing by zero.
        return T1 > T0 ? Left + Width * double(T - T0) / double(T1 - T0) : Left + Width / 2;
    }
};

struct PlacedTick
{
    double X;      // of the tick
    double LabelX; // of its label's middle
    std::string Label;
};

std::string Fixed(double Value, int Decimals)
{
    return std::isfinite(Value) ? AxisTicks::Number(Value, Decimals) : "";
}

// As many time ticks as their labels hold side by side; a label is centred under its
// tick, or moved just enough to stay on the chart.
std::vector<PlacedTick> TimeTicks(const ChartTime& Axis)
{
    std::vector<TimeTick> Ticks;
    std::vector<PlacedTick> Placed;
    // Tries the largest number of ticks first and takes the first set whose labels keep their gap.
    // If no set does, the one made for a single tick is returned as it is.
    for (int Most = MaxTimeTicks; Most >= 1; Most--) {
        AxisTicks::Times(Axis.T0, Axis.T1, Most, &Ticks);
        Placed.clear();
        // Minus infinity lets the first label pass the gap test wherever it stands.
        double Right = -INFINITY; // of the previous label
        bool Fits = true;
        for (const TimeTick& T : Ticks) {
            const double Half = LabelCharWidth * static_cast<double>(T.Label.size()) / 2;
            // The label's middle stays at least half a label away from both edges of the chart.
            // For 16 characters Half is 56, so a label at the plot's right edge, 1112, still ends
            // exactly at 1168 and is not moved.
            const double At = std::max(Half, std::min(Axis.X(T.At), SvgChart::Width - Half));
            Fits = Fits && At - Half >= Right + LabelGap;
            Right = At + Half;
            Placed.push_back({Axis.X(T.At), At, T.Label});
        }
        if (Fits)
            break;
    }
    return Placed;
}

// The span of the runs' starts, widened a little on both sides.
void TimeSpan(const std::vector<RunSummary>& Runs, const std::vector<size_t>& Charted, time_t* T0, time_t* T1)
{
    *T0 = *T1 = 0;
    // Without runs both ends stay 0, and Trend then writes no time ticks.
    if (Charted.empty())
        return;
    *T0 = Runs[Charted.front()].StartUtc;
    *T1 = Runs[Charted.back()].StartUtc;
    // Rounded up, so that a span of even one second gets some padding: 50 s gives 1.5 and so 2 s
    // on each side. A span of zero stays zero, which ChartTime::X handles.
    const time_t Pad = static_cast<time_t>(std::ceil(static_cast<double>(*T1 - *T0) * TimePadding));
    *T0 -= Pad;
    *T1 += Pad;
}

} // namespace

const char SvgChart::SparkStyle[] =
    "svg.spark{width:100px;height:20px}svg.spark path{fill:none;stroke:#b42318;stroke-width:.5;"
    "stroke-dasharray:2 2}svg.spark polyline{fill:none;stroke:#b35900}svg.spark circle{fill:#b35900}";

std::string SvgChart::Coordinate(double V)
{
    char Text[48];
    // to_chars writes no terminator, so one byte of the buffer is held back for it.
    const std::to_chars_result Made = std::to_chars(Text, Text + sizeof Text - 1, V, std::chars_format::fixed, 1);
    *Made.ptr = '\0';
    return Text;
}

std::string SvgChart::Trend(const std::string& Id, const std::string& Title, const Line* Lines, size_t LineCount,
                            const std::vector<RunSummary>& Runs, const std::vector<size_t>& Charted)
{
    // The first line's reading gives the limits, digits and unit of the whole chart. There must be
    // at least one line, and the others must share its unit and limits.
    const RunReadings::Kind& First = RunReadings::Table[Lines[0].Reading];
    // Starting from the limits keeps both limit lines inside the scale even when every reading
    // lies well between them.
    double Min = First.Low, Max = First.High;
    std::string Ranges;
    for (size_t s = 0; s < LineCount; s++) {
        // Still infinite after the loop means that no charted run measured this reading. The
        // description then says so, and the infinities are kept out of the scale below.
        double SMin = INFINITY, SMax = -INFINITY;
        for (size_t i : Charted) {
            const double V = RunReadings::Value(Runs[i], Lines[s].Reading);
            if (std::isfinite(V)) {
                SMin = std::min(SMin, V);
                SMax = std::max(SMax, V);
            }
        }
        Ranges += std::string("; ") + Lines[s].Name + " " +
                  (std::isfinite(SMin) ? "from " + Fixed(SMin, First.Digits) + " to " + Fixed(SMax, First.Digits) +
                                             " " + First.Unit
                                       : "not measured");
        if (std::isfinite(SMin)) {
            Min = std::min(Min, SMin);
            Max = std::max(Max, SMax);
        }
    }
    time_t T0, T1;
    TimeSpan(Runs, Charted, &T0, &T1);
    const ValueScale Scale = AxisTicks::Scale(Min, Max);
    const double Left = ChartLeft, Top = ChartTop;
    const double PlotWidth = Width - ChartLeft - ChartRight;
    const double PlotHeight = Height - ChartTop - ChartBottom;
    const ChartTime Time{T0, T1, Left, PlotWidth};
    // SVG's y grows downwards, so the scale's top maps to the plot's top. The plot is 300 - 30 -
    // 50 = 220 high: on a scale of 0 to 10, 10 lands at y 30, 5 at 140 and 0 at 250.
    auto Y = [&](double V) { return Top + PlotHeight * (Scale.Max - V) / (Scale.Max - Scale.Min); };

    const std::string Limits = Fixed(First.Low, First.Digits) + " and " + Fixed(First.High, First.Digits) + " " +
                               First.Unit;
    // The title, the description and the markers get ids built from Id and are referred to by
    // them, so Id must be unique within the page.
    std::string Svg =
        "<svg class=\"chart\" id=\"" + Id + "\" viewBox=\"0 0 " + std::to_string(Width) + " " +
        std::to_string(Height) + "\" role=\"img\" aria-labelledby=\"" + Id + "-t " + Id +
        "-d\" xmlns=\"http://www.w3.org/2000/svg\"><title id=\"" + Id + "-t\">" + Title + "</title><desc id=\"" + Id +
        "-d\">" + std::to_string(Charted.size()) + " runs" +
        (Charted.empty() ? ""
                         : " from " + AxisTicks::SpanText(Runs[Charted.front()].StartUtc,
                                                          Runs[Charted.back()].StartUtc) +
                               " " + AxisTicks::Zone) +
        Ranges + "; limits " + Limits + "; a red ring marks a run that failed the check of its line.</desc><defs>";
    for (size_t s = 0; s < LineCount; s++) {
        // The first line has round markers and the others square ones, so the lines differ by more
        // than colour. userSpaceOnUse keeps a marker at 6 units whatever the stroke width of its
        // line.
        Svg += "<marker id=\"" + Id + "-m" + std::to_string(s) +
               "\" viewBox=\"0 0 6 6\" refX=\"3\" refY=\"3\" markerWidth=\"6\" markerHeight=\"6\" "
               "markerUnits=\"userSpaceOnUse\">" +
               (s == 0 ? std::string("<circle cx=\"3\" cy=\"3\" r=\"2.6\" fill=\"") + Lines[s].Colour + "\"/>"
                       : std::string("<rect x=\"0.5\" y=\"0.5\" width=\"5\" height=\"5\" fill=\"") + Lines[s].Colour +
                             "\"/>") +
               "</marker>";
    }
    Svg += "</defs><g font-size=\"12\" fill=\"#1f2328\">";
    std::vector<double> Values;
    AxisTicks::Values(Scale, &Values);
    const int Places = AxisTicks::Decimals(Scale.Step);
    Svg += "<g class=\"value-ticks\">";
    for (const double V : Values) {
        const std::string Yc = Coordinate(Y(V));
        Svg += "<line x1=\"" + Coordinate(Left) + "\" x2=\"" + Coordinate(Left + PlotWidth) + "\" y1=\"" + Yc +
               "\" y2=\"" + Yc + "\" stroke=\"#d0d7de\"/><text x=\"" + Coordinate(Left - 6) + "\" y=\"" + Yc +
               "\" dy=\"4\" text-anchor=\"end\">" + AxisTicks::Number(V, Places) + "</text>";
    }
    // The value axis' unit, above its labels.
    Svg += "</g><text class=\"unit\" x=\"" + Coordinate(Left - 6) + "\" y=\"" + Coordinate(Top - 8) +
           "\" text-anchor=\"end\">" + First.Unit + "</text><g class=\"time-ticks\">";
    const std::string Bottom = Coordinate(Top + PlotHeight);
    for (const PlacedTick& T : Charted.empty() ? std::vector<PlacedTick>() : TimeTicks(Time)) {
        const std::string Xc = Coordinate(T.X);
        Svg += "<line x1=\"" + Xc + "\" x2=\"" + Xc + "\" y1=\"" + Coordinate(Top) + "\" y2=\"" + Bottom +
               "\" stroke=\"#d0d7de\"/><line x1=\"" + Xc + "\" x2=\"" + Xc + "\" y1=\"" + Bottom + "\" y2=\"" +
               Coordinate(Top + PlotHeight + TickLength) + "\" stroke=\"#57606a\"/><text x=\"" +
               Coordinate(T.LabelX) + "\" y=\"" + Coordinate(Top + PlotHeight + 18) + "\" text-anchor=\"middle\">" +
               T.Label + "</text>";
    }
    Svg += "</g><text x=\"" + Coordinate(Left + PlotWidth / 2) + "\" y=\"" + Coordinate(Top + PlotHeight + 38) +
           "\" text-anchor=\"middle\">" + AxisTicks::TimeAxisTitle() + "</text>";
    // The padded span stands in the markup as time_t numbers beside the frame's position, which is
    // enough to turn an x back into a time.
    Svg += "<rect class=\"plot\" data-from=\"" + std::to_string(T0) + "\" data-to=\"" + std::to_string(T1) +
           "\" x=\"" + Coordinate(Left) + "\" y=\"" + Coordinate(Top) + "\" width=\"" + Coordinate(PlotWidth) +
           "\" height=\"" + Coordinate(PlotHeight) + "\" fill=\"none\" stroke=\"#57606a\"/>";
    // Each limit labelled on the side of the other, between the two: clear of the frame.
    for (double L : {First.Low, First.High}) {
        const std::string Yc = Coordinate(Y(L));
        Svg += "<line class=\"limit\" data-value=\"" + Fixed(L, First.Digits) + "\" x1=\"" + Coordinate(Left) +
               "\" x2=\"" + Coordinate(Left + PlotWidth) + "\" y1=\"" + Yc + "\" y2=\"" + Yc + "\" stroke=\"" +
               LimitColour + "\" stroke-dasharray=\"6 4\"/><text x=\"" + Coordinate(Left + PlotWidth - 4) +
               "\" y=\"" + Yc + "\" dy=\"" + (L == First.Low ? "-4" : "14") + "\" text-anchor=\"end\" fill=\"" +
               LimitColour + "\">limit " + Fixed(L, First.Digits) + " " + First.Unit + "</text>";
    }
    double LegendX = Left;
    // Rings are gathered apart and appended after all the lines, so that no later line is painted
    // over them.
    std::string Rings;
    for (size_t s = 0; s < LineCount; s++) {
        const Line& S = Lines[s];
        const std::string Marker = "url(#" + Id + "-m" + std::to_string(s) + ")";
        // Points too close to tell apart are left to the line alone.
        const std::string Markers = Charted.size() > MaxMarkedRuns
                                        ? ""
                                        : " marker-start=\"" + Marker + "\" marker-mid=\"" + Marker +
                                              "\" marker-end=\"" + Marker + "\"";
        std::string Points;
        // Ends the current stretch of the line. With no points collected it writes nothing, so
        // several unmeasured runs in a row, or one at either end, leave no empty polyline.
        auto Flush = [&]() {
            if (!Points.empty())
                Svg += std::string("<polyline class=\"series\" data-series=\"") + S.Name +
                       "\" fill=\"none\" stroke=\"" + S.Colour + "\" stroke-width=\"" +
                       (Markers.empty() ? "1" : "1.5") + "\"" + (s == 0 ? "" : " stroke-dasharray=\"5 2\"") + Markers +
                       " points=\"" + Points + "\"/>";
            Points.clear();
        };
        for (size_t i : Charted) {
            const double V = RunReadings::Value(Runs[i], S.Reading);
            // An unmeasured run breaks the line rather than being bridged: values 1, 2, none, 3
            // give one polyline of two points and another of one.
            if (!std::isfinite(V)) {
                Flush();
                continue;
            }
            // The same rounded texts serve the point and its ring, so the two share one centre.
            const std::string X = Coordinate(Time.X(Runs[i].StartUtc)), Yc = Coordinate(Y(V));
            Points += (Points.empty() ? "" : " ") + X + "," + Yc;
            if (ReadingChecks::FailedOn(Runs[i], S.Reading))
                Rings += std::string("<circle class=\"failed\" data-series=\"") + S.Name + "\" cx=\"" + X +
                         "\" cy=\"" + Yc + "\" r=\"" + std::to_string(FailedRing) + "\" fill=\"none\" stroke=\"" +
                         LimitColour + "\" stroke-width=\"2\"/>";
        }
        Flush();
        // The legend keeps its marker even when the line itself has too many runs to be marked.
        Svg += "<line x1=\"" + Coordinate(LegendX) + "\" x2=\"" + Coordinate(LegendX + 24) + "\" y1=\"14\" y2=\"14\" "
               "stroke=\"" + S.Colour + "\" stroke-width=\"1.5\" marker-mid=\"" + Marker + "\" marker-end=\"" +
               Marker + "\"/><text x=\"" + Coordinate(LegendX + 30) + "\" y=\"18\">" + S.Name + "</text>";
        // Entries start 120 units apart: two lines stand at 64 and 184, and the sample ring's
        // entry follows at 304.
        LegendX += 120;
    }
    Svg += Rings + "<circle cx=\"" + Coordinate(LegendX + 6) + "\" cy=\"14\" r=\"" + std::to_string(FailedRing) +
           "\" fill=\"none\" stroke=\"" + LimitColour + "\" stroke-width=\"2\"/><text x=\"" +
           Coordinate(LegendX + 18) + "\" y=\"18\">failed its check</text>";
    return Svg + "</g></svg>\n";
}

std::string SvgChart::Spark(size_t Reading, const std::vector<RunSummary>& Runs, const std::vector<size_t>& Charted)
{
    const RunReadings::Kind& R = RunReadings::Table[Reading];
    // With 45 charted runs the first one shown is number 15, with 12 it is number 0. The
    // comparison comes first because size_t cannot go below zero.
    const size_t From = Charted.size() > SparkRuns ? Charted.size() - SparkRuns : 0;
    double Low = R.Low, High = R.High;
    for (size_t k = From; k < Charted.size(); k++) {
        const double V = RunReadings::Value(Runs[Charted[k]], Reading);
        if (std::isfinite(V)) {
            Low = std::min(Low, V);
            High = std::max(High, V);
        }
    }
    const ValueScale Scale = AxisTicks::Scale(Low, High);
    const double Edge = 2; // a point's half width
    auto Y = [&](double V) {
        // Fraction is 0 at the scale's bottom and 1 at its top. With a height of 20 and an edge of
        // 2 these become y 18 and y 2, so the end points are not cut off.
        const double Fraction = (std::clamp(V, Scale.Min, Scale.Max) - Scale.Min) / (Scale.Max - Scale.Min);
        return std::lround(Edge + (SparkHeight - 2 * Edge) * (1 - Fraction));
    };
    const size_t Shown = Charted.size() - From;
    std::string Points, Last;
    for (size_t k = From; k < Charted.size(); k++) {
        const double V = RunReadings::Value(Runs[Charted[k]], Reading);
        if (!std::isfinite(V))
            continue;
        // Runs are spaced by their position in the list, not by time: of 30 shown, the first is at
        // x 2 and the last at 98. An unmeasured run keeps its place, but the line is drawn across
        // it, unlike in Trend. A single run is centred, as the division would be by zero.
        const long X = Shown < 2 ? SparkWidth / 2
                                 : std::lround(Edge + (SparkWidth - 2 * Edge) * double(k - From) / double(Shown - 1));
        // After the loop this still holds the newest measured point, which gets the dot. It is
        // split at its comma for the circle's centre.
        Last = std::to_string(X) + "," + std::to_string(Y(V));
        Points += (Points.empty() ? "" : " ") + Last;
    }
    if (Points.empty())
        return "";
    const std::string LowY = std::to_string(Y(R.Low)), HighY = std::to_string(Y(R.High));
    // Its look in the page's style (SparkStyle): a thousand of them on one page.
    const size_t Comma = Last.find(',');
    return "<svg class=\"spark\" viewBox=\"0 0 " + std::to_string(SparkWidth) + " " + std::to_string(SparkHeight) +
           "\" role=\"img\" aria-label=\"" + R.Title + ", " + std::to_string(Shown) + " runs\"><path d=\"M0 " + LowY +
           "H" + std::to_string(SparkWidth) + "M0 " + HighY + "H" + std::to_string(SparkWidth) + "\"/><polyline points=\"" +
           Points + "\"/><circle cx=\"" + Last.substr(0, Comma) + "\" cy=\"" + Last.substr(Comma + 1) + "\" r=\"1.5\"/></svg>";
}
