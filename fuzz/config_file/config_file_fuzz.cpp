// The configuration file through the real reader. The input is the whole
// file, held in memory and opened by its /proc path.
#include "Require.h"
#include "talvorn.h"

#include <new>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace
{
const unsigned char Filler = 0xA5;

int File = -1;
char FilePath[64];
alignas(Talvorn) unsigned char RobotStorage[sizeof(Talvorn)];

// Every text field behind its terminator is filled, so a value stored
// without its NUL shows.
void FillTextFields(Talvorn& Robot)
{
    char* Fields[] = {const_cast<char*>(Robot.Get_Firmware_device()), const_cast<char*>(Robot.Get_Lidar_device()),
                      Robot.Data_directory, const_cast<char*>(Robot.Get_Kinect_config_file())};
    for (char* Field : Fields)
        memset(Field + 1, Filler, Talvorn::TextSize - 1);
}

bool Terminated(const char* Field)
{
    return memchr(Field, '\0', Talvorn::TextSize) != nullptr;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    File = memfd_create("talvorn.conf", 0);
    Require(File >= 0, "memory file");
    snprintf(FilePath, sizeof FilePath, "/proc/self/fd/%d", File);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    Require(ftruncate(File, 0) == 0 && pwrite(File, Data, Size, 0) == static_cast<ssize_t>(Size), "config written");
    // A fresh robot for each file: the settings of the last one do not carry.
    Talvorn* Robot = new (RobotStorage) Talvorn;
    FillTextFields(*Robot);
    const char Result = Robot->LoadConfigFile(FilePath);
    Require(Result == 1 || Result == -2 || Result == -3, "config result");
    Require(Terminated(Robot->Get_Firmware_device()) && Terminated(Robot->Get_Lidar_device()) &&
                Terminated(Robot->Data_directory) && Terminated(Robot->Get_Kinect_config_file()),
            "text settings end within their field");
    Robot->~Talvorn();
    return 0;
}
