/*
 * Feeds small config texts to LoadConfigFile() and compares its return code and the settings it
 * leaves behind. Each case is written to talvorn.conf in a temporary directory, loaded into a
 * newly made robot and read back, partly through TalvornInspector. The expected codes are 1 when
 * the text was read to its end, -1 when the file cannot be opened, -2 when a key has no usable
 * value and -3 when a read fails. Settings stored before a failure are expected to stay, so they
 * are compared in the failing cases too.
 */
#include <gtest/gtest.h>

#include <string>

#include "run_program.h"
#include "talvorn.h"

// Reads the robot's private settings for the assertions.
struct TalvornInspector
{
    // Access to these private members depends on Talvorn naming this struct as a friend, so its
    // name cannot change on one side only.
    static std::string FirmwareDevice(const Talvorn& Robot) { return Robot.Firmware_device; }
    static std::string LidarDevice(const Talvorn& Robot) { return Robot.Lidar_device; }
    static std::string KinectConfigFile(const Talvorn& Robot) { return Robot.Kinect_config_file; }
};

namespace {

// The cases fill this by position, so a new or moved field means changing the braces of the cases
// as well.
struct Settings
{
    int RobotId;
    std::string Firmware;
    std::string Lidar;
    std::string Data;
    std::string Kinect;
};

struct ConfigCase
{
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char* Name;
    std::string Content;
    int Result;
    Settings Expected;
};

// What a new robot holds; also expected when the very first value already fails.
const Settings Unset = {0, "", "", "", ""};
// The longest piece the cases expect to be stored as one value; characters after it are read as
// the next token.
const std::string Long1023(1023, 'a');

// GoogleTest prints a failing case through this operator; without it the message would show the
// raw bytes of the struct.
std::ostream& operator<<(std::ostream& Out, const ConfigCase& Case) { return Out << Case.Name; }

class ConfigFile : public ::testing::TestWithParam<ConfigCase>
{
};

// The robot object is megabytes large: keep it off the test's stack.
Talvorn& FreshRobot()
{
    // Each call deletes the robot of the call before, so a reference must not be kept across two
    // calls.
    static Talvorn* Robot = nullptr;
    delete Robot;
    Robot = new Talvorn;
    return *Robot;
}

TEST_P(ConfigFile, IsReadTokenByToken)
{
    const ConfigCase& Case = GetParam();
    TempDirectory Dir;
    Dir.WriteFile("talvorn.conf", Case.Content);
    Talvorn& Robot = FreshRobot();

    EXPECT_EQ(Robot.LoadConfigFile((Dir.Path() + "/talvorn.conf").c_str()), Case.Result);
    EXPECT_EQ(Robot.Robot_ID, Case.Expected.RobotId);
    EXPECT_EQ(TalvornInspector::FirmwareDevice(Robot), Case.Expected.Firmware);
    EXPECT_EQ(TalvornInspector::LidarDevice(Robot), Case.Expected.Lidar);
    EXPECT_EQ(std::string(Robot.Data_directory), Case.Expected.Data);
    EXPECT_EQ(TalvornInspector::KinectConfigFile(Robot), Case.Expected.Kinect);
}

// A number ends at its first non-digit: "12Lidar_device /dev/l" gives ID 12, and the rest of the
// word is then taken as a key. There are no remarks either: in "# Robot_ID is ..." the key is
// recognised and "is" is no number, hence -2 before the second line is reached. The smallest int
// is written -2147483647 - 1 because 2147483648 does not fit an int literal.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFile,
    ::testing::Values(
        ConfigCase{"Empty", "", 1, Unset},
        ConfigCase{"OnlyWhiteSpace", " \t\n\r\v\f\n", 1, Unset},
        ConfigCase{"AllKeys",
                   "Robot_ID 3\nFirmware_device /dev/ttyS0\nLidar_device /dev/ttyACM0\n"
                   "Data_directory /data\nKinect_config_file kinect.xml\n",
                   1, {3, "/dev/ttyS0", "/dev/ttyACM0", "/data", "kinect.xml"}},
        ConfigCase{"KeysInAnyOrderAndLayout", "Kinect_config_file\n\n  k.xml Robot_ID\t5 Data_directory /d", 1,
                   {5, "", "", "/d", "k.xml"}},
        ConfigCase{"NegativeId", "Robot_ID -7", 1, {-7, "", "", "", ""}},
        ConfigCase{"PlusSignedId", "Robot_ID +7", 1, {7, "", "", "", ""}},
        ConfigCase{"IdFollowedByLetters", "Robot_ID 12abc", 1, {12, "", "", "", ""}},
        ConfigCase{"RestOfTheIdWordIsTheNextToken", "Robot_ID 12Lidar_device /dev/l", 1, {12, "", "/dev/l", "", ""}},
        ConfigCase{"LargestId", "Robot_ID 2147483647", 1, {2147483647, "", "", "", ""}},
        ConfigCase{"SmallestId", "Robot_ID -2147483648", 1, {-2147483647 - 1, "", "", "", ""}},
        ConfigCase{"IdAboveInt", "Firmware_device /dev/f Robot_ID 2147483648", -2, {0, "/dev/f", "", "", ""}},
        ConfigCase{"IdBelowInt", "Robot_ID -2147483649", -2, Unset},
        ConfigCase{"HugeId", "Robot_ID 99999999999999999999999", -2, Unset},
        ConfigCase{"IdNotANumber", "Robot_ID three", -2, Unset},
        ConfigCase{"IdSignOnly", "Robot_ID +", -2, Unset},
        ConfigCase{"IdAsLastToken", "Data_directory /d Robot_ID", -2, {0, "", "", "/d", ""}},
        ConfigCase{"KeyInsideARemark", "# Robot_ID is the robot's number\nRobot_ID 4", -2, Unset},
        ConfigCase{"TextKeyAsLastToken", "Firmware_device /dev/f Lidar_device", -2, {0, "/dev/f", "", "", ""}},
        ConfigCase{"KeysMatchExactly", "robot_id 5 Robot_ID: 6 Lidar_device: /x LIDAR_DEVICE /y", 1, Unset},
        ConfigCase{"SameKeyTwice", "Lidar_device /dev/a Lidar_device /dev/b", 1, {0, "", "/dev/b", "", ""}},
        ConfigCase{"NoKeyAtAll", "just some words\nand more words", 1, Unset},
        ConfigCase{"ValueOf1023Characters", "Data_directory " + Long1023, 1, {0, "", "", Long1023, ""}},
        ConfigCase{"LongerValueReadInPieces", "Data_directory " + Long1023 + "Lidar_device /dev/l", 1,
                   {0, "", "/dev/l", Long1023, ""}},
        ConfigCase{"ValueSpellingALaterKeyIsOnlyAValue", "Data_directory Kinect_config_file /x", 1,
                   {0, "", "", "Kinect_config_file", ""}}),
    [](const ::testing::TestParamInfo<ConfigCase>& Info) { return std::string(Info.param.Name); });

TEST(ConfigFileErrors, MissingFileChangesNothing)
{
    Talvorn& Robot = FreshRobot();
    EXPECT_EQ(Robot.LoadConfigFile("/nonexistent/talvorn.conf"), -1);
    EXPECT_EQ(Robot.Robot_ID, 0);
    EXPECT_EQ(std::string(Robot.Data_directory), "");
}

TEST(ConfigFileErrors, ReadErrorEndsTheReading)
{
    // A directory opens for reading but every read of it fails.
    TempDirectory Dir;
    Talvorn& Robot = FreshRobot();
    EXPECT_EQ(Robot.LoadConfigFile(Dir.Path().c_str()), -3);
}

} // namespace
