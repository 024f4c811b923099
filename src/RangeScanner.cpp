// Placeholder until the range-finder driver lands.
#include "RangeScanner.h"

RangeScanner::RangeScanner() : fd(-1), LidarConnected(false) {}
RangeScanner::~RangeScanner() {}
char RangeScanner::Open(const char*) { return -1; }
int RangeScanner::Close() { LidarConnected = false; return -1; }
int RangeScanner::GetDistance(int, int, int, int*) { return -1; }
int RangeScanner::GetDistanceIntensity(int, int, int*, int*) { return -1; }
int RangeScanner::GetDistanceIntensityAGC(int, int, int*, int*, int*) { return -1; }
int RangeScanner::Laser_On() { return -1; }
int RangeScanner::Laser_Off() { return -1; }
int RangeScanner::Switch_SCIP2() { return -1; }
int RangeScanner::Read(char*, int, long) { return -2; }
char RangeScanner::CheckSum(char*) { return -1; }
int RangeScanner::Decode4c(char*) { return 0; }
int RangeScanner::Decode3c(char*) { return 0; }
long RangeScanner::TimeOut(char) { return 0; }
