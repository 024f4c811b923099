#ifndef FLEETMETRICS_H
#define FLEETMETRICS_H

#include <cstddef>
#include <string>
#include <vector>

#include "FleetModel.h"
#include "RunSummary.h"

// Each robot of the fleet, its latest run and its state, in the Prometheus text
// exposition format, for node_exporter's textfile collector.
class FleetMetrics
{
public:
    static constexpr char Prefix[] = "talvorn_checkup_";
    static constexpr unsigned FileMode = 0644;

    // The latest run of each robot whose number is known, by robot number, by the
    // model's one rule for a latest run.
    static std::vector<size_t> Latest(const std::vector<RunSummary>& Runs);
    static std::string Text(const FleetModel& Fleet);
    // Written whole to a temporary name and renamed onto File. 0 or the errno.
    static int Write(const FleetModel& Fleet, const char* File);

    // A label value as the format quotes it: backslash, double quote and newline escaped.
    static std::string LabelValue(const std::string& Value);
};

#endif
