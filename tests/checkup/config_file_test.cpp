/*
 * Checks how a configuration file of keys and values is turned into settings, once through the
 * full robot object and once through the smaller settings class. Each table row holds file text,
 * the expected return code, the settings held afterwards and any refusal. The parameterised test
 * writes the text to a temporary file, loads it through both classes and converts each result to
 * one common form for comparison. Two separate tests cover a file that cannot be opened and one
 * that cannot be read.
 */
#include <gtest/gtest.h>

#include <string>

#include "TalvornSettings.h"
#include "run_program.h"
#include "talvorn.h"

// Reads the robot's private settings for the assertions.
struct TalvornInspector
{
    // Returning std::string copies the text, so a result stays usable after the robot it came from
    // has been deleted.
    static std::string FirmwareDevice(const Talvorn& Robot) { return Robot.Firmware_device; }
    static std::string LidarDevice(const Talvorn& Robot) { return Robot.Lidar_device; }
    static std::string KinectConfigFile(const Talvorn& Robot) { return Robot.Kinect_config_file; }
};

namespace {

// Text is held as std::string so that comparisons look at characters, not pointers. The table
// fills this by position, so reordering the members would silently swap expected values of the
// same type.
struct Settings
{
    int RobotId;
    std::string Firmware;
    std::string Lidar;
    std::string Data;
    std::string Kinect;
};

// The setting a refused value is named by, and the reason given; empty when none is.
struct Refusal
{
    std::string Key;
    std::string Reason;
};

struct ConfigCase
{
    // Also becomes the suffix of the generated test name, so it must be unique in the table and
    // made of letters and digits.
    const char* Name;
    // A std::string rather than a C string, because some rows hold a NUL in the middle; those rows
    // pass an explicit length, such as 28, or the text would end at the NUL.
    std::string Content;
    // 1 means the file was read to its end, even if it held no key; -2 a missing or unusable
    // value, and -4 a refused one.
    int Result;
    // Checked for failed loads too: settings stored before the failing key stay, and nothing after
    // it is taken.
    Settings Expected;
    Refusal Refused = {};
};

const Settings Unset = {0, "", "", "", ""};
// These two lengths sit on either side of the limit: 1023 characters are accepted whole, 1024 are
// refused.
const std::string Long1023(1023, 'a');
const std::string Long1024(1024, 'a');
const Refusal TooLong = {"Data_directory", "value longer than 1023 characters"};
// Applies when the text after a value is not itself a key: "/media/usb stick" is refused, while
// "/f Lidar_device /l" on one line is accepted.
const Refusal MoreText = {"Data_directory", "value followed by more text on its line"};

// GoogleTest finds this operator when it prints a parameter, so a failure shows the row's name
// instead of a dump of bytes.
std::ostream& operator<<(std::ostream& Out, const ConfigCase& Case) { return Out << Case.Name; }

class ConfigFile : public ::testing::TestWithParam<ConfigCase>
{
};

// The robot object is megabytes large: keep it off the test's stack.
Talvorn& FreshRobot()
{
    // Each call deletes the robot handed out before, so an earlier reference must not be used
    // after a new call. The first call deletes a null pointer, which does nothing.
    static Talvorn* Robot = nullptr;
    delete Robot;
    Robot = new Talvorn;
    return *Robot;
}

Settings Held(const Talvorn& Robot)
{
    return {Robot.Robot_ID, TalvornInspector::FirmwareDevice(Robot), TalvornInspector::LidarDevice(Robot),
            Robot.Data_directory, TalvornInspector::KinectConfigFile(Robot)};
}

Settings Held(const TalvornSettings& Read)
{
    return {Read.Robot_ID, Read.Firmware_device, Read.Lidar_device, Read.Data_directory, Read.Kinect_config_file};
}

// EXPECT rather than ASSERT lets one run report every setting that differs.
void ExpectSettings(const Settings& Got, const Settings& Expected)
{
    EXPECT_EQ(Got.RobotId, Expected.RobotId);
    EXPECT_EQ(Got.Firmware, Expected.Firmware);
    EXPECT_EQ(Got.Lidar, Expected.Lidar);
    EXPECT_EQ(Got.Data, Expected.Data);
    EXPECT_EQ(Got.Kinect, Expected.Kinect);
}

// The robot and the settings the tools read alone take the file the same way.
TEST_P(ConfigFile, IsReadTokenByToken)
{
    const ConfigCase& Case = GetParam();
    TempDirectory Dir;
    Dir.WriteFile("talvorn.conf", Case.Content);
    const std::string File = Dir.Path() + "/talvorn.conf";
    Talvorn& Robot = FreshRobot();
    TalvornSettings Read;

    EXPECT_EQ(Robot.LoadConfigFile(File.c_str()), Case.Result);
    ExpectSettings(Held(Robot), Case.Expected);
    EXPECT_EQ(Read.LoadConfigFile(File.c_str()), Case.Result);
    ExpectSettings(Held(Read), Case.Expected);
    // The refusal is read from the settings object alone; both strings are expected to be empty
    // for -2 as well as for 1.
    EXPECT_EQ(Read.Refused().Key, Case.Refused.Key);
    EXPECT_EQ(Read.Refused().Reason, Case.Refused.Reason);
}

// Rows mostly probe token boundaries. In "Robot_ID 12Lidar_device /dev/l" the number stops after
// 12, and the rest of that word is read as the next key, giving id 12 and lidar "/dev/l". In
// "Firmware_device /dev/f Robot_ID 2147483648" the id is one above the largest int, so the result
// is -2 with the firmware kept and the id still 0. The smallest int is written as -2147483647 - 1
// because the literal 2147483648 does not fit an int.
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
        ConfigCase{"ValueOf1024CharactersIsRefused", "Data_directory " + Long1024 + "\n", -4, Unset, TooLong},
        ConfigCase{"LongerValueIsRefusedNotCut", "Firmware_device /f\nData_directory " + Long1023 + "Lidar_device /l",
                   -4, {0, "/f", "", "", ""}, TooLong},
        ConfigCase{"LongPlainWordIsNotCutIntoAKey", Long1023 + "Robot_ID 5", 1, Unset},
        ConfigCase{"PathWithASpaceIsRefused", "Data_directory /media/usb stick\nRobot_ID 4", -4, Unset, MoreText},
        ConfigCase{"RemarkAfterAValueIsRefused", "Lidar_device /dev/ttyACM0\t# the scanner", -4, Unset,
                   {"Lidar_device", "value followed by more text on its line"}},
        ConfigCase{"RefusedValueKeepsTheOneBefore", "Data_directory /a\nData_directory /b c", -4,
                   {0, "", "", "/a", ""}, MoreText},
        ConfigCase{"KeyAfterAValueOnItsLine", "Firmware_device /f Lidar_device /l Robot_ID 2", 1,
                   {2, "/f", "/l", "", ""}},
        ConfigCase{"WhiteSpaceEndsTheLine", "Data_directory /d \t\r\nstick\n", 1, {0, "", "", "/d", ""}},
        ConfigCase{"ValueHoldingANulIsRefused", std::string("Kinect_config_file k.xml\0.x\n", 28), -4, Unset,
                   {"Kinect_config_file", "value holds a NUL character"}},
        ConfigCase{"WordHoldingANulIsNoKey", std::string("Robot_ID\0x 5", 12), 1, Unset},
        ConfigCase{"ValueSpellingALaterKeyIsOnlyAValue", "Data_directory Kinect_config_file\n/x", 1,
                   {0, "", "", "Kinect_config_file", ""}}),
    [](const ::testing::TestParamInfo<ConfigCase>& Info) { return std::string(Info.param.Name); });

TEST(ConfigFileErrors, MissingFileChangesNothing)
{
    // A new robot is needed here, since the checks below compare against its initial values, 0 and
    // empty text.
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
    // Opening succeeds, so the code is -3 and not the -1 of a file that cannot be opened.
    EXPECT_EQ(Robot.LoadConfigFile(Dir.Path().c_str()), -3);
}

} // namespace
