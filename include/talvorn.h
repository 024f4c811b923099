#ifndef TALVORN_H
#define TALVORN_H

#include "DepthRig.h"
#include "DeviceLock.h"
#include "FirmWare.h"
#include "RangeScanner.h"

// The robot: its three device drivers and its configured settings.
// Several megabytes large (the camera's cloud arrays): never copied.
class Talvorn
{
public:
    static const int TextSize = 1024;

    // The settings' names in the configuration file.
    static constexpr const char* KeyRobotId = "Robot_ID";
    static constexpr const char* KeyFirmwareDevice = "Firmware_device";
    static constexpr const char* KeyLidarDevice = "Lidar_device";
    static constexpr const char* KeyDataDirectory = "Data_directory";
    static constexpr const char* KeyKinectConfigFile = "Kinect_config_file";

    // Results of LoadConfigFile: loaded; the file cannot be opened (fopen's
    // errno is left); a setting name with no value after it; a read error.
    static const char ConfigLoaded = 1;
    static const char ConfigNotOpened = -1;
    static const char ConfigValueMissing = -2;
    static const char ConfigReadError = -3;

    Talvorn();
    Talvorn(const Talvorn&) = delete;
    Talvorn& operator=(const Talvorn&) = delete;

    char Init(const char* Config_File_Path);
    char LoadConfigFile(const char* FileName);

    // Read-only views of the private settings, for the programs that share the reader.
    const char* Get_Firmware_device() const { return Firmware_device; }
    const char* Get_Lidar_device() const { return Lidar_device; }
    const char* Get_Kinect_config_file() const { return Kinect_config_file; }

    // Init's result when another program holds the robot's devices or they cannot
    // be locked (Devices tells which); nothing was touched.
    static const char DevicesHeld = -5;

    // Destroyed in reverse order: range scanner, controller board, camera, and
    // the devices' locks last, once all are closed.
    DeviceLock Devices;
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
