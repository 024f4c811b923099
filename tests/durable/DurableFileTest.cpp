/*
 * Checks that DurableFile syncs, renames and creates in the order that lets a file or directory
 * survive a power cut. Wrappers around mkostemp64, fsync, rename and mkdir note each call in the
 * global Calls before returning, and the fsync wrapper can fail for one chosen descriptor. The
 * fixture makes a new directory for each test and empties Calls, so that a test can compare the
 * whole list. Results on disk are checked as well: content, mode and leftover names.
 */
#include "DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// mkostemp is mkostemp64 with 64-bit file offsets, which every build has.
// Every wrapped call, with the path it acted on, in the order made.
std::vector<std::string> Calls;
int FailFsyncOf = -1; // an fd whose fsync fails with EIO, -1 for none

namespace {

std::string PathOfFd(int Fd)
{
    char Link[64];
    char Target[PATH_MAX];
    snprintf(Link, sizeof Link, "/proc/self/fd/%d", Fd);
    // readlink() adds no terminating zero, so the string is built from the returned length; a
    // descriptor that cannot be resolved gives "?".
    const ssize_t n = readlink(Link, Target, sizeof Target - 1);
    return n < 0 ? "?" : std::string(Target, static_cast<size_t>(n));
}

} // namespace

extern "C" {
// These names work through the linker's --wrap option: a call to fsync is linked to __wrap_fsync,
// and __real_fsync reaches the library's own. The option is needed for each of the four names.
int __real_mkostemp64(char* Template, int Flags);
int __real_fsync(int Fd);
int __real_rename(const char* From, const char* To);
int __real_mkdir(const char* Path, mode_t Mode);

int __wrap_mkostemp64(char* Template, int Flags)
{
    // The real call comes first because it writes the final name over the X's in Template, and
    // that name is the one to record.
    const int Fd = __real_mkostemp64(Template, Flags);
    Calls.push_back(std::string("create ") + Template);
    return Fd;
}
int __wrap_fsync(int Fd)
{
    // Recorded before the failure is decided, so a failed sync is in the list too.
    Calls.push_back("fsync " + PathOfFd(Fd));
    if (Fd == FailFsyncOf) {
        errno = EIO;
        return -1;
    }
    return __real_fsync(Fd);
}
int __wrap_rename(const char* From, const char* To)
{
    Calls.push_back(std::string("rename ") + From + " " + To);
    return __real_rename(From, To);
}
int __wrap_mkdir(const char* Path, mode_t Mode)
{
    Calls.push_back(std::string("mkdir ") + Path);
    return __real_mkdir(Path, Mode);
}
}

namespace {

class DurableFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A writable array, since mkdtemp() replaces the X's in place.
        char Template[] = "/tmp/durable.XXXXXX";
        ASSERT_NE(mkdtemp(Template), nullptr);
        Dir = Template;
        // Calls and FailFsyncOf are globals and would otherwise carry over from the test before.
        Calls.clear();
        FailFsyncOf = -1;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + Dir + "'").c_str()), 0); }

    std::vector<std::string> Entries() const
    {
        std::vector<std::string> Names;
        // The shell creates the listing in the directory before ls runs, so ls reports it as well
        // and it is filtered out below. The -A option shows names that start with a dot, so a
        // hidden leftover would be noticed.
        const std::string Listing = Dir + "/.listing";
        if (system(("ls -A '" + Dir + "' > '" + Listing + "'").c_str()) != 0)
            return Names;
        std::ifstream In(Listing);
        for (std::string Name; std::getline(In, Name);)
            if (Name != ".listing")
                Names.push_back(Name);
        unlink(Listing.c_str());
        return Names;
    }

    std::string Dir;
};

TEST_F(DurableFileTest, FileIsSyncedThenRenamedThenItsDirectorySynced)
{
    const std::string Path = Dir + "/checkup.json";
    ASSERT_EQ(DurableFile::Write(Path.c_str(), "{}\n", 3, 0640), 0);

    // ASSERT, because the lines below index into the list.
    ASSERT_EQ(Calls.size(), 4u);
    // The temporary name is the target's path plus a dot and a suffix. It thus lies in the same
    // directory, where rename() can replace the target in one step.
    ASSERT_EQ(Calls[0].rfind("create " + Path + ".", 0), 0u) << Calls[0];
    const std::string Temporary = Calls[0].substr(strlen("create "));
    EXPECT_EQ(Calls[1], "fsync " + Temporary);
    EXPECT_EQ(Calls[2], "rename " + Temporary + " " + Path);
    EXPECT_EQ(Calls[3], "fsync " + Dir);

    std::ifstream In(Path);
    std::stringstream Content;
    Content << In.rdbuf();
    EXPECT_EQ(Content.str(), "{}\n");
    struct stat Info;
    ASSERT_EQ(stat(Path.c_str(), &Info), 0);
    // mkostemp() creates files with mode 0600, so 0640 shows that the requested mode was applied.
    EXPECT_EQ(Info.st_mode & 07777, 0640u);
    EXPECT_EQ(Entries(), std::vector<std::string>{"checkup.json"});
}

TEST_F(DurableFileTest, NewDirectoryThenItselfThenItsParentSynced)
{
    const std::string Path = Dir + "/Talvorn1_run";
    ASSERT_EQ(DurableFile::Make_Directory(Path.c_str(), 0700), 0);
    // The parent is synced too because it holds the new directory's name.
    EXPECT_EQ(Calls, (std::vector<std::string>{"mkdir " + Path, "fsync " + Path, "fsync " + Dir}));
    struct stat Info;
    ASSERT_EQ(stat(Path.c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 07777, 0700u);

    // An existing directory is not taken for a new one.
    EXPECT_EQ(DurableFile::Make_Directory(Path.c_str(), 0700), EEXIST);
}

TEST_F(DurableFileTest, FailedSyncLeavesNeitherFileNorTemporary)
{
    const std::string Path = Dir + "/export.ply";
    // The temporary file is the next descriptor: make its fsync fail.
    const int Probe = open("/dev/null", O_RDONLY);
    ASSERT_GE(Probe, 0);
    // open() gives the lowest free number, so closing the probe hands that number to the next file
    // opened. Nothing may open a descriptor between here and Write().
    close(Probe);
    FailFsyncOf = Probe;
    EXPECT_EQ(DurableFile::Write(Path.c_str(), "data", 4, 0600), EIO);
    EXPECT_TRUE(Entries().empty());
    for (const std::string& Call : Calls)
        EXPECT_EQ(Call.rfind("rename", 0), std::string::npos) << "renamed although not synced";
}

TEST_F(DurableFileTest, ErrorsAreTheSystemsOwn)
{
    const std::string Missing = Dir + "/no/such/file";
    EXPECT_EQ(DurableFile::Write(Missing.c_str(), "x", 1, 0600), ENOENT);
    EXPECT_EQ(DurableFile::Make_Directory(Missing.c_str(), 0700), ENOENT);
    EXPECT_EQ(DurableFile::Sync_Directory(Missing.c_str()), ENOENT);
    // PATH_MAX counts the terminating zero, so a path of PATH_MAX characters is one too long.
    const std::string Long(PATH_MAX, 'a');
    EXPECT_EQ(DurableFile::Write(Long.c_str(), "x", 1, 0600), ENAMETOOLONG);
}

// The directory that holds a name, for each way a path can be written.
TEST_F(DurableFileTest, ParentOfEveryKindOfPath)
{
    ASSERT_EQ(mkdir((Dir + "/sub").c_str(), 0700), 0);
    // The mkdir above went through the wrapper as well.
    Calls.clear();
    struct Case
    {
        std::string Path;
        std::string Synced;
    };
    char Cwd[PATH_MAX];
    ASSERT_NE(getcwd(Cwd, sizeof Cwd), nullptr);
    // The expected side is the path the descriptor resolves to: a doubled slash disappears, and a
    // bare name gives the full path of the current directory.
    const Case Cases[] = {
        {Dir + "/sub/name", Dir + "/sub"},
        {Dir + "/sub//name", Dir + "/sub"},
        {"/name", "/"},
        {"name", Cwd},
    };
    for (const Case& C : Cases) {
        Calls.clear();
        EXPECT_EQ(DurableFile::Sync_Parent(C.Path.c_str()), 0) << C.Path;
        EXPECT_EQ(Calls, std::vector<std::string>{"fsync " + C.Synced}) << C.Path;
    }
}

} // namespace
