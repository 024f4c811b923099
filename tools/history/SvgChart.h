#ifndef SVGCHART_H
#define SVGCHART_H

#include <string>
#include <vector>

#include "RunSummary.h"

// The report's charts, as inline SVG of the page's width: a robot's readings over time
// with the check-up's limits, and the small trend line of a reading beside a robot's name.
class SvgChart
{
public:
    static constexpr int Width = 1168; // the page's, in its own units
    static constexpr int Height = 300;
    static constexpr int SparkWidth = 100;
    static constexpr int SparkHeight = 20;
    static constexpr size_t SparkRuns = 30; // the newest runs a trend line shows
    static const char SparkStyle[];         // the trend lines' look, for the page's style

    struct Line
    {
        const char* Name;
        const char* Colour;
        size_t Reading; // RunReadings::Id
    };

    // Lines of one unit over the runs Charted (indices into Runs, oldest first); a run
    // that failed a check of a line's reading is ringed on that line.
    static std::string Trend(const std::string& Id, const std::string& Title, const Line* Lines, size_t LineCount,
                             const std::vector<RunSummary>& Runs, const std::vector<size_t>& Charted);
    // The reading of the newest SparkRuns of Charted, its limits drawn faintly. Empty
    // when none was measured.
    static std::string Spark(size_t Reading, const std::vector<RunSummary>& Runs,
                             const std::vector<size_t>& Charted);
    // A coordinate, with a decimal point whatever the locale.
    static std::string Coordinate(double V);
};

#endif
