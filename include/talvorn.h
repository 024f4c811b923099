#ifndef TALVORN_H
#define TALVORN_H

#include "DepthRig.h"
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

    Talvorn();
    Talvorn(const Talvorn&) = delete;
    Talvorn& operator=(const Talvorn&) = delete;

    char Init(const char* Config_File_Path);
    // Reads the settings into the robot; a refused value is named on the console.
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

    char Firmware_device[TextSize];
    char Lidar_device[TextSize];
    char Kinect_config_file[TextSize];
};

#endif
