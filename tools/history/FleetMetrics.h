#ifndef FLEETMETRICS_H
#define FLEETMETRICS_H

#include <cstddef>
#include <ctime>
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
    // Unread: the records that could not be read; Now: when the metrics are written.
    static std::string Text(const std::vector<RunSummary>& Runs, size_t Unread, time_t Now);
    // Written whole to a temporary name and renamed onto File. 0 or the errno.
    static int Write(const std::vector<RunSummary>& Runs, size_t Unread, time_t Now, const char* File);

    // A label value as the format quotes it: backslash, double quote and newline escaped.
    static std::string LabelValue(const std::string& Value);
};

#endif
