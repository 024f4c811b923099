#ifndef TALVORN_H
#define TALVORN_H

#include <csignal>

#include "DepthRig.h"
#include "DeviceLock.h"
#include "FirmWare.h"
#include "RangeScanner.h"
#include "TalvornSettings.h"

// The robot: its three device drivers and its configured settings.
// Several megabytes large (the camera's cloud arrays): never copied.
class Talvorn
{
public:
    static const int TextSize = TalvornSettings::TextSize;

    // The settings' names in the configuration file.
    static constexpr const char* KeyRobotId = TalvornSettings::KeyRobotId;
    static constexpr const char* KeyFirmwareDevice = TalvornSettings::KeyFirmwareDevice;
    static constexpr const char* KeyLidarDevice = TalvornSettings::KeyLidarDevice;
    static constexpr const char* KeyDataDirectory = TalvornSettings::KeyDataDirectory;
    static constexpr const char* KeyKinectConfigFile = TalvornSettings::KeyKinectConfigFile;

    // Results of LoadConfigFile, as TalvornSettings reads.
    static const char ConfigLoaded = TalvornSettings::ConfigLoaded;
    static const char ConfigNotOpened = TalvornSettings::ConfigNotOpened;
    static const char ConfigValueMissing = TalvornSettings::ConfigValueMissing;
    static const char ConfigReadError = TalvornSettings::ConfigReadError;
    static const char ConfigValueRefused = TalvornSettings::ConfigValueRefused;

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
    // Reads the settings into the robot; a refused value is named on the console.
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

    bool Stopped() const { return StopFlag != nullptr && *StopFlag != 0; }

    const volatile sig_atomic_t* StopFlag;
    char Firmware_device[TextSize];
    char Lidar_device[TextSize];
    char Kinect_config_file[TextSize];
};

#endif
