// The configuration file through the real reader. The input is the whole
// file, held in memory and opened by its /proc path.
#include "Require.h"
#include "TalvornSettings.h"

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
alignas(TalvornSettings) unsigned char SettingsStorage[sizeof(TalvornSettings)];

// Every text field behind its terminator is filled, so a value stored
// without its NUL shows.
void FillTextFields(TalvornSettings& Settings)
{
    char* Fields[] = {Settings.Firmware_device, Settings.Lidar_device, Settings.Data_directory,
                      Settings.Kinect_config_file};
    for (char* Field : Fields)
        memset(Field + 1, Filler, TalvornSettings::TextSize - 1);
}

bool Terminated(const char* Field)
{
    return memchr(Field, '\0', TalvornSettings::TextSize) != nullptr;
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
    // Fresh settings for each file: the settings of the last one do not carry.
    TalvornSettings* Settings = new (SettingsStorage) TalvornSettings;
    FillTextFields(*Settings);
    const char Result = Settings->LoadConfigFile(FilePath);
    Require(Result == TalvornSettings::ConfigLoaded || Result == TalvornSettings::ConfigValueMissing ||
                Result == TalvornSettings::ConfigReadError || Result == TalvornSettings::ConfigValueRefused,
            "config result");
    Require((Result == TalvornSettings::ConfigValueRefused) == (Settings->Refused().Key[0] != '\0'),
            "a refusal names its setting");
    Require(Terminated(Settings->Firmware_device) && Terminated(Settings->Lidar_device) &&
                Terminated(Settings->Data_directory) && Terminated(Settings->Kinect_config_file),
            "text settings end within their field");
    Settings->~TalvornSettings();
    return 0;
}
