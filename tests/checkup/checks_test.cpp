// Single checks against the board model on a real pty: limits, pass counters,
// acknowledgement waits and the data directory. The camera is not connected,
// so its LED requests are refused quietly.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "BoardModel.h"
#include "CheckUp.h"
#include "run_program.h"
#include "talvorn.h"
#include "transcript.h"

struct CheckUpInspector
{
    using Check = void (CheckUp::*)(Talvorn*);
    static Check Batteries() { return &CheckUp::Check_Batteries; }
    static Check PushButton() { return &CheckUp::Check_PushButton; }
    static Check Inclinometer() { return &CheckUp::Check_Inclinometer; }
    static Check Servomotor() { return &CheckUp::Check_Servomotor; }
    static Check Tracks() { return &CheckUp::Check_Tracks; }
    static Check UltraSonic() { return &CheckUp::Check_UltraSonic; }
    static Check DataDirectory() { return &CheckUp::Check_DataDirectory; }
};

namespace {

const int HostTimeOut_ms = 5000;
const int OperatorPolls = 3; // button polls before the simulated operator presses

// Runs Action once, from a thread of its own, as soon as Condition holds.
class OnCondition
{
public:
    OnCondition(std::function<bool()> Condition, std::function<void()> Action)
        : Worker([this, Condition, Action] {
              while (!Stopping) {
                  if (Condition()) {
                      Action();
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          })
    {
    }
    ~OnCondition()
    {
        Stopping = true;
        Worker.join();
    }

private:
    std::atomic<bool> Stopping{false};
    std::thread Worker;
};

class Checks : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        Link = new TempDirectory;
        BoardSettings Settings;
        Settings.AutoPressAfter = OperatorPolls;
        Board = new BoardModel(Settings);
        ASSERT_TRUE(Board->Start(Link->Path() + "/board"));
        Robot = new Talvorn;
        testing::internal::CaptureStdout();
        const char Connected = Robot->Firmware.Init((Link->Path() + "/board").c_str());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(Connected, 1);
    }

    static void TearDownTestSuite()
    {
        delete Robot;
        delete Board;
        delete Link;
    }

    void SetUp() override
    {
        if (Robot == nullptr)
            GTEST_SKIP() << "no board";
    }

    std::string Run(CheckUpInspector::Check Check)
    {
        CheckUp Verif;
        testing::internal::CaptureStdout();
        (Verif.*Check)(Robot);
        return testing::internal::GetCapturedStdout();
    }

    static void Set(std::function<void(BoardSettings&)> Change) { Board->Configure(Change); }
    static int Requests(char Opcode) { return Board->RequestCount(static_cast<unsigned char>(Opcode)); }

    static int Count(const std::string& Text, const std::string& Part)
    {
        int n = 0;
        for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1))
            n++;
        return n;
    }

    static TempDirectory* Link;
    static BoardModel* Board;
    static Talvorn* Robot;
};

TempDirectory* Checks::Link = nullptr;
BoardModel* Checks::Board = nullptr;
Talvorn* Checks::Robot = nullptr;

struct BatteryCase
{
    unsigned short Elec_mV;
    unsigned short Power_mV;
    std::string Expected;
};

class BatteryWindow : public Checks, public ::testing::WithParamInterface<BatteryCase>
{
};

TEST_P(BatteryWindow, IsTestedOnMillivolts)
{
    Set([](BoardSettings& s) {
        s.BatteryElec_mV = GetParam().Elec_mV;
        s.BatteryPower_mV = GetParam().Power_mV;
    });
    EXPECT_EQ(Run(CheckUpInspector::Batteries()), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, BatteryWindow,
    ::testing::Values(
        BatteryCase{20000, 25000, Transcript().Ok("Batteries [electronics] 20.00V").Ok("Batteries [Power] 25.00V").Bytes()},
        BatteryCase{19999, 25001,
                    Transcript()
                        .Acknowledged("Batteries [electronics] 20.00V")
                        .Acknowledged("Batteries [Power] 25.00V")
                        .Bytes()}),
    [](const ::testing::TestParamInfo<BatteryCase>& Info) {
        return std::to_string(Info.param.Elec_mV) + "mV_" + std::to_string(Info.param.Power_mV) + "mV";
    });

TEST_F(Checks, BatteryRequestFailureEndsTheCheck)
{
    Set([](BoardSettings& s) {
        s.Fault = ReplyFault::BadChecksum;
        s.FaultOpcodes = "b";
    });
    const std::string Printed = Run(CheckUpInspector::Batteries());
    Set([](BoardSettings& s) { s.Fault = ReplyFault::None; });
    EXPECT_EQ(Printed, Transcript().Acknowledged("Batteries voltage, error while requesting data").Bytes());
}

struct RollCase
{
    const char* Name;
    float Roll;
    std::string Expected;
};

std::ostream& operator<<(std::ostream& Out, const BatteryCase& Case) { return Out << Case.Elec_mV; }
std::ostream& operator<<(std::ostream& Out, const RollCase& Case) { return Out << Case.Name; }

class RollWindow : public Checks, public ::testing::WithParamInterface<RollCase>
{
};

TEST_P(RollWindow, IsTestedOnTheWidenedReading)
{
    Set([](BoardSettings& s) {
        s.Roll = GetParam().Roll;
        s.Pitch = 0.0f;
    });
    EXPECT_EQ(Run(CheckUpInspector::Inclinometer()), GetParam().Expected + Transcript().Ok("Pitch 0.000 radians").Bytes());
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RollWindow,
    ::testing::Values(
        RollCase{"FloatNearestTheLimit", 0.056f, Transcript().Acknowledged("Roll, value out of range 0.056 radians").Bytes()},
        RollCase{"FloatBelowTheLimit", std::nextafter(0.056f, 0.0f), Transcript().Ok("Roll 0.056 radians").Bytes()},
        RollCase{"FloatNearestTheNegativeLimit", -0.056f,
                 Transcript().Acknowledged("Roll, value out of range -0.056 radians").Bytes()},
        RollCase{"FloatAboveTheNegativeLimit", std::nextafter(-0.056f, 0.0f), Transcript().Ok("Roll -0.056 radians").Bytes()},
        RollCase{"NotANumber", std::nanf(""), Transcript().Acknowledged("Roll, value out of range   nan radians").Bytes()}),
    [](const ::testing::TestParamInfo<RollCase>& Info) { return std::string(Info.param.Name); });

TEST_F(Checks, ButtonHeldDuringItsCheckGivesThePlainLineWithoutWaiting)
{
    Set([](BoardSettings& s) {
        s.ButtonHeld = true;
        s.AutoPressAfter = 0;
    });
    const int PollsBefore = Requests('p');
    EXPECT_EQ(Run(CheckUpInspector::PushButton()), "Push-button status \t\t\t\t\t ERROR \n");
    EXPECT_EQ(Requests('p'), PollsBefore + 1);
}

TEST_F(Checks, FailedFirstServoReadingKeepsTheLoopGoing)
{
    Set([](BoardSettings& s) {
        s.ServoPosition = 511; // where an unread position would already count as on target
        s.ServoStuck = true;
        s.Fault = ReplyFault::BadChecksum;
        s.FaultOpcodes = "s";
    });
    // The board answers again, and the servo moves, once the operator is asked.
    OnCondition Recover([] { return Requests('p') > 0; },
                        [] {
                            Set([](BoardSettings& s) {
                                s.Fault = ReplyFault::None;
                                s.ServoStuck = false;
                            });
                        });
    const int PollsBefore = Requests('p');
    const std::string Printed = Run(CheckUpInspector::Servomotor());
    ASSERT_GT(Requests('p'), PollsBefore);
    EXPECT_EQ(Printed, Transcript()
                           .Ok("Servomotor set speed")
                           .Ok("Servomotor set position")
                           .Acknowledged("Servomotor get position, error while requesting data")
                           .Ok("Servomotor (Pos=512)")
                           .Bytes());
}

TEST_F(Checks, ServoTimeOutComesWithThe1502ndReadingAndEachAfter)
{
    Set([](BoardSettings& s) {
        s.ServoPosition = 300;
        s.ServoStuck = true;
    });
    const int ReadingsBefore = Requests('s');
    OnCondition Free([ReadingsBefore] { return Requests('s') - ReadingsBefore >= 1503; },
                     [] { Set([](BoardSettings& s) { s.ServoStuck = false; }); });
    const std::string Printed = Run(CheckUpInspector::Servomotor());
    const int Readings = Requests('s') - ReadingsBefore;
    EXPECT_GE(Readings, 1504);
    EXPECT_EQ(Count(Printed, "Servomotor motion TimeOut"), Readings - 1501);
    EXPECT_EQ(Count(Printed, Transcript::Prompt), Readings - 1501);
}

TEST_F(Checks, TrackTimeOutsCountBothTracksTogether)
{
    // The left track moves; the right one only after 60 readings of its own.
    Set([](BoardSettings& s) { s.Stuck = StuckTrack::Right; });
    const int Before = Requests('m');
    std::atomic<int> LeftReadings{0};
    OnCondition Second([] { return Requests('V') > 0 && Requests('V') % 2 == 0; },
                       [&LeftReadings, Before] { LeftReadings = Requests('m') - Before; });
    OnCondition Free([&LeftReadings, Before] { return LeftReadings > 0 && Requests('m') - Before >= LeftReadings + 60; },
                     [] { Set([](BoardSettings& s) { s.Stuck = StuckTrack::None; }); });
    const std::string Printed = Run(CheckUpInspector::Tracks());
    const int Readings = Requests('m') - Before;

    ASSERT_GT(LeftReadings, 0);
    ASSERT_LT(LeftReadings, 150);
    EXPECT_EQ(Count(Printed, "Left track motion, TimeOut reached"), 0);
    EXPECT_EQ(Count(Printed, "Right track motion, TimeOut reached"), std::max(0, Readings - 201));
    EXPECT_EQ(Count(Printed, "Right track motion (Pos="), 1);
}

TEST_F(Checks, FailedFirstTrackReadingKeepsTheLoopGoing)
{
    Set([](BoardSettings& s) {
        s.Fault = ReplyFault::BadStatus;
        s.FaultOpcodes = "m";
    });
    OnCondition Recover([] { return Requests('p') > 0; }, [] { Set([](BoardSettings& s) { s.Fault = ReplyFault::None; }); });
    const int PollsBefore = Requests('p');
    const std::string Printed = Run(CheckUpInspector::Tracks());
    ASSERT_GT(Requests('p'), PollsBefore);
    EXPECT_EQ(Count(Printed, "Left track motion, error while requesting data"), 1);
    EXPECT_TRUE(std::regex_search(Printed, std::regex("Left track motion \\(Pos=[0-9]{4,}\\)")));
}

TEST_F(Checks, UltraSonicRangesOfTheThreeSensors)
{
    EXPECT_EQ(Run(CheckUpInspector::UltraSonic()), Transcript()
                                                       .Ok("Getting range for US sensor 1 : 57 cm")
                                                       .Ok("Getting range for US sensor 2 : 120 cm")
                                                       .Ok("Getting range for US sensor 3 : 230 cm")
                                                       .Bytes());
}

TEST_F(Checks, UltraSonicRequestRefused)
{
    Set([](BoardSettings& s) {
        s.Fault = ReplyFault::BadStatus;
        s.FaultOpcodes = "U";
    });
    const std::string Printed = Run(CheckUpInspector::UltraSonic());
    Set([](BoardSettings& s) { s.Fault = ReplyFault::None; });
    EXPECT_EQ(Printed, Transcript()
                           .Acknowledged("Getting range for US sensor 1, error while requesting data")
                           .Acknowledged("Getting range for US sensor 2, error while requesting data")
                           .Acknowledged("Getting range for US sensor 3, error while requesting data")
                           .Bytes());
}

TEST_F(Checks, ButtonFailuresDuringTheWaitArePrintedAndTheWaitGoesOn)
{
    Set([](BoardSettings& s) {
        s.Fault = ReplyFault::Silent;
        s.FaultOpcodes = "p";
    });
    const int PollsBefore = Requests('p');
    OnCondition Recover([PollsBefore] { return Requests('p') - PollsBefore >= 2; },
                        [] { Set([](BoardSettings& s) { s.Fault = ReplyFault::None; }); });
    CheckUp Verif;
    testing::internal::CaptureStdout();
    Verif.DisplayErrorMessageAndValid(Robot, "Some check");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              Transcript()
                  .Error("Some check")
                  .Text(Transcript::Prompt)
                  .Text("\nError -2 while getting button status\n\nError -2 while getting button status\n\033[K")
                  .Bytes());
}

class DataDirectory : public Checks
{
protected:
    std::string ExpectedName(time_t When)
    {
        struct tm ti;
        localtime_r(&When, &ti);
        char Name[128];
        snprintf(Name, sizeof Name, "/Talvorn%d_%d-%d-%d_%d-%d-%d", Robot->Robot_ID, ti.tm_mday, ti.tm_mon + 1,
                 ti.tm_year + 1900, ti.tm_hour, ti.tm_min, ti.tm_sec);
        return Name;
    }

    void SetRoot(const std::string& Root) { snprintf(Robot->Data_directory, Talvorn::TextSize, "%s", Root.c_str()); }

    TempDirectory Root;
};

TEST_F(DataDirectory, IsNamedAfterTheRobotAndTheLocalTime)
{
    Robot->Robot_ID = -3;
    SetRoot(Root.Path());
    const time_t Before = time(nullptr);
    const std::string Printed = Run(CheckUpInspector::DataDirectory());
    const time_t After = time(nullptr);

    EXPECT_EQ(Printed, Transcript().Ok("Data directory creation").Bytes());
    const std::string Made = Robot->Data_directory;
    EXPECT_TRUE(Made == Root.Path() + ExpectedName(Before) || Made == Root.Path() + ExpectedName(After)) << Made;
    struct stat Info;
    ASSERT_EQ(stat(Made.c_str(), &Info), 0);
    EXPECT_TRUE(S_ISDIR(Info.st_mode));
    EXPECT_EQ(Info.st_mode & 0077, 0u);
}

TEST_F(DataDirectory, CreationFailuresKeepThePath)
{
    Robot->Robot_ID = 3;
    for (const std::string& Parent : {Root.Path() + "/missing", Root.Path()}) {
        SetRoot(Parent);
        const time_t Now = time(nullptr);
        const std::string Name = ExpectedName(Now);
        if (Parent == Root.Path())
            mkdir((Parent + Name).c_str(), 0700); // the same robot, the same second
        const std::string Printed = Run(CheckUpInspector::DataDirectory());
        if (time(nullptr) != Now)
            continue; // the second changed under the check: nothing to compare
        EXPECT_EQ(Printed, Transcript().Acknowledged("Data directory creation").Bytes()) << Parent;
        EXPECT_EQ(std::string(Robot->Data_directory), Parent + Name);
    }
}

TEST_F(DataDirectory, RootTooLongForTheFieldCreatesNothing)
{
    Robot->Robot_ID = 3;
    const std::string LongRoot = Root.Path() + "/" + std::string(1000 - Root.Path().size(), 'r');
    SetRoot(LongRoot);
    EXPECT_EQ(Run(CheckUpInspector::DataDirectory()), Transcript().Acknowledged("Data directory creation").Bytes());
    EXPECT_EQ(std::string(Robot->Data_directory), LongRoot);
    struct stat Info;
    EXPECT_NE(stat(LongRoot.c_str(), &Info), 0);
}

} // namespace
