#ifndef RANGESCANNER_H
#define RANGESCANNER_H

// Driver of the Hokuyo laser range finder (SCIP 2.0 on a serial line).
class RangeScanner
{
public:
    RangeScanner();
    ~RangeScanner();

    char Open(const char* DevicePort);
    int Close();

    int GetDistance(int Start, int End, int Cluster, int* Distance);
    int GetDistanceIntensity(int Start, int End, int* Distance, int* Intensity);
    int GetDistanceIntensityAGC(int Start, int End, int* Distance, int* Intensity, int* AGC);

    int Laser_On();
    int Laser_Off();

private:
    int Switch_SCIP2();
    int Read(char* Buffer, int Buf_Size, long TimeOut);
    char CheckSum(char* Buffer);
    int Decode4c(char* Buffer);
    int Decode3c(char* Buffer);
    long TimeOut(char Status);

    int fd;
    bool LidarConnected;
};

#endif
