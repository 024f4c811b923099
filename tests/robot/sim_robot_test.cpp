// Runs the real check-up on the simulated robot, one scenario at a time, and
// compares everything it prints with the expected transcript, byte for byte;
// then other programs on the simulated robot, through the same launcher.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramRunner.h"
#include "RunRecordFormat.h"
#include "run_program.h"
#include "transcript.h"

namespace {

// Starts programs on the simulated robot through its launcher and judges them by their output,
// their ending and the files they leave. For check-up runs, ExpectCheckUp joins the texts of
// HealthyChecks, with the scenario's own entries put in, into one transcript; failed start-ups
// have a transcript function each. The LED log then tells how many errors were acknowledged. Later
// tests use Launched, which keeps the raw wait status, to look at exit codes, signals, workspace
// files and the launcher's options. RunScenario comes first, then ExpectCheckUp, which finds out
// whether the disk is short, and only then ExpectLeds.
const std::string Launcher = SIM_ROBOT_LAUNCHER;
const int RunTimeOut_s = 180;

// A file that cannot be opened reads as an empty string, the same as an empty file. The start-up
// tests rely on this for an LED log that nothing has written.
std::string ReadFile(const std::string& Path)
{
    std::ifstream File(Path);
    std::stringstream Content;
    Content << File.rdbuf();
    return Content.str();
}

// The disk line as the run printed it: the free space of "/" moves with the
// machine's other work, so the test takes the figure and checks its verdict
// (the limit itself is pinned where the file-system statistics are the test's).
std::string DiskLine(const std::string& Output, bool* Short)
{
    // The figure is cut from between the opening text and "Go" and put back unchanged, so the
    // expected line repeats what was printed: "Available space on disk: 57.3Go" gives "57.3".
    const std::string Enough = "Available space on disk: ";
    const std::string TooLittle = "Not enough space on disk (";
    *Short = false;
    for (const std::string& Start : {Enough, TooLittle}) {
        const size_t At = Output.find(Start);
        if (At == std::string::npos)
            continue;
        // Searched from At on, so that a "Go" earlier in the output is not taken for the unit.
        const size_t End = Output.find("Go", At);
        const std::string Figure = Output.substr(At + Start.size(), End - At - Start.size());
        const double FreeSpace = atof(Figure.c_str());
        *Short = Start == TooLittle;
        // A printed 32.0 passes with either verdict, since the printed digits do not tell on which
        // side of the limit the free space was.
        EXPECT_TRUE(*Short ? FreeSpace <= 32.0 : FreeSpace >= 32.0) << Figure;
        // Too little space is an acknowledged error, so it changes the expected text and also adds
        // a pair to the LED log.
        if (*Short)
            return Transcript().Acknowledged(TooLittle + Figure + "Go)").Bytes();
        return Transcript().Ok(Enough + Figure + "Go").Bytes();
    }
    return "";
}

// The lines of each check of a healthy run, by check; a scenario replaces one.
using Checks = std::map<std::string, std::string>;

// The leading digit of each key makes the map's sorted order the order of the checks. "7 disk" is
// left out because its text depends on the run; ExpectCheckUp adds it. The digits sort as text, so
// a key starting with "10" would come before "2 button".
Checks HealthyChecks()
{
    return {
        {"1 batteries", Transcript().Ok("Batteries [electronics] 22.80V").Ok("Batteries [Power] 23.50V").Bytes()},
        {"2 button", Transcript().Ok("Push-button status").Bytes()},
        {"3 inclinometer", Transcript().Ok("Roll 0.012 radians").Ok("Pitch -0.008 radians").Bytes()},
        {"4 kinect", Transcript()
                         .Ok("Set kinect tilt inclination")
                         .Ok("Get kinect tilt inclination")
                         .Ok("Kinect inclination 0.000")
                         .Bytes()},
        {"5 servo", Transcript()
                        .Ok("Servomotor set speed")
                        .Ok("Servomotor set position")
                        .Ok("Servomotor (Pos=512)")
                        .Bytes()},
        {"6 tracks", Transcript()
                         .Ok("Enabling track's motors")
                         .Ok("Set tracks velocity")
                         .Ok("Left track motion (Pos=4000)")
                         .Ok("Set tracks velocity")
                         .Ok("Right track motion (Pos=4000)")
                         .Ok("Stop motors")
                         .Bytes()},
        {"8 data", Transcript().Ok("Data directory creation").Bytes()},
    };
}

// The order is part of the expectation. It ends a full run and also the start-up in which only the
// motor device is missing.
const std::string AllClosed = "Close Lidar connection\nClose Firmware connection\nClose Kinect connection\n";

class SimulatedRobot : public ::testing::Test
{
protected:
    std::string Board() const { return Workspace.Path() + "/dev/board"; }
    std::string Lidar() const { return Workspace.Path() + "/dev/lidar"; }

    void RunScenario(const std::string& Scenario)
    {
        // Unattended, so that errors waiting for the button are acknowledged without a person.
        ProgramRun Run = RunProgram(Launcher, {"--unattended", "--scenario", Scenario, "--workspace", Workspace.Path()},
                                    Workspace.Path(), RunTimeOut_s);
        ASSERT_FALSE(Run.TimedOut);
        ASSERT_EQ(Run.ExitStatus, 0);
        Output = Run.Output;
        // Read only after the launcher has ended, when the log can no longer grow.
        LedLog = ReadFile(Workspace.Path() + "/led.log");
    }

    // The whole run after a successful start-up, with the given checks changed.
    void ExpectCheckUp(const Checks& Changed)
    {
        Checks All = HealthyChecks();
        // Also sets DiskShort, on which DiskAcknowledgements depends. It is filled in before the
        // changes are applied, so a scenario could replace this entry too.
        All["7 disk"] = DiskLine(Output, &DiskShort);
        // Replaces the full text of a check, not single lines. The key must be spelled as in
        // HealthyChecks: another spelling would add a block and leave the healthy one in place.
        for (const auto& Change : Changed)
            All[Change.first] = Change.second;
        Transcript Expected;
        Expected.Header().StartUp(Board(), Lidar());
        for (const auto& Check : All)
            Expected.Text(Check.second);
        Expected.Text(AllClosed);
        EXPECT_EQ(Output, Expected.Bytes());
    }

    // Meaningful only after ExpectCheckUp; until then DiskShort is false whatever the run printed.
    // Tests add it to their own count so that they also pass on a machine with a full disk.
    int DiskAcknowledgements() const { return DiskShort ? 1 : 0; }

    // LED options: 0 at start-up, 6 and 0 around each acknowledgement, 5 at the end.
    void ExpectLeds(int Acknowledgements)
    {
        // Two acknowledgements, for example, expect 0, 6, 0, 6, 0, 5, one value to a line.
        std::string Expected = "0\n";
        for (int i = 0; i < Acknowledgements; i++)
            Expected += "6\n0\n";
        EXPECT_EQ(LedLog, Expected + "5\n");
    }

    TempDirectory Workspace;
    std::string Output;
    std::string LedLog;
    bool DiskShort = false;
};

TEST_F(SimulatedRobot, Healthy)
{
    RunScenario("healthy");
    ExpectCheckUp({});
    ExpectLeds(DiskAcknowledgements());
}

TEST_F(SimulatedRobot, LowPowerBattery)
{
    RunScenario("low-power-battery");
    ExpectCheckUp({{"1 batteries", Transcript()
                                       .Ok("Batteries [electronics] 22.80V")
                                       .Acknowledged("Batteries [Power] 18.50V")
                                       .Bytes()}});
    ExpectLeds(1 + DiskAcknowledgements());
}

TEST_F(SimulatedRobot, ElectronicsBatteryOneMillivoltLow)
{
    RunScenario("low-electronics-battery");
    // The line shows 20.00V and is an error all the same: the verdict cannot be read off the two
    // printed decimals.
    ExpectCheckUp({{"1 batteries", Transcript()
                                       .Acknowledged("Batteries [electronics] 20.00V")
                                       .Ok("Batteries [Power] 23.50V")
                                       .Bytes()}});
    ExpectLeds(1 + DiskAcknowledgements());
}

TEST_F(SimulatedRobot, RobotTilted)
{
    RunScenario("robot-tilted");
    // Out of range changes the message itself, not just its status; the pitch line keeps its usual
    // wording.
    ExpectCheckUp({{"3 inclinometer", Transcript()
                                          .Acknowledged("Roll, value out of range 0.200 radians")
                                          .Ok("Pitch -0.008 radians")
                                          .Bytes()}});
    ExpectLeds(1 + DiskAcknowledgements());
}

TEST_F(SimulatedRobot, ButtonHeldDuringItsCheck)
{
    RunScenario("button-held");
    // Written out as raw text because this line has its own layout, without the coloured status.
    // It is not acknowledged either, so the LED count below stays that of a healthy run.
    ExpectCheckUp({{"2 button", "Push-button status \t\t\t\t\t ERROR \n"}});
    ExpectLeds(DiskAcknowledgements());
}

TEST_F(SimulatedRobot, ServoLateOnItsTarget)
{
    // Still for 1502 readings: the 1502nd times out, and so does the 1503rd that
    // finds it on target, the time-out test coming before the loop's own.
    RunScenario("servo-stuck");
    ExpectCheckUp({{"5 servo", Transcript()
                                   .Ok("Servomotor set speed")
                                   .Ok("Servomotor set position")
                                   .Acknowledged("Servomotor motion TimeOut")
                                   .Acknowledged("Servomotor motion TimeOut")
                                   .Ok("Servomotor (Pos=512)")
                                   .Bytes()}});
    // One pair for each of the two time-out lines; the position line after them is a success and
    // adds none.
    ExpectLeds(2 + DiskAcknowledgements());
}

TEST_F(SimulatedRobot, LeftTrackLateToMove)
{
    // Still for 205 readings: the 202nd to 205th time out, then it reaches 4000
    // at once; the right track's readings go on timing out through the shared count.
    RunScenario("track-stuck");
    Transcript Tracks;
    Tracks.Ok("Enabling track's motors").Ok("Set tracks velocity");
    // Five time-outs: readings 202 to 205 find the track still, and 206 is counted as late as well
    // before the position line appears.
    for (int Reading = 202; Reading <= 206; Reading++)
        Tracks.Acknowledged("Left track motion, TimeOut reached");
    Tracks.Ok("Left track motion (Pos=4000)").Ok("Set tracks velocity");
    Tracks.Acknowledged("Right track motion, TimeOut reached");
    Tracks.Ok("Right track motion (Pos=4000)").Ok("Stop motors");
    ExpectCheckUp({{"6 tracks", Tracks.Bytes()}});
    // Five acknowledgements for the left track and one for the right.
    ExpectLeds(6 + DiskAcknowledgements());
}

TEST_F(SimulatedRobot, TiltMoveFails)
{
    RunScenario("tilt-fails");
    // A failed move does not end the check: the tilt is still read back and its value shown.
    ExpectCheckUp({{"4 kinect", Transcript()
                                    .Acknowledged("Set kinect tilt inclination")
                                    .Ok("Get kinect tilt inclination")
                                    .Ok("Kinect inclination 0.000")
                                    .Bytes()}});
    ExpectLeds(1 + DiskAcknowledgements());
}

TEST_F(SimulatedRobot, TiltUnreadable)
{
    // No reading of the tilt comes back: no line may show a value.
    RunScenario("tilt-unreadable");
    // This text replaces all three healthy lines, so a "Kinect inclination" line in the output
    // would fail the comparison.
    ExpectCheckUp({{"4 kinect", Transcript()
                                    .Acknowledged("Set kinect tilt inclination")
                                    .Acknowledged("Get kinect tilt inclination")
                                    .Bytes()}});
    ExpectLeds(2 + DiskAcknowledgements());
}

TEST_F(SimulatedRobot, DataRootMissing)
{
    RunScenario("data-root-missing");
    // An error in the last check still leaves the normal ending: the devices are closed and the
    // LED gets its final 5.
    ExpectCheckUp({{"8 data", Transcript().Acknowledged("Data directory creation").Bytes()}});
    ExpectLeds(1 + DiskAcknowledgements());
}

// A test named after its scenario, as gtest allows.
template <typename Case> std::string ScenarioName(const ::testing::TestParamInfo<Case>& Info)
{
    // Works for any case type with a Scenario member; both case structs of these tests use it.
    std::string Name = Info.param.Scenario;
    for (char& c : Name)
        if (c == '-')
            c = '_';
    return Name;
}

// Start-up failures: the outcome line, then the close lines of what was connected.
struct StartUpCase
{
    const char* Scenario;
    // A function and not a finished string, because the transcript holds the device paths of a
    // temporary workspace that exists only once the test runs.
    std::string (*Expected)(const std::string& Board, const std::string& Lidar);
    bool CameraStarted; // the motor device was opened and got LED option 0
};

// Lets gtest print the scenario's name in its messages in place of the struct's raw bytes.
std::ostream& operator<<(std::ostream& Out, const StartUpCase& Case) { return Out << Case.Scenario; }

// The lidar path goes unused because start-up ends before the lidar. The digit and the error share
// a line, with no newline between them, and no close line follows since nothing was connected.
std::string BoardSilent(const std::string& Board, const std::string&)
{
    return Transcript()
        .Header()
        .Line("Load config file")
        .Text("Connection to the Firmware (" + Board + ")\n0Error #-7\n")
        .Error("Error while connecting to the FirmWare")
        .Bytes();
}

// Differs from the silent board in the digit and the error number only; here too nothing is left
// to close.
std::string BoardWrongGreeting(const std::string& Board, const std::string&)
{
    return Transcript()
        .Header()
        .Line("Load config file")
        .Text("Connection to the Firmware (" + Board + ")\n3Error #-8\n")
        .Error("Error while connecting to the FirmWare")
        .Bytes();
}

// What the four later failures have in common: the board has connected and the lidar is being
// tried. The 3 has no newline after it, so the lidar's text continues on that line. Returned by
// value, so that each caller adds its own ending.
Transcript UpToLidar(const std::string& Board, const std::string& Lidar)
{
    Transcript Expected;
    Expected.Header()
        .Line("Load config file")
        .Text("Connection to the Firmware (" + Board + ")\n3")
        .Text("Connection to the Lidar (" + Lidar + ")\n");
    return Expected;
}

// Only the board had connected, so only its close line is expected.
std::string LidarAbsent(const std::string& Board, const std::string& Lidar)
{
    return UpToLidar(Board, Lidar)
        .Line("Error #-1")
        .Error("Error while connecting to the Lidar")
        .Line("Close Firmware connection")
        .Bytes();
}

// Ends like the absent lidar apart from the error number: a lidar that refuses its laser gets no
// close line.
std::string LaserRefuses(const std::string& Board, const std::string& Lidar)
{
    return UpToLidar(Board, Lidar)
        .Line("Error #-3")
        .Error("Error while connecting to the Lidar")
        .Line("Close Firmware connection")
        .Bytes();
}

// The lidar and the board are closed, but the Kinect, which failed, gets no close line.
std::string CameraWithoutDepth(const std::string& Board, const std::string& Lidar)
{
    return UpToLidar(Board, Lidar)
        .Line("Connection to the Kinect")
        .Line("Error #-3")
        .Error("Error while connecting to the Kinect")
        .Line("Close Lidar connection")
        .Line("Close Firmware connection")
        .Bytes();
}

// Unlike the camera without depth, this failure expects the Kinect's close line as well, hence the
// full closing text.
std::string CameraWithoutMotor(const std::string& Board, const std::string& Lidar)
{
    return UpToLidar(Board, Lidar)
        .Line("Connection to the Kinect")
        .Line("Error #-6")
        .Error("Error while connecting to the Kinect")
        .Text(AllClosed)
        .Bytes();
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base next to the one from SimulatedRobot.
class SimulatedStartUp : public SimulatedRobot, public ::testing::WithParamInterface<StartUpCase>
{
};

TEST_P(SimulatedStartUp, StopsAtTheFailingDevice)
{
    RunScenario(GetParam().Scenario);
    EXPECT_EQ(Output, GetParam().Expected(Board(), Lidar()));
    // The listed cases all have CameraStarted false, so the log must be empty or absent.
    EXPECT_EQ(LedLog, GetParam().CameraStarted ? "0\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SimulatedStartUp,
                         ::testing::Values(StartUpCase{"board-silent", BoardSilent, false},
                                           StartUpCase{"board-wrong-greeting", BoardWrongGreeting, false},
                                           StartUpCase{"lidar-absent", LidarAbsent, false},
                                           StartUpCase{"laser-refuses", LaserRefuses, false},
                                           StartUpCase{"camera-no-depth", CameraWithoutDepth, false},
                                           StartUpCase{"no-motor-device", CameraWithoutMotor, false}),
                         ScenarioName<StartUpCase>);

// The launcher as a user starts it: in its own process group, from a directory
// of the user's, the raw wait status kept (exit code or signal).
class Launched
{
public:
    Launched(const std::vector<std::string>& Arguments, const std::string& StartDirectory)
    {
        // If the pipe cannot be made, Pid and Output stay -1 and the destructor has nothing to end
        // or close.
        int Pipe[2];
        // Close-on-exec removes both pipe ends from the launcher; the copy dup2 puts on standard
        // output does not inherit the flag and stays open.
        if (pipe2(Pipe, O_CLOEXEC) != 0)
            return;
        Pid = fork();
        if (Pid == 0) {
            // Makes the child's process ID its group ID as well, which kill(-Pid, ...) and
            // EndLeftovers in the destructor count on.
            setpgid(0, 0);
            dup2(Pipe[1], STDOUT_FILENO);
            const int Null = open("/dev/null", O_RDONLY);
            dup2(Null, STDIN_FILENO);
            // _exit, here and after execv, ends the child without running the test program's exit
            // handlers or flushing its buffers a second time. 126 means the directory could not be
            // entered, 127 that the launcher could not be started.
            if (chdir(StartDirectory.c_str()) != 0)
                _exit(126);
            std::vector<char*> Argv = {const_cast<char*>(Launcher.c_str())};
            for (const std::string& a : Arguments)
                Argv.push_back(const_cast<char*>(a.c_str()));
            Argv.push_back(nullptr);
            execv(Launcher.c_str(), Argv.data());
            _exit(127);
        }
        // The parent must give up its write end, or read would never report the end of the output.
        close(Pipe[1]);
        Output = Pipe[0];
        // One deadline, counted from the launch, covers all later reads and waits together.
        Deadline_s = Now_s() + RunTimeOut_s;
    }
    ~Launched()
    {
        // Reached when a test stops early or times out. The negative ID addresses the group, so
        // the launcher's children there get the signal too.
        if (Pid > 0 && !Finished) {
            kill(-Pid, SIGTERM);
            // The right side of || runs only if the group's leader has not ended within 5 seconds
            // of SIGTERM; SIGKILL then gets another 5.
            WaitFor(Now_s() + 5) || (kill(-Pid, SIGKILL), WaitFor(Now_s() + 5));
        }
        // What the program left in the launcher's group ends with the test, named.
        if (Pid > 0 && Finished)
            for (const std::string& Left : TestHarness::EndLeftovers(Pid))
                fprintf(stderr, "test harness: ended what the launcher left behind: %s\n", Left.c_str());
        if (Output >= 0)
            close(Output);
    }
    // A copy would have a second destructor end the same group and close the same descriptor.
    Launched(const Launched&) = delete;
    Launched& operator=(const Launched&) = delete;

    // Reads standard output until Text has appeared in it (or it ends).
    bool ReadUntil(const std::string& Text)
    {
        // An empty Text would be found at once, so it is tested apart: ReadUntil("") reads on to
        // the end of the output or the deadline, and then returns false.
        while (Text.empty() || Printed.find(Text) == std::string::npos) {
            const double Left = Deadline_s - Now_s();
            pollfd p = {Output, POLLIN, 0};
            // Adding 1 rounds the wait up: with 0.0004 s left the cast gives 0, and poll waits 1
            // ms instead of returning immediately.
            if (Left <= 0 || poll(&p, 1, static_cast<int>(Left * 1000) + 1) <= 0)
                return false;
            char Chunk[4096];
            const ssize_t n = read(Output, Chunk, sizeof Chunk);
            // A closed pipe also wakes poll, and the 0 bytes read then mark the end of the output.
            if (n <= 0)
                return false;
            Printed.append(Chunk, static_cast<size_t>(n));
        }
        return true;
    }
    // Sent to the launcher alone, not to its group, so a program that receives the signal got it
    // through the launcher.
    void Signal(int Number) const { kill(Pid, Number); }
    // The wait status once the launcher has ended, false if it did not in time.
    bool Wait(int* Status)
    {
        // Empties the pipe before waiting, since a launcher blocked on a full pipe could not end.
        // The result does not matter here: WaitFor applies the same deadline.
        ReadUntil("");
        if (!WaitFor(Deadline_s))
            return false;
        *Status = WaitStatus;
        return true;
    }
    const std::string& Stdout() const { return Printed; }

private:
    static double Now_s()
    {
        timespec t;
        // The monotonic clock keeps the deadlines right when the system time is changed during a
        // run.
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t.tv_sec + t.tv_nsec / 1e9;
    }
    // Asks every 10 ms without blocking. Once the child is reaped, Finished keeps waitpid from
    // being called again for an ID the system may reuse, and later calls return true at once. The
    // child is asked before the time is checked, so a deadline already passed still allows one
    // attempt.
    bool WaitFor(double Until_s)
    {
        while (!Finished) {
            if (waitpid(Pid, &WaitStatus, WNOHANG) == Pid)
                Finished = true;
            else if (Now_s() > Until_s)
                return false;
            else
                poll(nullptr, 0, 10);
        }
        return true;
    }

    pid_t Pid = -1;
    int Output = -1;
    double Deadline_s = 0;
    std::string Printed;
    bool Finished = false;
    int WaitStatus = 0;
};

bool Exists(const std::string& Path)
{
    struct stat Info;
    // lstat does not follow links, so a link whose target is gone still counts as existing. The
    // signal tests need that to notice device links left behind.
    return lstat(Path.c_str(), &Info) == 0;
}

int Records(const std::string& DataRoot)
{
    glob_t Found;
    const std::string Pattern = DataRoot + "/*/" + RecordFormat::FileName;
    // glob returns a non-zero value when nothing matches, which counts as no records.
    const int Count = glob(Pattern.c_str(), 0, nullptr, &Found) == 0 ? static_cast<int>(Found.gl_pathc) : 0;
    globfree(&Found);
    return Count;
}

// Keeps an exit code and a signal apart, which a shell's 128 + n would mix. Status must come from
// a completed Wait.
std::string ExitText(int Status)
{
    if (WIFSIGNALED(Status))
        return std::string("killed by ") + strsignal(WTERMSIG(Status));
    return "exit " + std::to_string(WEXITSTATUS(Status));
}

class OtherPrograms : public ::testing::Test
{
protected:
    // Runs the launcher with Arguments from the user's directory; returns how it ended.
    std::string Run(const std::vector<std::string>& Arguments)
    {
        Launched Launcher(Arguments, Start.Path());
        int Status = 0;
        // Matches none of the expected endings, so a run that hangs fails its test; the Launched
        // object then ends the group as it goes out of scope.
        if (!Launcher.Wait(&Status))
            return "timed out";
        Output = Launcher.Stdout();
        return ExitText(Status);
    }
    // Options before "--" are the launcher's, what follows is the program with its arguments:
    // {"sh", "-c", "exit 7"} becomes --scenario healthy --workspace DIR -- sh -c "exit 7".
    std::vector<std::string> OnRobot(const std::vector<std::string>& Program,
                                     const std::string& Scenario = "healthy") const
    {
        std::vector<std::string> Arguments = {"--scenario", Scenario, "--workspace", Workspace.Path(), "--"};
        Arguments.insert(Arguments.end(), Program.begin(), Program.end());
        return Arguments;
    }

    TempDirectory Workspace;
    // The directory the launcher is started from, kept apart from the workspace so that a test can
    // tell against which of them a relative path was resolved.
    TempDirectory Start;
    std::string Output;
};

TEST_F(OtherPrograms, CaptureReachesEveryDeviceThroughTheWorkspaceConfig)
{
    // A relative output folder means the user's directory, though the capture starts in bin/.
    ASSERT_EQ(Run(OnRobot({"talvorn-capture", "--frames", "2", "--tilt", "10", "--out", "./cap"})), "exit 0");
    for (const char* File : {"scan.csv", "frame0002.ply", "frame0002-depth.png"})
        EXPECT_TRUE(Exists(Start.Path() + "/cap/" + File)) << File;
    // The tilt of 10 is logged as 0x0014, which is 20, twice the angle asked for.
    EXPECT_EQ(ReadFile(Workspace.Path() + "/tilt.log"), "0x0014\n");
    EXPECT_FALSE(Exists(Workspace.Path() + "/bin/cap"));
}

struct ScenarioCase
{
    // Scenario and Ending frame the case; Capture holds the arguments added to the common ones,
    // and Ending is in the words of ExitText.
    const char* Scenario;
    std::vector<std::string> Capture;
    const char* Ending;
};

std::ostream& operator<<(std::ostream& Out, const ScenarioCase& Case) { return Out << Case.Scenario; }

class CaptureScenarios : public OtherPrograms, public ::testing::WithParamInterface<ScenarioCase>
{
};

TEST_P(CaptureScenarios, EndAsOnTheRobot)
{
    std::vector<std::string> Program = {"talvorn-capture", "--out", "./cap"};
    Program.insert(Program.end(), GetParam().Capture.begin(), GetParam().Capture.end());
    EXPECT_EQ(Run(OnRobot(Program, GetParam().Scenario)), GetParam().Ending);
}

// Each failing device is met with the other sensor switched off, so the exit code can be put down
// to that device. The missing motor device is paired with a tilt request.
INSTANTIATE_TEST_SUITE_P(Scenarios, CaptureScenarios,
                         ::testing::Values(ScenarioCase{"healthy", {"--no-camera"}, "exit 0"},
                                           ScenarioCase{"lidar-absent", {"--no-camera"}, "exit 1"},
                                           ScenarioCase{"camera-no-depth", {"--no-scan"}, "exit 1"},
                                           ScenarioCase{"no-motor-device", {"--no-scan", "--tilt", "5"}, "exit 1"}),
                         ScenarioName<ScenarioCase>);

TEST_F(OtherPrograms, NamedWorkspaceKeepsItsRuns)
{
    // Run_ has its underscore so as not to hide the method Run, which the loop calls.
    for (int Run_ = 0; Run_ < 2; Run_++)
        ASSERT_EQ(Run({"--unattended", "--workspace", Workspace.Path()}), "exit 0");
    ASSERT_EQ(Run(OnRobot({"talvorn-capture", "--no-camera"})), "exit 0");
    // Two check-ups make two records; the capture run in the same workspace must neither add one
    // nor remove one.
    EXPECT_EQ(Records(Workspace.Path() + "/data"), 2);
    ASSERT_EQ(Run(OnRobot({"talvorn-history", Workspace.Path() + "/data", "--plot", "runs.png"})), "exit 0");
    // A PNG file starts with one byte that is not text, followed by the letters PNG, hence the
    // offset of 1.
    EXPECT_EQ(ReadFile(Start.Path() + "/runs.png").substr(1, 3), "PNG");
}

TEST_F(OtherPrograms, ExitCodeOfTheProgram)
{
    EXPECT_EQ(Run(OnRobot({"sh", "-c", "exit 7"})), "exit 7");
    // 127 is also what a shell gives for a command it cannot find.
    EXPECT_EQ(Run(OnRobot({"no-such-program-on-the-robot"})), "exit 127");
}

class Signals : public OtherPrograms, public ::testing::WithParamInterface<int>
{
};

TEST_P(Signals, ReachTheProgramAndEndTheModels)
{
    // The shell prints its own process ID and exec then puts sleep in its place under the same ID,
    // so the number read is that of the running program.
    Launched Launcher(OnRobot({"sh", "-c", "echo $$; exec sleep 120"}), Start.Path());
    ASSERT_TRUE(Launcher.ReadUntil("\n"));
    const pid_t Program = atoi(Launcher.Stdout().c_str());
    // atoi gives 0 for text that is no number, and kill(0, 0) below would then ask about the
    // test's own group.
    ASSERT_GT(Program, 1);
    Launcher.Signal(GetParam());
    int Status = 0;
    ASSERT_TRUE(Launcher.Wait(&Status));
    // The launcher must itself die by the signal; leaving with an exit code would give another
    // text.
    EXPECT_EQ(ExitText(Status), std::string("killed by ") + strsignal(GetParam()));
    // Signal 0 delivers nothing and only asks whether the process exists, so a non-zero result
    // means it is gone.
    EXPECT_NE(kill(Program, 0), 0) << "the program outlived the launcher";
    // Ended before the launcher left: their links, FIFO and testbed are gone.
    for (const char* Left : {"/dev/board", "/dev/lidar", "/board.ctl"})
        EXPECT_FALSE(Exists(Workspace.Path() + Left)) << Left;
    std::string Testbed = ReadFile(Workspace.Path() + "/motor.env");
    const size_t At = Testbed.find("UMOCKDEV_DIR=");
    ASSERT_NE(At, std::string::npos);
    // 13 is the length of "UMOCKDEV_DIR=", and the value runs up to the next zero byte, which ends
    // an entry in this file. The directory it names must have been removed.
    Testbed = Testbed.substr(At + 13, Testbed.find('\0', At) - At - 13);
    EXPECT_FALSE(Exists(Testbed)) << Testbed;
}

// The abbreviated names INT, TERM and HUP are valid in test names.
INSTANTIATE_TEST_SUITE_P(Forwarded, Signals, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& Info) { return std::string(sigabbrev_np(Info.param)); });

TEST_F(OtherPrograms, ProgramThatHandlesTheSignalGivesItsOwnStatus)
{
    // The shell sleeps in the background and waits, because a trap interrupts wait at once but
    // would be held up by a command in the foreground. The sleep's output is redirected so that it
    // does not keep the pipe open, and "ready" comes after the trap is set, so the signal cannot
    // arrive too early.
    Launched Launcher(OnRobot({"sh", "-c", "trap 'kill $!; exit 3' TERM; sleep 120 >/dev/null & echo ready; wait"}), Start.Path());
    ASSERT_TRUE(Launcher.ReadUntil("ready\n"));
    Launcher.Signal(SIGTERM);
    int Status = 0;
    ASSERT_TRUE(Launcher.Wait(&Status));
    // The launcher passes on the status the program chose for itself, even though it was the
    // launcher that received SIGTERM.
    EXPECT_EQ(ExitText(Status), "exit 3");
}

// The launcher's own answers, before any model starts.
TestHarness::ProgramResult LauncherSays(const std::vector<std::string>& Arguments)
{
    // This runner returns error output separately from standard output, which the test of refused
    // numbers needs.
    TestHarness::ProgramLaunch Launch;
    Launch.Argv = {Launcher};
    Launch.Argv.insert(Launch.Argv.end(), Arguments.begin(), Arguments.end());
    return TestHarness::RunProgram(Launch);
}

TEST_F(OtherPrograms, RobotNumberNamesTheRunAndItsRecord)
{
    ASSERT_EQ(Run({"--unattended", "--robot", "42", "--workspace", Workspace.Path()}), "exit 0");
    glob_t Found;
    const std::string Pattern = Workspace.Path() + "/data/Talvorn42_*/" + RecordFormat::FileName;
    ASSERT_EQ(glob(Pattern.c_str(), 0, nullptr, &Found), 0) << Pattern;
    // Read before globfree, which releases the path in gl_pathv.
    const std::string Record = ReadFile(Found.gl_pathv[0]);
    globfree(&Found);
    // The comma after 42 belongs to the match, so that 420 would not pass; the newline does the
    // same for the configuration line below.
    EXPECT_NE(Record.find(std::string("\"") + RecordFormat::KeyRobot + "\": 42,"), std::string::npos) << Record;
    EXPECT_NE(ReadFile(Workspace.Path() + "/config/talvorn.conf").find("Robot_ID 42\n"), std::string::npos);
}

TEST(SimulatedRobotOptions, RobotNumberOutsideWhatTheCheckUpReadsIsRefused)
{
    // Refused are signs, a leading zero, trailing letters, an empty text and values above
    // 2147483647, the largest 32-bit signed integer. 2147483648 is the first one too large, and
    // the last check of this test accepts the limit itself.
    for (const char* Number : {"-1", "+3", "007", "4x", "", "2147483648", "99999999999"}) {
        const TestHarness::ProgramResult Said = LauncherSays({"--robot", Number, "--", "true"});
        EXPECT_EQ(Said.ExitStatus, 2) << Number;
        EXPECT_NE(Said.Errors.find("--robot needs a number from 0 to 2147483647"), std::string::npos)
            << Number << ": " << Said.Errors;
    }
    EXPECT_EQ(LauncherSays({"--robot", "2147483647", "--", "true"}).ExitStatus, 0);
}

// Every scenario --help names is listed with what fails in it, and each listed one is accepted.
TEST(SimulatedRobotOptions, ListTellsWhatFailsInEachScenario)
{
    const TestHarness::ProgramResult Help = LauncherSays({"--help"});
    const size_t At = Help.Output.find("Scenarios:\n");
    ASSERT_NE(At, std::string::npos) << Help.Output;
    // 11 is the length of "Scenarios:\n"; the section ends at the next empty line. Reading word by
    // word makes the line breaks within it irrelevant.
    std::istringstream Named(Help.Output.substr(At + 11, Help.Output.find("\n\n", At) - At - 11));
    std::vector<std::string> FromHelp;
    for (std::string Name; Named >> Name;)
        FromHelp.push_back(Name);

    const TestHarness::ProgramResult Listed = LauncherSays({"--list"});
    ASSERT_EQ(Listed.ExitStatus, 0);
    std::istringstream Lines(Listed.Output);
    std::vector<std::string> FromList;
    for (std::string Line; std::getline(Lines, Line);) {
        std::istringstream Words(Line);
        std::string Name, What;
        Words >> Name;
        // The first word is the name; std::ws skips the padding, and the rest of the line is the
        // description.
        std::getline(Words >> std::ws, What);
        EXPECT_GE(What.size(), 10u) << "no description: " << Line;
        FromList.push_back(Name);
        // "true" uses no device, so even a scenario that breaks start-up must end with 0 here:
        // only acceptance of the name is tested.
        EXPECT_EQ(LauncherSays({"--scenario", Name, "--", "true"}).ExitStatus, 0) << Name;
    }
    // Compares the order as well as the names.
    EXPECT_EQ(FromList, FromHelp);
    // A new scenario needs this count raised. It also catches both lists being short in the same
    // way, which the comparison above would let through.
    EXPECT_EQ(FromList.size(), 16u);
    EXPECT_NE(Listed.Output.find("low-power-battery        the power battery reads 18.50 V"), std::string::npos)
        << Listed.Output;
}

} // namespace
