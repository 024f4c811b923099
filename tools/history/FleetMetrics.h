#ifndef FLEETMETRICS_H
#define FLEETMETRICS_H

#include <cstddef>
#include <string>
#include <vector>

#include "RunHistory.h"

// The latest check-up of each robot, in the Prometheus text exposition format, for
// node_exporter's textfile collector.
class FleetMetrics
{
public:
    static constexpr char Prefix[] = "talvorn_checkup_";
    static constexpr unsigned FileMode = 0644;

    // The latest run of each robot whose number is known, by robot number: the latest
    // known start wins, and a run without one only over runs without one.
    static std::vector<size_t> Latest(const std::vector<RunSummary>& Runs);
    static std::string Text(const std::vector<RunSummary>& Runs);
    // Written whole to a temporary name and renamed onto File. 0 or the errno.
    static int Write(const std::vector<RunSummary>& Runs, const char* File);

    // A label value as the format quotes it: backslash, double quote and newline escaped.
    static std::string LabelValue(const std::string& Value);
};

#endif
