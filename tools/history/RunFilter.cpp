// The window of runs shown.
#include "RunFilter.h"

#include <algorithm>

// Tests each run against the window's conditions and returns the indices of those that pass. With
// robots listed, a run of no known robot fails whatever its number says.
bool RunFilter::Includes(bool Known, int Robot) const
{
    return Robots.empty() || (Known && std::find(Robots.begin(), Robots.end(), Robot) != Robots.end());
}

bool RunFilter::Matches(const RunSummary& Run) const
{
    if (!Includes(Run.RobotKnown, Run.Robot))
        return false;
    if (!Verdicts.empty() && std::find(Verdicts.begin(), Verdicts.end(), Run.Verdict) == Verdicts.end())
        return false;
    if ((HasSince || HasUntil) && !Run.StartKnown)
        return false;
    return (!HasSince || Run.StartUtc >= Since) && (!HasUntil || Run.StartUtc <= Until);
}

std::vector<size_t> RunFilter::Select(const std::vector<RunSummary>& Runs) const
{
    std::vector<size_t> Kept;
    for (size_t i = 0; i < Runs.size(); i++)
        if (Matches(Runs[i]))
            Kept.push_back(i);
    // Last counts after the other conditions: with Last 2, kept indices 1, 4, 6, 9 become 6, 9.
    if (Last != 0 && Kept.size() > Last)
        Kept.erase(Kept.begin(), Kept.end() - static_cast<long>(Last));
    return Kept;
}
