#ifndef TALVORN_H
#define TALVORN_H

#include "DepthRig.h"
#include "FirmWare.h"
#include "RangeScanner.h"

// The robot: its three device drivers and its configured settings.
// Several megabytes large (the camera's cloud arrays): never copied.
class Talvorn
{
public:
    static const int TextSize = 1024;

    Talvorn();
    Talvorn(const Talvorn&) = delete;
    Talvorn& operator=(const Talvorn&) = delete;

    char Init(const char* Config_File_Path);
    char LoadConfigFile(const char* FileName);

    // Destroyed in reverse order: range scanner, controller board, camera.
    DepthRig Kinect;
    FirmWare Firmware;
    RangeScanner Hokuyo;
    char Data_directory[TextSize];
    int Robot_ID;

private:
    friend struct TalvornInspector; // tests read the private settings

    char Firmware_device[TextSize];
    char Lidar_device[TextSize];
    char Kinect_config_file[TextSize];
};

#endif
