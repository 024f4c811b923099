#ifndef RUNFILTER_H
#define RUNFILTER_H

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "RunSummary.h"

// The window: which runs are shown. Every condition given must hold. Times and
// verdicts select runs, never robots: a robot with no run in them is still listed.
// Robots narrows the fleet itself to those robots.
struct RunFilter
{
    std::vector<int> Robots;            // any robot when empty
    std::vector<std::string> Verdicts;  // any verdict when empty
    bool HasSince = false;              // runs of no known start fail a time condition
    time_t Since = 0;
    bool HasUntil = false;
    time_t Until = 0;                   // inclusive
    size_t Last = 0;                    // the latest ones only; all when 0

    bool Matches(const RunSummary& Run) const; // all but Last
    bool Narrows() const { return !Robots.empty() || !Verdicts.empty() || HasSince || HasUntil || Last != 0; }
    bool Includes(bool Known, int Robot) const; // a robot of the fleet shown
    // The runs of Runs (oldest first) in the window, as indices, oldest first.
    std::vector<size_t> Select(const std::vector<RunSummary>& Runs) const;
};

#endif
