// Connecting to the board: the drain, the greeting and what Init prints.

#include "BoardFixture.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using SteadyClock = std::chrono::steady_clock;

struct GreetingCase
{
    const char* Name;
    GreetingKind Greeting;
    int Expected;
    const char* Printed;
};

std::ostream& operator<<(std::ostream& Out, const GreetingCase& Case)
{
    return Out << Case.Name;
}

class GreetingTest : public ::testing::TestWithParam<GreetingCase>
{
};

TEST_P(GreetingTest, InitResultAndPrintedCount)
{
    const GreetingCase& Case = GetParam();
    BoardSettings Settings;
    Settings.Greeting = Case.Greeting;
    BoardModel Board(Settings);
    std::string Link = UniqueLinkPath("greeting");
    ASSERT_TRUE(Board.Start(Link));

    std::string Printed;
    int Result;
    auto Start = SteadyClock::now();
    {
        FirmWare Host;
        ::testing::internal::CaptureStdout();
        Result = Host.Init(Link.c_str());
        Printed = ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
    }
    std::string AtDestruction = ::testing::internal::GetCapturedStdout();
    auto Elapsed = SteadyClock::now() - Start;

    EXPECT_EQ(Result, Case.Expected);
    EXPECT_EQ(Printed, Case.Printed);
    EXPECT_EQ(AtDestruction, Result == 1 ? "Close Firmware connection\n" : "");
    EXPECT_GE(Elapsed, std::chrono::milliseconds(300)); // the connection drain
    if (std::string(Case.Printed) == "0") {
        EXPECT_GT(Elapsed, std::chrono::milliseconds(10000));
    }
}

INSTANTIATE_TEST_SUITE_P(Greetings, GreetingTest,
                         ::testing::Values(GreetingCase{"Ok", GreetingKind::Ok, 1, "3"},
                                           GreetingCase{"CarriageReturn", GreetingKind::CrLf, -7, "-3"},
                                           GreetingCase{"No", GreetingKind::No, -8, "3"},
                                           GreetingCase{"K", GreetingKind::K, -8, "2"},
                                           GreetingCase{"Silence", GreetingKind::None, -7, "0"},
                                           GreetingCase{"InsideTheDrain", GreetingKind::Early, -7, "0"}),
                         [](const ::testing::TestParamInfo<GreetingCase>& Info) { return std::string(Info.param.Name); });

TEST(FirmWareInit, MissingDevicePrintsNothing)
{
    FirmWare Host;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Host.Init("/nonexistent/talvorn-board"), -2);
    Host.CloseFirmWare();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(FirmWareInit, ConnectedLinkClosesSilentlyWhenAskedAndWorksUntilThen)
{
    BoardModel Board;
    std::string Link = UniqueLinkPath("close");
    ASSERT_TRUE(Board.Start(Link));
    std::string Printed;
    {
        FirmWare Host;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(Host.Init(Link.c_str()), 1);
        EXPECT_EQ(Host.GetButtonStatus(), 0);
        Host.CloseFirmWare();
        EXPECT_EQ(Host.GetButtonStatus(), -1);
        Printed = ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
    }
    EXPECT_EQ(Printed, "3");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Board.Stats().Greetings, 1);
}

// The program, as the simulated robot starts it.
class BoardProgram : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (Child > 0) {
            kill(Child, SIGKILL);
            waitpid(Child, nullptr, 0);
        }
        unlink(Stats.c_str());
        unlink(Control.c_str());
        unlink(Link.c_str());
    }

    void Launch(std::vector<std::string> Arguments)
    {
        Child = fork();
        if (Child == 0) {
            std::vector<char*> Argv;
            std::string Program = TALVORN_BOARD_SIM;
            Argv.push_back(&Program[0]);
            for (std::string& Argument : Arguments)
                Argv.push_back(&Argument[0]);
            Argv.push_back(nullptr);
            execv(Argv[0], Argv.data());
            _exit(127);
        }
    }

    bool WaitFor(const std::function<bool()>& Condition, int TimeOut_ms)
    {
        auto Deadline = SteadyClock::now() + std::chrono::milliseconds(TimeOut_ms);
        while (!Condition()) {
            if (SteadyClock::now() > Deadline)
                return false;
            SleepMs(10);
        }
        return true;
    }

    void Command(const std::string& Line)
    {
        std::ofstream Fifo(Control);
        Fifo << Line << '\n';
    }

    std::string ReadStats()
    {
        std::ifstream File(Stats);
        std::stringstream Text;
        Text << File.rdbuf();
        return Text.str();
    }

    pid_t Child = -1;
    std::string Link = UniqueLinkPath("program");
    std::string Control = Link + ".control";
    std::string Stats = Link + ".stats";
};

TEST_F(BoardProgram, RunsControlsAndCountsThenRemovesItsLink)
{
    Launch({"--link", Link, "--control", Control, "--stats", Stats, "--battery-power", "18500"});
    ASSERT_TRUE(WaitFor([&] { return access(Link.c_str(), F_OK) == 0 && access(Control.c_str(), F_OK) == 0; }, 5000));

    FirmWare Host;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(Host.Init(Link.c_str()), 1);
    unsigned short Elec, Power;
    EXPECT_EQ(Host.GetBatteryVoltage_mV(&Elec, &Power), 1);
    EXPECT_EQ(Power, 18500);

    Command("press");
    EXPECT_TRUE(WaitFor([&] { return Host.GetButtonStatus() == 1; }, 3000));
    Command("release");
    EXPECT_TRUE(WaitFor([&] { return Host.GetButtonStatus() == 0; }, 3000));
    Command("fault bad-checksum");
    EXPECT_TRUE(WaitFor([&] { return Host.GetButtonStatus() == -3; }, 3000));
    Command("healthy");
    EXPECT_TRUE(WaitFor([&] { return Host.GetButtonStatus() == 0; }, 3000));
    EXPECT_TRUE(WaitFor([&] { return ReadStats().find("GetBatteryVoltage_mV 1\n") != std::string::npos; }, 3000))
        << ReadStats();

    kill(Child, SIGTERM);
    int Status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(Child, &Status, WNOHANG) == Child; }, 5000));
    Child = -1;
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
    EXPECT_NE(access(Link.c_str(), F_OK), 0);
    EXPECT_NE(access(Control.c_str(), F_OK), 0);
    EXPECT_NE(ReadStats().find("invalid_frames 0\n"), std::string::npos);
    ::testing::internal::GetCapturedStdout();
}

TEST_F(BoardProgram, HelpAndBadOptions)
{
    Launch({"--help"});
    int Status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(Child, &Status, WNOHANG) == Child; }, 5000));
    EXPECT_EQ(WEXITSTATUS(Status), 0);
    Launch({"--link", Link, "--roll", "flat"});
    ASSERT_TRUE(WaitFor([&] { return waitpid(Child, &Status, WNOHANG) == Child; }, 5000));
    Child = -1;
    EXPECT_EQ(WEXITSTATUS(Status), 2);
}

} // namespace
