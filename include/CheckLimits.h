#ifndef CHECKLIMITS_H
#define CHECKLIMITS_H

// The check-up's limits, shared by the checks and by what reads their records
// (the history, its report, its metrics): a value passes when it lies within
// them, both bounds included.
namespace CheckLimits {

constexpr unsigned short BatteryMin_mV = 20000;
constexpr unsigned short BatteryMax_mV = 25000;
constexpr double MilliVoltsPerVolt = 1000.0;
constexpr double BatteryMin_V = BatteryMin_mV / MilliVoltsPerVolt;
constexpr double BatteryMax_V = BatteryMax_mV / MilliVoltsPerVolt;

constexpr double RollPitchLimit_rad = 0.056; // either way from level

constexpr double KinectTargetTilt = 0.0;
constexpr double KinectTiltLimit = 1.25;

constexpr double MinFreeSpace_Go = 32.0;

} // namespace CheckLimits

#endif
