// Runs the real program from a directory beside a config directory and compares
// everything it prints, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "run_program.h"

namespace {

const std::string Program = ROBOT_CHECKUP_EXE;
// Cursor home and clear screen come first, then the title in bold blue; these escape bytes are
// part of the comparison.
const std::string Header = "\033[H\033[2J\n"
                           "\t\t\033[1;34m:::::::::          Talvorn          :::::::::  \033[0m \n\n";
const std::string LoadingFailed = "Error while loading config file\t\t\t\t\t\t\033[1;31m[ERROR]\033[0m\n";
const int TimeOut_s = 60;

class StartUp : public ::testing::Test
{
protected:
    // Run() starts the program in bin, so the directory must exist first.
    void SetUp() override { Dir.MakeDirectory("bin"); }

    ProgramRun RunWithConfig(const std::string& Config)
    {
        Dir.MakeDirectory("config");
        Dir.WriteFile("config/talvorn.conf", Config);
        return Run();
    }

    // Every start here must exit with 0, even one that prints an error. The expectations are
    // non-fatal, so the caller still compares the output.
    ProgramRun Run()
    {
        ProgramRun Result = RunProgram(Program, {}, Dir.Path() + "/bin", TimeOut_s);
        EXPECT_FALSE(Result.TimedOut);
        EXPECT_EQ(Result.ExitStatus, 0);
        return Result;
    }

    // Googletest builds a new fixture for each test, so no config is left over from another.
    TempDirectory Dir;
};

// Not even the config directory exists here.
TEST_F(StartUp, WithoutConfigFile)
{
    EXPECT_EQ(Run().Output, Header + "Load config file\nError #-1\n" + LoadingFailed);
}

TEST_F(StartUp, KeyWithoutValue)
{
    EXPECT_EQ(RunWithConfig("Robot_ID 1\nFirmware_device\n").Output,
              Header + "Load config file\nError #-2\n" + LoadingFailed);
}

// The value would end at "/media/usb"; "stick" is the text left over. The start stops there, with
// no connection attempt.
TEST_F(StartUp, PathWithASpaceIsNamedNotCut)
{
    EXPECT_EQ(RunWithConfig("Robot_ID 1\nData_directory /media/usb stick\nFirmware_device /nonexistent/ttyBoard\n").Output,
              Header + "Load config file\nData_directory: value followed by more text on its line\nError #-4\n" +
                  LoadingFailed);
}

// A directory takes the file's name: it exists, yet cannot be read as a file, even by root.
TEST_F(StartUp, UnreadableConfigFile)
{
    Dir.MakeDirectory("config");
    Dir.MakeDirectory("config/talvorn.conf");
    EXPECT_EQ(Run().Output, Header + "Load config file\nError #-3\n" + LoadingFailed);
}

// Two settings on one line, with no final newline, still load. This -2 follows the connection
// line, so it comes from the board and not the config, and the output ends before any lidar line.
TEST_F(StartUp, ControllerBoardDeviceMissing)
{
    EXPECT_EQ(RunWithConfig("Firmware_device /nonexistent/ttyBoard Lidar_device /nonexistent/ttyLidar").Output,
              Header +
                  "Load config file\n"
                  "Connection to the Firmware (/nonexistent/ttyBoard)\n"
                  "Error #-2\n"
                  "Error while connecting to the FirmWare\t\t\t\t\t\033[1;31m[ERROR]\033[0m\n");
}

} // namespace
