/*
 * Starts the robot in a fixed order: the settings come first because they name the devices and the
 * file that the firmware, Lidar and Kinect steps use. The first step that does not give 1 ends
 * Init with a code of its own, which main.cpp turns into a message.
 */
#include "talvorn.h"

#include <cstdio>

Talvorn::Talvorn() : Robot_ID(0)
{
    // Read stores only the keys it finds, so a missing key leaves its path empty.
    Data_directory[0] = '\0';
    Firmware_device[0] = '\0';
    Lidar_device[0] = '\0';
    Kinect_config_file[0] = '\0';
}

char Talvorn::Init(const char* Config_File_Path)
{
    puts("Load config file");
    char Result = LoadConfigFile(Config_File_Path);
    if (Result != 1) {
        printf("Error #%d\n", Result);
        return -1;
    }

    printf("Connection to the Firmware (%s)\n", Firmware_device);
    Result = Firmware.Init(Firmware_device);
    if (Result != 1) {
        printf("Error #%d\n", Result);
        return -2;
    }

    printf("Connection to the Lidar (%s)\n", Lidar_device);
    Result = Hokuyo.Open(Lidar_device);
    if (Result != 1) {
        printf("Error #%d\n", Result);
        return -3;
    }

    puts("Connection to the Kinect");
    Result = Kinect.Init(Kinect_config_file);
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
    // Why is filled only for a refused value; Init prints the number in every failure.
    if (Result == ConfigValueRefused)
        printf("%s: %s\n", Why.Key, Why.Reason);
    return Result;
}
