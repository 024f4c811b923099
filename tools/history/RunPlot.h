#ifndef RUNPLOT_H
#define RUNPLOT_H

#include <cstddef>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include <QColor>
#include <QRect>

#include "AxisTicks.h"
#include "RunSummary.h"

// One robot's runs in the plot's legend.
struct RobotSummary
{
    int Robot = 0;
    bool RobotKnown = false;
    int Runs = 0;
    int Failed = 0;
    int Aborted = 0;
    const RunSummary* Last = nullptr; // the latest run
    // The latest voltages measured, NaN when no run measured one.
    double BatteryElectronics_V = std::numeric_limits<double>::quiet_NaN();
    double BatteryPower_V = std::numeric_limits<double>::quiet_NaN();
};

// One panel of the plot: where it sits, the values it spans and its round ticks.
struct PlotPanel
{
    QRect Area;
    double Min = 0;
    double Max = 1;
    double Step = 1; // between two ticks: 1, 2 or 5 times a power of ten
    int Y(double Value) const;
};

// The time axis: spaced by real time.
struct TimeAxis
{
    time_t From = 0;
    time_t To = 1;
    int Left = 0;
    int Width = 1;
    int X(time_t Time) const;
};

// Where everything of the plot goes, for drawing it and for checking it.
struct PlotLayout
{
    static constexpr size_t PanelCount = 4; // electronics, power, roll, pitch
    PlotPanel Panels[PanelCount];
    TimeAxis Time;
    std::vector<TimeTick> Ticks;
    QRect Strip; // every run's verdict
    // Too many runs for their rings and lines: small points, the verdicts on the strip only.
    bool Dense = false;
    // The robots in the order of RunHistory::Robots(), and their colours.
    std::vector<std::pair<RobotSummary, QRgb>> Robots;
    size_t IndexOf(const RunSummary& Run) const; // in Robots
    QRgb ColourOf(const RunSummary& Run) const;
};

#endif
