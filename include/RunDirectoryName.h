#ifndef RUNDIRECTORYNAME_H
#define RUNDIRECTORYNAME_H

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

// The name of a run directory under the data root, written by the check-up, its
// record and the capture, and read back by the history:
//   Talvorn<id>_<d>-<m>-<yyyy>_<h>-<m>-<s>[_capture][_<n>]
// in the robot's local time; _capture marks a talvorn-capture run, _<n> (2 to
// MaxSameSecond) a later run of the same second.
namespace RunDirectoryName {

constexpr mode_t Mode = 0700;
constexpr char Prefix[] = "Talvorn";
constexpr char CaptureSuffix[] = "_capture";
constexpr int MaxSameSecond = 99; // Name, then Name_2 ... Name_99

// Root/Talvorn<id>_<d>-<m>-<yyyy>_<h>-<m>-<s>. Returns snprintf's count: >= Size when cut.
inline int Format(char* Path, size_t Size, const char* Root, int Robot_ID, const struct tm* Time)
{
    return snprintf(Path, Size, "%s/%s%d_%d-%d-%d_%d-%d-%d", Root, Prefix, Robot_ID, Time->tm_mday, Time->tm_mon + 1,
                    Time->tm_year + 1900, Time->tm_hour, Time->tm_min, Time->tm_sec);
}

// The Run-th name of the same second: Name itself for 1, Name_<Run> after it.
inline int FormatRun(char* Path, size_t Size, const char* Name, int Run)
{
    return Run == 1 ? snprintf(Path, Size, "%s", Name) : snprintf(Path, Size, "%s_%d", Name, Run);
}

struct Parts
{
    int Robot = 0;
    struct tm Local = {}; // tm_year, tm_mon, tm_mday, tm_hour, tm_min, tm_sec as named
    bool Capture = false;
    int Run = 1; // 1, or the _<n> of a later run of the same second
};

// Reads a directory's own name (no root) back; false when it is not one of these.
inline bool Parse(const char* Name, Parts* Out)
{
    Parts P;
    int D, Mo, Y, H, Mi, S, Length = 0;
    const size_t PrefixLength = sizeof Prefix - 1;
    if (strncmp(Name, Prefix, PrefixLength) != 0 || Name[PrefixLength] < '0' || Name[PrefixLength] > '9' ||
        sscanf(Name + PrefixLength, "%d_%d-%d-%d_%d-%d-%d%n", &P.Robot, &D, &Mo, &Y, &H, &Mi, &S, &Length) != 7)
        return false;
    if (D < 1 || D > 31 || Mo < 1 || Mo > 12 || Y < 1900 || H < 0 || H > 23 || Mi < 0 || Mi > 59 || S < 0 || S > 60)
        return false;
    const char* Rest = Name + PrefixLength + Length;
    const size_t CaptureLength = sizeof CaptureSuffix - 1;
    if (strncmp(Rest, CaptureSuffix, CaptureLength) == 0) {
        P.Capture = true;
        Rest += CaptureLength;
    }
    if (*Rest == '_') {
        int Run = 0, Used = 0;
        if (sscanf(Rest + 1, "%d%n", &Run, &Used) != 1 || Rest[1] < '0' || Rest[1] > '9' || Run < 2 ||
            Run > MaxSameSecond)
            return false;
        P.Run = Run;
        Rest += 1 + Used;
    }
    if (*Rest != '\0')
        return false;
    P.Local.tm_year = Y - 1900;
    P.Local.tm_mon = Mo - 1;
    P.Local.tm_mday = D;
    P.Local.tm_hour = H;
    P.Local.tm_min = Mi;
    P.Local.tm_sec = S;
    *Out = P;
    return true;
}

} // namespace RunDirectoryName

#endif
