#ifndef TALVORN_H
#define TALVORN_H

#include <csignal>

#include "DepthRig.h"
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

    // Result of Init when the stop flag was set during the start-up: no
    // further device was opened and nothing was printed for the step.
    static const char InitStopped = 0;

    Talvorn();
    Talvorn(const Talvorn&) = delete;
    Talvorn& operator=(const Talvorn&) = delete;

    // The flag a stop signal sets: the start-up ends between its steps, and the
    // drivers' waits end, once it is set.
    void Set_StopFlag(const volatile sig_atomic_t* Flag);
    char Init(const char* Config_File_Path);
    char LoadConfigFile(const char* FileName);

    // Read-only views of the private settings, for the programs that share the reader.
    const char* Get_Firmware_device() const { return Firmware_device; }
    const char* Get_Lidar_device() const { return Lidar_device; }
    const char* Get_Kinect_config_file() const { return Kinect_config_file; }

    // Destroyed in reverse order: range scanner, controller board, camera.
    DepthRig Kinect;
    FirmWare Firmware;
    RangeScanner Hokuyo;
    char Data_directory[TextSize];
    int Robot_ID;

private:
    friend struct TalvornInspector; // tests read the private settings

    bool Stopped() const { return StopFlag != nullptr && *StopFlag != 0; }

    const volatile sig_atomic_t* StopFlag;
    char Firmware_device[TextSize];
    char Lidar_device[TextSize];
    char Kinect_config_file[TextSize];
};

#endif
