#include "talvorn.h"

#include <cstdio>

Talvorn::Talvorn() : Robot_ID(0), StopFlag(nullptr)
{
    Data_directory[0] = '\0';
    Firmware_device[0] = '\0';
    Lidar_device[0] = '\0';
    Kinect_config_file[0] = '\0';
}

void Talvorn::Set_StopFlag(const volatile sig_atomic_t* Flag)
{
    StopFlag = Flag;
    Firmware.Set_StopFlag(Flag);
    Hokuyo.Set_StopFlag(Flag);
    Kinect.Set_StopFlag(Flag);
}

// A stop is looked at before each device and after it: a step that a stop cut
// short is no failure to report.
char Talvorn::Init(const char* Config_File_Path)
{
    puts("Load config file");
    char Result = LoadConfigFile(Config_File_Path);
    if (Result != 1) {
        printf("Error #%d\n", Result);
        return -1;
    }
    // Before the first device is touched: a second program must not disturb the first.
    if (Devices.Take(Firmware_device) != DeviceLock::Taken || Devices.Take(Lidar_device) != DeviceLock::Taken)
        return DevicesHeld;

    if (Stopped())
        return InitStopped;
    printf("Connection to the Firmware (%s)\n", Firmware_device);
    Result = Firmware.Init(Firmware_device);
    if (Stopped())
        return InitStopped;
    if (Result != 1) {
        printf("Error #%d\n", Result);
        return -2;
    }

    printf("Connection to the Lidar (%s)\n", Lidar_device);
    Result = Hokuyo.Open(Lidar_device);
    if (Stopped())
        return InitStopped;
    if (Result != 1) {
        printf("Error #%d\n", Result);
        return -3;
    }

    puts("Connection to the Kinect");
    Result = Kinect.Init(Kinect_config_file);
    if (Stopped())
        return InitStopped;
    if (Result != 1) {
        printf("Error #%d\n", Result);
        return -4;
    }
    return 1;
}

char Talvorn::LoadConfigFile(const char* FileName)
{
    TalvornSettings::Refusal Why;
    const char Result = TalvornSettings::Read(
        FileName, {&Robot_ID, &Firmware_device, &Lidar_device, &Data_directory, &Kinect_config_file}, &Why);
    if (Result == ConfigValueRefused)
        printf("%s: %s\n", Why.Key, Why.Reason);
    return Result;
}
