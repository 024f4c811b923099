#ifndef RUNHISTORY_H
#define RUNHISTORY_H

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <QColor>
#include <QRect>

// What the history shows of one check-up record.
struct RunSummary
{
    std::string Path;
    std::string Start; // as recorded: local time with its UTC offset
    time_t StartUtc = 0;
    int Robot = 0;
    std::string Verdict;
    int Errors = 0;
    // NaN where the run printed no such value.
    double BatteryElectronics_V;
    double BatteryPower_V;
    double Roll_rad;
    double Pitch_rad;

    RunSummary();
};

// One panel of the plot: where it sits and the values it spans.
struct PlotPanel
{
    QRect Area;
    double Min = 0;
    double Max = 1;
    int Y(double Value) const;
};

// The check-up records found under a data root, oldest first.
class RunHistory
{
public:
    static const char RecordName[];
    static constexpr int PlotWidth = 1000;
    static constexpr int PlotHeight = 720;
    // The check-up's own limits.
    static constexpr double BatteryMin_V = 20.0;
    static constexpr double BatteryMax_V = 25.0;
    static constexpr double RollPitchLimit_rad = 0.056;
    static constexpr QRgb LimitColour = 0xffd62728;
    static constexpr QRgb ElectronicsColour = 0xff1f77b4;
    static constexpr QRgb PowerColour = 0xffff7f0e;
    static constexpr QRgb RollColour = 0xff2ca02c;
    static constexpr QRgb PitchColour = 0xff9467bd;

    // Reads every record under Root; one that cannot be read is named on Errors
    // and skipped. Returns false when Root itself cannot be walked.
    bool Load(const char* Root, FILE* Errors);
    void Print(FILE* Out) const;
    // Needs a Qt GUI application object for its text.
    bool Plot(const char* File) const;
    void Layout(PlotPanel* Batteries, PlotPanel* Inclination) const;
    int X(const PlotPanel& Panel, size_t Run) const;

    const std::vector<RunSummary>& Runs() const { return Loaded; }

    // Reading one record: false and a reason when it is not one.
    static bool ReadRecord(const std::string& Text, RunSummary* Run, std::string* Reason);
    static bool ParseTime(const std::string& Text, time_t* Utc);
    static std::string FormatLine(const RunSummary& Run);

private:
    std::vector<RunSummary> Loaded;
};

#endif
