#ifndef TALVORNSETTINGS_H
#define TALVORNSETTINGS_H

// The robot's five site settings and their reader, apart from the robot's
// drivers: a program that only needs the settings links nothing else.
class TalvornSettings
{
public:
    static const int TextSize = 1024;
    typedef char Text[TextSize];

    // The settings' names in the configuration file, in the order they are tested.
    static constexpr const char* KeyRobotId = "Robot_ID";
    static constexpr const char* KeyFirmwareDevice = "Firmware_device";
    static constexpr const char* KeyLidarDevice = "Lidar_device";
    static constexpr const char* KeyDataDirectory = "Data_directory";
    static constexpr const char* KeyKinectConfigFile = "Kinect_config_file";

    // Results of reading: loaded; the file cannot be opened (fopen's errno is
    // left); a setting name with no value after it; a read error; a value that
    // would not be kept whole (Refusal tells which and why).
    static const char ConfigLoaded = 1;
    static const char ConfigNotOpened = -1;
    static const char ConfigValueMissing = -2;
    static const char ConfigReadError = -3;
    static const char ConfigValueRefused = -4;

    // Where a reading puts the values: the settings' own fields or the robot's.
    struct Fields
    {
        int* Robot_ID;
        Text* Firmware_device;
        Text* Lidar_device;
        Text* Data_directory;
        Text* Kinect_config_file;
    };

    // The setting whose value was refused and why, in words; both empty when none was.
    struct Refusal
    {
        const char* Key;
        const char* Reason;
    };

    // Reads FileName into Into. Each key found overwrites its field; a failure
    // leaves the fields read before it. A text value is refused, its field left
    // as it was, when it is longer than a field holds, holds a NUL character, or
    // is followed on its line by a word that is not a setting name.
    static char Read(const char* FileName, const Fields& Into, Refusal* Why);

    TalvornSettings();
    TalvornSettings(const TalvornSettings&) = delete;
    TalvornSettings& operator=(const TalvornSettings&) = delete;

    // Read into these settings.
    char LoadConfigFile(const char* FileName);
    const Refusal& Refused() const { return LastRefusal; }

    int Robot_ID;
    Text Firmware_device;
    Text Lidar_device;
    Text Data_directory;
    Text Kinect_config_file;

private:
    Refusal LastRefusal;
};

#endif
