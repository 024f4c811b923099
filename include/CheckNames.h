#ifndef CHECKNAMES_H
#define CHECKNAMES_H

#include <cstring>

// Which check a report line belongs to, by the start of its message: a small,
// fixed set of names (the sequence's checks and the start-up steps), so that what
// counts or labels failures by check never carries free text from a record.
namespace CheckNames {

struct Entry
{
    const char* Name;          // lower case, digits and underscores only
    const char* MessageStart;  // the messages of that check start with this
};

constexpr char Other[] = "other"; // a message no check of this version prints

// First match wins: longer starts before the shorter ones they begin with.
constexpr Entry Table[] = {
    {"batteries", "Batteries voltage"},
    {"battery_electronics", "Batteries [electronics]"},
    {"battery_power", "Batteries [Power]"},
    {"push_button", "Push button"},
    {"push_button", "Push-button status"},
    {"inclinometer", "Roll and pitch"},
    {"roll", "Roll"},
    {"pitch", "Pitch"},
    {"kinect_tilt", "Set kinect tilt"},
    {"kinect_tilt", "Get kinect tilt"},
    {"kinect_tilt", "Kinect inclination"},
    {"servomotor", "Servomotor"},
    {"tracks", "Enabling track's motors"},
    {"tracks", "Set tracks velocity"},
    {"tracks", "Stop motors"},
    {"left_track", "Left track"},
    {"right_track", "Right track"},
    {"ultrasonic", "Getting range for US sensor"},
    {"disk_space", "Available space on disk"},
    {"disk_space", "Not enough space on disk"},
    {"data_directory", "Data directory creation"},
    // Start-up steps, as their error lines read.
    {"startup_config", "Error while loading config file"},
    {"startup_firmware", "Error while connecting to the FirmWare"},
    {"startup_lidar", "Error while connecting to the Lidar"},
    {"startup_kinect", "Error while connecting to the Kinect"},
};

inline const char* Of(const char* Message)
{
    for (const Entry& E : Table)
        if (strncmp(Message, E.MessageStart, strlen(E.MessageStart)) == 0)
            return E.Name;
    return Other;
}

} // namespace CheckNames

#endif
