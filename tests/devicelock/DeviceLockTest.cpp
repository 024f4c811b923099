// The lock files themselves, on pseudo-terminals this test opens: their name,
// their content, two names of one device, stale and foreign files, release.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "DeviceLock.h"
#include "TestFiles.h"

namespace {

using TestHarness::ReadFile;
using TestHarness::TempDirectory;
using TestHarness::WriteFile;

// A pseudo-terminal of the test's own, so that its lock file is the test's alone.
class Terminal
{
public:
    Terminal()
    {
        char Name[128] = "";
        if (openpty(&Master, &Slave, Name, nullptr, nullptr) == 0)
            Path = Name;
    }
    ~Terminal()
    {
        close(Slave);
        close(Master);
        unlink(LockFile().c_str()); // a failed test must not leave it
    }
    // /run/lock/LCK..pts_N
    std::string LockFile() const
    {
        std::string Name = Path.substr(5);
        for (char& c : Name)
            if (c == '/')
                c = '_';
        return "/run/lock/LCK.." + Name;
    }

    std::string Path;
    int Master = -1, Slave = -1;
};

std::string PidText(pid_t Pid)
{
    char Text[16];
    snprintf(Text, sizeof Text, "%10d\n", static_cast<int>(Pid));
    return Text;
}

// The pid of a process that has ended and been reaped.
pid_t GonePid()
{
    const pid_t Child = fork();
    if (Child == 0)
        _exit(0);
    waitpid(Child, nullptr, 0);
    return Child;
}

std::string Described(const DeviceLock& Lock)
{
    char Text[DeviceLock::PathSize + 128];
    Lock.Describe(Text, sizeof Text);
    return Text;
}

class DeviceLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (access("/run/lock", W_OK) != 0)
            GTEST_SKIP() << "no lock directory on this system (a bare root): the programs run unlocked there";
        ASSERT_FALSE(Line.Path.empty()) << "no pseudo-terminal";
    }

    Terminal Line;
    TempDirectory Work;
};

// UUCP form: the pid in 10 ASCII characters and a newline, readable by all.
TEST_F(DeviceLockTest, LockFileHoldsThePidAsUucpLocksDo)
{
    DeviceLock Lock;
    ASSERT_EQ(Lock.Take(Line.Path.c_str()), DeviceLock::Taken);
    EXPECT_EQ(ReadFile(Line.LockFile()), PidText(getpid()));
    EXPECT_EQ(Lock.Lock_Path(), Line.LockFile());
    struct stat Info;
    ASSERT_EQ(stat(Line.LockFile().c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 0777, 0644u);
    Lock.Release();
    EXPECT_NE(access(Line.LockFile().c_str(), F_OK), 0) << "released but left";
}

// A link to the device (as the simulator publishes it) and the device's own
// name meet in one lock; the second holder is told who has it.
TEST_F(DeviceLockTest, ALinkAndTheDeviceMeetInOneLock)
{
    const std::string Link = Work.File("board");
    ASSERT_EQ(symlink(Line.Path.c_str(), Link.c_str()), 0);
    DeviceLock First, Second;
    ASSERT_EQ(First.Take(Link.c_str()), DeviceLock::Taken);
    EXPECT_EQ(Second.Take(Line.Path.c_str()), DeviceLock::Held);
    EXPECT_EQ(Second.Holder_Pid(), getpid());
    EXPECT_EQ(Described(Second), "the robot's devices are in use by device_lock_tes (pid " +
                                     std::to_string(getpid()) + ", lock file " + Line.LockFile() + ")");
    // The refused one removes nothing of the holder's.
    Second.Release();
    EXPECT_EQ(ReadFile(Line.LockFile()), PidText(getpid()));
}

// One device named by both settings is locked once, not refused by itself.
TEST_F(DeviceLockTest, OneDeviceNamedTwiceIsLockedOnce)
{
    DeviceLock Lock;
    ASSERT_EQ(Lock.Take(Line.Path.c_str()), DeviceLock::Taken);
    EXPECT_EQ(Lock.Take(Line.Path.c_str()), DeviceLock::Taken);
}

// A setting left empty names no device: nothing to lock, and no "LCK.." file.
TEST_F(DeviceLockTest, AnEmptySettingLocksNothing)
{
    DeviceLock Lock;
    EXPECT_EQ(Lock.Take(""), DeviceLock::Taken);
    EXPECT_NE(access("/run/lock/LCK..", F_OK), 0);
}

// Started together, of several programs exactly one gets the device: all try
// at one signal, and each holds what it got until every one has answered.
TEST_F(DeviceLockTest, OfProgramsStartedTogetherOneGetsTheDevice)
{
    const int Programs = 8;
    int Go[2], Hold[2], Answers[2];
    ASSERT_EQ(pipe(Go), 0);
    ASSERT_EQ(pipe(Hold), 0);
    ASSERT_EQ(pipe(Answers), 0);
    pid_t Children[Programs];
    for (int i = 0; i < Programs; i++) {
        Children[i] = fork();
        ASSERT_GE(Children[i], 0);
        if (Children[i] == 0) {
            close(Go[1]);
            close(Hold[1]);
            close(Answers[0]);
            char Byte = 0;
            if (read(Go[0], &Byte, 1) != 0) // the pipe's end starts them all
                _exit(2);
            DeviceLock Lock;
            const char Answer = Lock.Take(Line.Path.c_str()) == DeviceLock::Taken ? 'T' : 'H';
            if (write(Answers[1], &Answer, 1) != 1 || read(Hold[0], &Byte, 1) != 0)
                _exit(3);
            _exit(0); // releases it
        }
    }
    close(Go[0]);
    close(Hold[0]);
    close(Answers[1]);
    close(Go[1]);
    std::string Got;
    char Answer = 0;
    while (Got.size() < size_t(Programs) && read(Answers[0], &Answer, 1) == 1)
        Got += Answer;
    close(Hold[1]);
    close(Answers[0]);
    for (pid_t Child : Children)
        waitpid(Child, nullptr, 0);
    EXPECT_EQ(std::count(Got.begin(), Got.end(), 'T'), 1) << Got;
    EXPECT_EQ(std::count(Got.begin(), Got.end(), 'H'), Programs - 1) << Got;
}

struct LeftCase
{
    const char* Name;
    bool Stale;          // the file names a process that is gone
    std::string Content; // when not stale
    char Result;
    const char* Described; // how the refused holder is named, before the lock file's name
};

void PrintTo(const LeftCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

class LeftLockTest : public DeviceLockTest, public ::testing::WithParamInterface<LeftCase>
{
};

// What a file found in place means: a crash's stale file is replaced; a file
// that names no process is someone else's and stays.
TEST_P(LeftLockTest, IsReplacedOnlyWhenItsProcessIsGone)
{
    const LeftCase& Case = GetParam();
    const std::string Left = Case.Stale ? PidText(GonePid()) : Case.Content;
    ASSERT_TRUE(WriteFile(Line.LockFile(), Left));
    DeviceLock Lock;
    ASSERT_EQ(Lock.Take(Line.Path.c_str()), Case.Result);
    if (Case.Result == DeviceLock::Taken) {
        EXPECT_EQ(ReadFile(Line.LockFile()), PidText(getpid()));
        return;
    }
    EXPECT_EQ(ReadFile(Line.LockFile()), Left) << "another's lock file was touched";
    const std::string Text = Described(Lock);
    EXPECT_EQ(Text.rfind("the robot's devices are in use by ", 0), 0u) << Text;
    EXPECT_NE(Text.find(Case.Described + Line.LockFile() + (Lock.Holder_Pid() == 0 ? " names no process)" : ")")),
              std::string::npos)
        << Text;
}

INSTANTIATE_TEST_SUITE_P(
    Files, LeftLockTest,
    ::testing::Values(LeftCase{"stale", true, "", DeviceLock::Taken, ""},
                      LeftCase{"empty", false, "", DeviceLock::Held, "another program (lock file "},
                      LeftCase{"not_a_pid", false, "minicom\n", DeviceLock::Held, "another program (lock file "},
                      LeftCase{"pid_one", false, PidText(1), DeviceLock::Held, "(pid 1, lock file "},
                      LeftCase{"pid_unpadded", false, "1\n", DeviceLock::Held, "(pid 1, lock file "}),
    [](const ::testing::TestParamInfo<LeftCase>& Info) { return std::string(Info.param.Name); });

// Released only while it is still ours: a file another program put there stays.
TEST_F(DeviceLockTest, ReleaseLeavesAFileThatIsNoLongerOurs)
{
    DeviceLock Lock;
    ASSERT_EQ(Lock.Take(Line.Path.c_str()), DeviceLock::Taken);
    ASSERT_TRUE(WriteFile(Line.LockFile(), PidText(1)));
    Lock.Release();
    EXPECT_EQ(ReadFile(Line.LockFile()), PidText(1));
}

} // namespace
