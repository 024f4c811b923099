#include "talvorn.h"
Talvorn::Talvorn() : Robot_ID(0) { Data_directory[0] = Firmware_device[0] = Lidar_device[0] = Kinect_config_file[0] = '\0'; }
char Talvorn::Init(const char*) { return -1; }
char Talvorn::LoadConfigFile(const char*) { return -1; }
