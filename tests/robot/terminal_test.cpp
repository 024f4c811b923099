// Runs the simulated robot in a real terminal (tmux, 80 x 24), presses the
// button from its keyboard, and reads the screen as the operator sees it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramRunner.h"
#include "run_program.h"

namespace {

const std::string Launcher = SIM_ROBOT_LAUNCHER;
const char Prompt[] = "Press the robot button to ignore the error";
const char ButtonFailure[] = "Error -2 while getting button status";
// Counted from 0: nine tab stops of eight columns. "[ERROR]" then ends at column 78 and still fits
// in a row of 80.
const size_t StatusColumn = 72;
const int ScreenWait_s = 60;

const int TmuxTimeOut_ms = 30000;

// Blank rows are kept, so an index into the result is a row number, which the tests use to look at
// the row below a message.
std::vector<std::string> Lines(const std::string& Text)
{
    std::vector<std::string> Result;
    std::stringstream Stream(Text);
    std::string Line;
    while (std::getline(Stream, Line))
        Result.push_back(Line);
    return Result;
}

class Terminal : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The pid gives each test process a tmux server of its own, so kill-server cannot end that
        // of another one.
        Socket = "robot_checkup_test_" + std::to_string(getpid());
        // The echo marks the end of the run for WaitFor. The sleep keeps the pane alive
        // afterwards, since tmux would close the session with its last command and the final
        // screen could not be read.
        const std::string Command = "'" + Launcher + "' --keyboard --scenario low-power-battery --workspace '" +
                                    Workspace.Path() + "'; echo RUN-ENDED; sleep 600";
        // Reading /dev/null as configuration keeps the user's tmux settings out, and the fixed
        // size makes rows and columns predictable.
        Tmux({"-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24", "-s", "checkup", Command});
    }

    // The server leaves the client's process group: it is ended here, with what runs in its pane.
    void TearDown() override { Tmux({"kill-server"}); }

    std::string Tmux(const std::vector<std::string>& Arguments)
    {
        TestHarness::ProgramLaunch Launch;
        Launch.Argv = {"/usr/bin/tmux", "-L", Socket};
        Launch.Argv.insert(Launch.Argv.end(), Arguments.begin(), Arguments.end());
        Launch.TimeOut_ms = TmuxTimeOut_ms;
        const TestHarness::ProgramResult Run = TestHarness::RunProgram(Launch);
        // Errors are appended so that a failed tmux command shows up in the message of the
        // assertion that prints this text.
        return Run.Output + Run.Errors;
    }

    // The visible screen, or with History the scrolled-off lines above it too.
    std::vector<std::string> Screen(bool History = false)
    {
        std::vector<std::string> Arguments = {"capture-pane", "-p", "-t", "checkup"};
        if (History)
            Arguments.insert(Arguments.end(), {"-S", "-500"});
        return Lines(Tmux(Arguments));
    }

    // Counts matches in the history too, so text that has scrolled off still counts, as does text
    // from an earlier step. A match must lie within one row.
    bool WaitFor(const std::string& Text, int Occurrences = 1)
    {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ScreenWait_s);
        while (std::chrono::steady_clock::now() < Deadline) {
            int Seen = 0;
            for (const std::string& Line : Screen(true))
                for (size_t At = Line.find(Text); At != std::string::npos; At = Line.find(Text, At + 1))
                    Seen++;
            if (Seen >= Occurrences)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    void Board(const std::string& Command)
    {
        // The stream is flushed and closed at the end of the function, so the command has been
        // written before the caller's next step.
        std::ofstream Control(Workspace.Path() + "/board.ctl");
        Control << Command << "\n";
    }

    void PressKey() { Tmux({"send-keys", "-t", "checkup", "x"}); }

    // Returns the topmost match, or -1; callers check for -1 before they use the row as an index.
    int RowOf(const std::vector<std::string>& Screen, const std::string& Text)
    {
        for (size_t Row = 0; Row < Screen.size(); Row++)
            if (Screen[Row].find(Text) != std::string::npos)
                return static_cast<int>(Row);
        return -1;
    }

    void ExpectStatusesInColumn72(const std::vector<std::string>& Screen)
    {
        int Statuses = 0;
        for (const std::string& Line : Screen) {
            for (const char* Status : {"[OK]", "[ERROR]"}) {
                const size_t At = Line.find(Status);
                if (At != std::string::npos) {
                    Statuses++;
                    EXPECT_EQ(At, StatusColumn) << Line;
                }
            }
        }
        // Without this an empty screen would pass, as the loop would have compared nothing.
        EXPECT_GT(Statuses, 0);
    }

    TempDirectory Workspace;
    std::string Socket;
};

TEST_F(Terminal, StatusColumnPromptAndAcknowledgements)
{
    // First wait: the power battery is low.
    ASSERT_TRUE(WaitFor(Prompt)) << Tmux({"capture-pane", "-p", "-t", "checkup"});
    // One snapshot serves the checks that follow, so they all describe the same moment.
    std::vector<std::string> Waiting = Screen();
    ExpectStatusesInColumn72(Waiting);
    const int ErrorRow = RowOf(Waiting, "Batteries [Power] 18.50V");
    ASSERT_GE(ErrorRow, 0);
    // The prompt starts with a space and two tabs, which move the cursor to column 16.
    EXPECT_EQ(Waiting[ErrorRow + 1], std::string(16, ' ') + Prompt);

    // A second failure is set up for the inclinometer, then the operator presses.
    Board("pitch 0.3");
    // The pitch is changed before the press, because the press lets the run go on to the
    // inclinometer.
    PressKey();
    ASSERT_TRUE(WaitFor("Pitch, value out of range 0.300 radians"));
    // The first prompt has been erased by now, so a single match is the new one.
    ASSERT_TRUE(WaitFor(Prompt));
    std::vector<std::string> Second = Screen();
    const int PowerRow = RowOf(Second, "Batteries [Power] 18.50V");
    ASSERT_GE(PowerRow, 0);
    EXPECT_EQ(Second[PowerRow + 1].find("Push-button status"), 0u) << "the prompt must be gone after the press";
    const int PitchRow = RowOf(Second, "Pitch, value out of range");
    EXPECT_EQ(RowOf(Second, Prompt), PitchRow + 1);

    // The board stops answering during this wait, then comes back and the operator presses.
    Board("fault silent");
    ASSERT_TRUE(WaitFor(ButtonFailure));
    Board("fault none");
    PressKey();
    ASSERT_TRUE(WaitFor("RUN-ENDED"));

    // The history is included because a full run prints more than the 24 visible rows.
    const std::vector<std::string> Final = Screen(true);
    ExpectStatusesInColumn72(Final);
    EXPECT_GE(RowOf(Final, ButtonFailure), 0) << "failure messages of the wait stay on screen";
    const int FinalPitchRow = RowOf(Final, "Pitch, value out of range");
    ASSERT_GE(FinalPitchRow, 0);
    EXPECT_EQ(Final[FinalPitchRow + 1], std::string(16, ' ') + Prompt) << "the prompt stays above the failures";
    EXPECT_GE(RowOf(Final, "Close Kinect connection"), 0);
}

} // namespace
