// The fleet as one line for a monitoring system, by the plugins' convention.
#include "FleetCheck.h"

#include <algorithm>

#include "RunReadings.h"
#include "TextEscape.h"

namespace {

const char Service[] = "TALVORN";
const size_t RobotsNamed = 5; // in the line; the rest are counted

// The robots' counts, the records not read and, for one robot, its latest readings.
std::string PerformanceData(const FleetModel& Fleet)
{
    // Space-separated label=value pairs, as the plugin convention wants them after the bar.
    std::string Data = "robots=" + std::to_string(Fleet.Robots().size());
    for (const StateLook& Look : FleetModel::Looks)
        Data += std::string(" ") + Look.Key + "=" + std::to_string(Fleet.CountIn(Look.State));
    Data += " unread=" + std::to_string(Fleet.UnreadCount());
    // These labels carry no robot number, so with several robots they would collide.
    if (Fleet.Robots().size() == 1 && Fleet.Robots()[0].Latest != nullptr) {
        const RobotStatus& R = Fleet.Robots()[0];
        if (R.Latest->StartKnown)
            Data += " age=" + std::to_string(R.Age_s) + "s";
        // The empty field after the value is the warning range; the check-up's limits go in as the
        // critical range, low:high.
        for (size_t w = 0; w < RunReadings::Count; w++)
            if (R.Values[w].InLatest)
                Data += std::string(" ") + RunReadings::Table[w].Key + "=" + RunReadings::Shortest(R.Values[w].Value) +
                        ";;" + RunReadings::Shortest(RunReadings::Table[w].Low) + ":" +
                        RunReadings::Shortest(RunReadings::Table[w].High);
    }
    return Data;
}

// Record text on the one line: escaped, and no bar, which would start the performance data.
std::string Shown(const std::string& Text)
{
    // The replacement holds no bar itself, so the search loop comes to an end.
    std::string Out = TextEscape::Printable(Text);
    for (size_t At; (At = Out.find('|')) != std::string::npos;)
        Out.replace(At, 1, "\\x7c");
    return Out;
}

std::string Counted(size_t Count, const char* One, const char* Many)
{
    return std::to_string(Count) + " " + (Count == 1 ? One : Many);
}

} // namespace

FleetCheck::Status FleetCheck::Of(const FleetModel& Fleet)
{
    // Indexed by status number, of which Unknown is the highest.
    bool Seen[Unknown + 1] = {};
    for (const RobotStatus& R : Fleet.Robots())
        Seen[FleetModel::Look(R.State).CheckStatus] = true;
    // Critical is tested before Unknown although its number is lower, so taking the highest number
    // seen would not do. An empty fleet counts as Unknown, not as Ok.
    if (Seen[Critical])
        return Critical;
    if (Seen[Unknown] || Fleet.UnreadCount() > 0 || Fleet.Robots().empty())
        return Unknown;
    return Seen[Warning] ? Warning : Ok;
}

std::string FleetCheck::Line(const FleetModel& Fleet)
{
    const Status S = Of(Fleet);
    std::string Text;
    size_t Attention = 0;
    for (size_t i : Fleet.ByAttention()) {
        const RobotStatus& R = Fleet.Robots()[i];
        if (!FleetModel::Look(R.State).Attention)
            continue;
        // Only the first robots are named, but the count goes on. With 7 of 9 robots in need, five
        // are named, followed by "and 2 more".
        if (Attention < RobotsNamed)
            Text += (Attention == 0 ? "" : ", ") + FleetModel::Name(R) + " " + Shown(Fleet.StateText(R));
        Attention++;
    }
    if (Attention > RobotsNamed)
        Text += " and " + std::to_string(Attention - RobotsNamed) + " more";
    const size_t Robots = Fleet.Robots().size();
    // A single robot in need of attention matches none of these branches and keeps just its name
    // and state, without a count.
    if (Robots == 0)
        Text = "no check-up records";
    else if (Attention == 0)
        Text = Robots == 1 ? FleetModel::Name(Fleet.Robots()[0]) + " passed" : "all " + Counted(Robots, "robot", "robots") + " passed";
    else if (Robots > 1)
        Text = Counted(Attention, "robot", "robots") + " of " + std::to_string(Robots) + " need attention: " + Text;
    if (Fleet.UnreadCount() > 0)
        Text += "; " + Counted(Fleet.UnreadCount(), "record", "records") + " not read";
    // The bar ends the text for people and starts the performance data, which is why Shown takes
    // bars out of record text.
    return std::string(Service) + " " + StatusWords[S] + " - " + Text + " | " + PerformanceData(Fleet);
}
