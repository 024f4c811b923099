// The scanner model itself: its link, the bytes it sends, and the program.
#include "ScannerModel.h"
#include "ScannerTestKit.h"
#include "ProgramRunner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
bool IsLink(const std::string& Path)
{
    // lstat looks at the link itself. stat would follow it and miss a link left behind after its
    // target has gone.
    struct stat St;
    return lstat(Path.c_str(), &St) == 0 && S_ISLNK(St.st_mode);
}

// A plain host end on the model's link: raw, sends lines, reads all that comes.
class RawHost
{
public:
    // Opened non-blocking so that a read without data returns at once and Ask can keep an eye on
    // its deadline.
    explicit RawHost(const std::string& Path) : Fd(open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
        termios Raw;
        if (Fd >= 0 && tcgetattr(Fd, &Raw) == 0) {
            cfmakeraw(&Raw);
            tcsetattr(Fd, TCSANOW, &Raw);
        }
    }
    ~RawHost()
    {
        if (Fd >= 0)
            close(Fd);
    }
    bool Ok() const { return Fd >= 0; }

    // Sends Command and collects the reply up to its closing empty line.
    std::string Ask(const std::string& Command)
    {
        // Drops whatever an earlier exchange left unread, so the collected text starts with the
        // echo of this command.
        tcflush(Fd, TCIFLUSH);
        if (write(Fd, Command.data(), Command.size()) != static_cast<ssize_t>(Command.size()))
            return "write failed";
        std::string Reply;
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < Deadline) {
            char Bytes[4096];
            const ssize_t N = read(Fd, Bytes, sizeof Bytes);
            if (N > 0)
                Reply.append(Bytes, N);
            // An empty line ends a reply, so two LFs in a row mark its end. If they do not come
            // within 2 s, the part received so far is returned and the comparison in the test
            // shows it.
            if (Reply.size() >= 2 && Reply.compare(Reply.size() - 2, 2, "\n\n") == 0)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return Reply;
    }

private:
    int Fd;
};

// Cuts at each LF and leaves the LFs out; text after the last one is dropped. The reply to BM
// becomes BM, 00P and an empty string, so the closing line stays visible as the last element.
std::vector<std::string> SplitLines(const std::string& Text)
{
    std::vector<std::string> Out;
    size_t Pos = 0;
    for (size_t Lf; (Lf = Text.find('\n', Pos)) != std::string::npos; Pos = Lf + 1)
        Out.push_back(Text.substr(Pos, Lf - Pos));
    return Out;
}

class ModelBytes : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(Model.Start(Link.Path())); }
    TempLink Link;
    ScannerModel Model;
};

TEST_F(ModelBytes, LinkIsPublishedAndRemoved)
{
    char Target[256] = {};
    // The array starts as zeros and its last byte is kept free, because readlink writes no NUL of
    // its own.
    ASSERT_GT(readlink(Link.Path().c_str(), Target, sizeof Target - 1), 0);
    EXPECT_EQ(Model.SlavePath(), Target);
    Model.Stop();
    EXPECT_FALSE(IsLink(Link.Path()));
}

TEST_F(ModelBytes, LinkCommandsAsARangeFinderAnswersThem)
{
    RawHost Host(Link.Path());
    ASSERT_TRUE(Host.Ok());
    EXPECT_EQ("SCIP2.0\n0Ee\n\n", Host.Ask("SCIP2.0\n"));
    EXPECT_EQ("BM\n00P\n\n", Host.Ask("BM\n"));
    // The order counts: the model remembers the laser, so a second BM is told 02R, and the scan
    // after QT is refused.
    EXPECT_EQ("BM\n02R\n\n", Host.Ask("BM\n"));
    EXPECT_EQ("QT\n00P\n\n", Host.Ask("QT\n"));
    EXPECT_EQ("GD0044072501\n10Q\n\n", Host.Ask("GD0044072501\n")) << "laser off";
}

// Every data line: at most 64 characters and its checksum; values in 3s.
TEST_F(ModelBytes, ScanReplyLayout)
{
    RawHost Host(Link.Path());
    ASSERT_TRUE(Host.Ok());
    // Without the laser on, the scan would be answered with 10Q and carry no data lines.
    Host.Ask("BM\n");
    const std::vector<std::string> Lines = SplitLines(Host.Ask("GD0044072501\n"));
    ASSERT_GE(Lines.size(), 5u);
    EXPECT_EQ("GD0044072501", Lines[0]);
    EXPECT_EQ("00P", Lines[1]);
    ASSERT_EQ(5u, Lines[2].size());
    EXPECT_EQ(ScannerModel::CheckSum(Lines[2].substr(0, 4)), Lines[2][4]);
    EXPECT_EQ("", Lines.back());
    size_t DataChars = 0;
    for (size_t i = 3; i + 1 < Lines.size(); ++i) {
        const std::string& L = Lines[i];
        ASSERT_GE(L.size(), 2u);
        ASSERT_LE(L.size(), 65u) << "line " << i;
        EXPECT_EQ(ScannerModel::CheckSum(L.substr(0, L.size() - 1)), L.back()) << "line " << i;
        DataChars += L.size() - 1;
    }
    // Steps 44 to 725 are 682 values of 3 characters, 2046 in all: 31 lines of 64 make 1984, and
    // 62 are left for the last one.
    EXPECT_EQ(682u * 3, DataChars);
    EXPECT_EQ(32u, Lines.size() - 4) << "31 full data lines and one of 62 characters";
}

TEST_F(ModelBytes, RefusesMalformedRequests)
{
    RawHost Host(Link.Path());
    ASSERT_TRUE(Host.Ok());
    Host.Ask("BM\n");
    // After GD come four digits of first step, four of last step and two of cluster count. The
    // requests damage these in turn, then ask for a last step of 769, then for a first step above
    // the last. Here 02R means a bad last step, whereas for BM it means that the laser is already
    // on.
    EXPECT_EQ("GD00x0072501\n01Q\n\n", Host.Ask("GD00x0072501\n"));
    EXPECT_EQ("GD0044072X01\n02R\n\n", Host.Ask("GD0044072X01\n"));
    EXPECT_EQ("GD00440725XY\n03S\n\n", Host.Ask("GD00440725XY\n"));
    EXPECT_EQ("GD0044076901\n04T\n\n", Host.Ask("GD0044076901\n"));
    EXPECT_EQ("GD0725004401\n05U\n\n", Host.Ask("GD0725004401\n"));
    EXPECT_EQ("VV\n0Ee\n\n", Host.Ask("VV\n"));
}

TEST(ModelRoom, PlausibleDistances)
{
    for (int Step = 0; Step <= ScannerModel::LastStep; ++Step) {
        const int D = ScannerModel::Distance_mm(Step);
        const bool Measured = Step >= ScannerModel::FirstMeasuredStep && Step <= ScannerModel::LastMeasuredStep;
        if (!Measured) {
            EXPECT_EQ(0, D) << Step;
            continue;
        }
        EXPECT_GT(D, 300) << Step;
        EXPECT_LT(D, 5600) << Step;
        // A value travels as three characters of 6 bits, which hold at most 2^18 - 1 = 262143.
        EXPECT_LT(ScannerModel::Intensity(Step), 1 << 18);
        EXPECT_GT(ScannerModel::Agc(Step), 0);
    }
    EXPECT_EQ(0, ScannerModel::ClusterDistance(0, ScannerModel::FirstMeasuredStep - 1)) << "nothing measured";
}

// The program: started as a child, driven through its link, stopped by SIGTERM.
class SimProgram : public ::testing::Test
{
protected:
    static TestHarness::ProgramLaunch Launch(const std::vector<std::string>& Args)
    {
        TestHarness::ProgramLaunch Launch;
        Launch.Argv = {SCANNER_SIM_EXE};
        Launch.Argv.insert(Launch.Argv.end(), Args.begin(), Args.end());
        return Launch;
    }

    // Control: standard input stays open for fault lines.
    void Spawn(const std::vector<std::string>& Args, bool Control = false)
    {
        TestHarness::ProgramLaunch Wanted = Launch(Args);
        Wanted.InputStaysOpen = Control;
        ASSERT_TRUE(Sim.Start(Wanted)) << Sim.Problem();
    }

    bool WaitForLink(int TimeOut_ms)
    {
        // Each round sleeps about 1 ms, so the time-out is really a number of rounds and can last
        // somewhat longer on a busy machine.
        for (int i = 0; i < TimeOut_ms && !IsLink(Link.Path()); ++i)
            usleep(1000);
        return IsLink(Link.Path());
    }

    // Exit status, or -1 after the time-out (the program is then ended).
    int Reap(int TimeOut_ms)
    {
        const TestHarness::ProgramResult Result = Sim.Finish(TimeOut_ms);
        return Result.TimedOut ? -1 : Result.ExitStatus;
    }

    TempLink Link;
    TestHarness::Program Sim;
};

TEST_F(SimProgram, HelpNamesEveryFault)
{
    const TestHarness::ProgramResult Help = TestHarness::RunProgram(Launch({"--help"}));
    ASSERT_EQ(0, Help.ExitStatus);
    for (const char* Option : {"--link", "--control", "--silence", "--wrong-echo", "--switch-status", "--laser-on-status",
                               "--laser-already-on", "--laser-refuses", "--laser-off-status", "--scan-status",
                               "--bad-timestamp-checksum", "--empty-timestamp", "--bad-data-checksum",
                               "--no-closing-line", "--overlong-line", "--extra-values"})
        EXPECT_NE(std::string::npos, Help.Output.find(Option)) << Option;
}

TEST_F(SimProgram, RejectsUnknownOptions)
{
    Spawn({"--link", Link.Path(), "--no-such-fault"});
    // The valid link option comes first, yet no link may exist afterwards: the bad option ends the
    // program with status 2.
    EXPECT_EQ(2, Reap(5000));
    EXPECT_FALSE(IsLink(Link.Path()));
}

TEST_F(SimProgram, ServesUntilTerminated)
{
    Spawn({"--link", Link.Path()});
    ASSERT_TRUE(WaitForLink(5000));
    {
        RangeScanner Scanner;
        EXPECT_EQ(1, Scanner.Open(Link.Path().c_str()));
        int Distance[683];
        EXPECT_GE(Scanner.GetDistance(44, 725, 1, Distance), 0);
        // The array starts at the first step asked for, so step 384 is found at index 340.
        EXPECT_EQ(ScannerModel::Distance_mm(384), Distance[384 - 44]);
        EXPECT_EQ(0, Scanner.Close());
    }
    Sim.Signal(SIGTERM);
    EXPECT_EQ(0, Reap(5000));
    EXPECT_FALSE(IsLink(Link.Path()));
}

TEST_F(SimProgram, FaultsSwitchedAtRunTime)
{
    Spawn({"--link", Link.Path(), "--control"}, true);
    ASSERT_TRUE(WaitForLink(5000));
    {
        // Proves that the program is healthy before the fault is sent. The block also ends the
        // connection, so that the line is free for the attempts that follow.
        RangeScanner Scanner;
        EXPECT_EQ(1, Scanner.Open(Link.Path().c_str()));
    }
    Sim.Send("--laser-refuses\n");
    int Ret = 1;
    // The program reads its standard input in its own time, so an Open may still succeed after the
    // line was sent. The test tries again, pausing 10 ms after each success, until the result
    // changes or 200 tries have gone.
    for (int Try = 0; Try < 200 && Ret == 1; ++Try) {
        RangeScanner Scanner;
        Ret = Scanner.Open(Link.Path().c_str());
        if (Ret == 1)
            usleep(10000);
    }
    EXPECT_EQ(-3, Ret);
    Sim.CloseInput();
    Sim.Signal(SIGTERM);
    EXPECT_EQ(0, Reap(5000));
}

TEST_F(SimProgram, FaultFromTheCommandLine)
{
    Spawn({"--link", Link.Path(), "--laser-refuses"});
    ASSERT_TRUE(WaitForLink(5000));
    RangeScanner Scanner;
    EXPECT_EQ(-3, Scanner.Open(Link.Path().c_str()));
    // The other tests stop the program with SIGTERM; SIGINT has to end it just as cleanly, with
    // status 0.
    Sim.Signal(SIGINT);
    EXPECT_EQ(0, Reap(5000));
}
} // namespace
