#ifndef RUNHISTORY_H
#define RUNHISTORY_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <QColor>

#include "FleetModel.h"
#include "RunSummary.h"

struct PlotLayout;
struct RobotSummary;

// The walk: every check-up record under one or more data roots, read as one fleet,
// oldest first, and what could not be read.
class RunHistory
{
public:
    // Reads every record under the roots. A record that cannot be read, a directory
    // that cannot be listed and a root that cannot be walked are named on Errors,
    // kept in Unread and skipped. Only regular files are opened as records. Symbolic
    // links are followed, each directory read once; with Beneath, only where they
    // stay beneath the root they were met under. Returns false when no root could
    // be walked.
    bool Load(const std::vector<std::string>& Roots, bool Beneath, FILE* Errors);
    bool Load(const char* Root, FILE* Errors);

    const std::vector<RunSummary>& Runs() const { return Loaded; }
    const std::vector<UnreadRecord>& Unread() const { return NotRead; }
    size_t SkippedCount() const { return NotRead.size(); }
    size_t RecordCount() const { return Records; }
    // Only these runs (oldest first), for a view that shows the window's runs alone.
    void Keep(std::vector<RunSummary> Runs) { Loaded = std::move(Runs); }

    // ---- The plot's entry points, until the plot has its own.
    static constexpr int PlotWidth = 1200;
    static constexpr int PlotHeight = 900;
    static constexpr QRgb LimitColour = 0xffd62728; // also the ring of a failed run
    static constexpr QRgb AbortedColour = 0xff303030;
    static constexpr int MarkRadius = 6;        // of the ring around a failed or aborted run
    // The batteries, roll and pitch over time, one colour per robot (the fleet as a
    // band past a handful of robots), the limits dashed; PNG or JPEG by the file's
    // extension; the robots named with their state in the fleet, when given. False and
    // the reason when it cannot be written. Needs a Qt GUI application object for its text.
    bool Plot(const char* File, const FleetModel* Fleet, std::string* Reason) const;
    void Layout(PlotLayout* Layout) const;
    // A robot's colour, from its number, the same in every plot; never the limits' red.
    static QRgb RobotColour(size_t Number);
    // One per robot, known robots by number, then the runs of no known robot.
    std::vector<RobotSummary> Robots() const;

private:
    std::vector<RunSummary> Loaded;
    std::vector<UnreadRecord> NotRead;
    size_t Records = 0;
};

#endif
