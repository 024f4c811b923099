#ifndef RANGESCANNER_H
#define RANGESCANNER_H

#include <signal.h>

// Driver of the Hokuyo laser range finder (SCIP 2.0 on a serial line).
//
// Open: 1, or -1 the device not opened (open's errno); -2 no SCIP 2.0 answer
// to the switch; -3 the laser not switched on.
// Scan link codes: -1 the request not sent (errno); -2 no reply, or not the
// expected line, in time; -3 the status is not 00 (refused, e.g. laser off);
// -4 a bad time stamp or check sum.
// Scan results beyond the time stamp and the link codes:
//   -5 the reply holds more values than the request can produce (nothing
//      is written beyond that bound);
//   -6 Start, End or Cluster does not fit its field of the command line
//      (Start and End 0 to 9999, Cluster 0 to 99); nothing is sent.
class RangeScanner
{
public:
    RangeScanner();
    ~RangeScanner();
    RangeScanner(const RangeScanner&) = delete; // one owner for the descriptor
    RangeScanner& operator=(const RangeScanner&) = delete;

    // While *Flag is set, every line wait ends at once, as a time-out does
    // (null: no flag).
    void Set_StopFlag(const volatile sig_atomic_t* Flag);

    char Open(const char* DevicePort);
    int Close();

    int GetDistance(int Start, int End, int Cluster, int* Distance);
    int GetDistanceIntensity(int Start, int End, int* Distance, int* Intensity);
    int GetDistanceIntensityAGC(int Start, int End, int* Distance, int* Intensity, int* AGC);

    int Laser_On();
    int Laser_Off();

private:
    friend struct RangeScannerInspector; // tests drive the line machinery

    int Switch_SCIP2();
    int Read(char* Buffer, int Buf_Size, long TimeOut);
    char CheckSum(char* Buffer);
    int Decode4c(char* Buffer);
    int Decode3c(char* Buffer);

    void ConfigureLine();
    void CloseDescriptor();
    int SendCommand(const char* Cmd);
    bool ReadLineIs(char* Buffer, int Buf_Size, const char* Expected);
    bool ReadTimeStamp(char* Buffer, int Buf_Size, int* TimeStamp);
    // Sends Cmd, its spaces made zeros, and fills each array with at most
    // Capacity values and the end mark.
    template <int NbArrays> int Scan(char* Cmd, int* const (&Arrays)[NbArrays], int Capacity)
    {
        return ScanInto(Cmd, Arrays, NbArrays, Capacity);
    }
    int ScanInto(char* Cmd, int* const* Arrays, int NbArrays, int Capacity);

    int fd;
    bool LidarConnected;
    const volatile sig_atomic_t* StopFlag;
};

#endif
