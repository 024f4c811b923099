// The site configuration as the programs beside robot_checkup find it: a relative
// setting names the place robot_checkup (started in bin, beside config) means by it.
#include "CaptureHarness.h"
#include "SiteConfig.h"
#include "TalvornSettings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

namespace {

// Builds a small site tree in a scratch directory and checks what relative settings resolve to
// when one settings file is reached by different spellings and from different working directories.
// The fixture makes the directories, two links to the settings and the files. The place test then
// enters a directory, loads, and resolves keys into a path buffer, in that order. The remaining
// tests check the status, key and message for a missing setting, a refused value and an absent
// file.
TalvornSettings Settings; // the settings of the place cases, loaded one after the other

// The working directory for one scope, put back at its end.
class InDirectory
{
public:
    explicit InDirectory(const std::string& Path)
    {
        // An empty Previous marks a failed entry. It is cleared even when getcwd worked but chdir
        // did not, so that the destructor does not move.
        if (getcwd(Previous, sizeof Previous) == nullptr || chdir(Path.c_str()) != 0)
            Previous[0] = '\0';
    }
    ~InDirectory()
    {
        // A destructor cannot report a failed test, and every later relative path would start from
        // the wrong directory.
        if (Previous[0] != '\0' && chdir(Previous) != 0)
            std::abort();
    }
    bool Entered() const { return Previous[0] != '\0'; }

private:
    char Previous[PATH_MAX];
};

std::string RealPath(const std::string& Path)
{
    char Real[PATH_MAX];
    // On failure the result is a bracketed text with the path and the system's reason, which
    // equals no expected path and explains itself in the failure message.
    return realpath(Path.c_str(), Real) != nullptr ? Real : "(" + Path + ": " + strerror(errno) + ")";
}

// A site as the package lays it out: SITE/opt/bin beside SITE/opt/config, a
// link to SITE/etc where the settings are; SITE/bin beside SITE/config, a
// second link to them.
class SiteConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The scratch path may itself run through a link. Expected paths are compared with
        // RealPath results, so Root must be resolved too.
        Root = RealPath(Work.Path());
        // Parents come before children, since mkdir makes one level at a time.
        for (const char* d : {"/opt", "/opt/bin", "/opt/bin/data", "/etc", "/bin", "/bin/data", "/elsewhere"})
            ASSERT_EQ(mkdir((Root + d).c_str(), 0755), 0) << d;
        // Both links lead to the same directory, so the resolved location of the settings cannot
        // tell the two sites apart. The spelling of the path has to.
        for (const char* Link : {"/opt/config", "/config"})
            ASSERT_EQ(symlink((Root + "/etc").c_str(), (Root + Link).c_str()), 0);
        ASSERT_TRUE(WriteFile(Root + "/etc/talvorn.conf", "Robot_ID 3\nData_directory data\nLidar_device /dev/x\n"
                                                          "Kinect_config_file ../config/Kinect.xml\n"));
        ASSERT_TRUE(WriteFile(Root + "/etc/Kinect.xml", "<OpenNI/>\n"));
    }

    ScratchDirectory Work;
    std::string Root;
};

struct PlaceCase
{
    const char* Name;
    const char* Start;  // working directory, under the site
    const char* Config; // --config, "" for none; ROOT stands for the site
    const char* Bin;    // where the check-up reading that file starts
};

void PrintTo(const PlaceCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

class SiteConfigPlaceTest : public SiteConfigTest, public ::testing::WithParamInterface<PlaceCase>
{
};

TEST_P(SiteConfigPlaceTest, RelativeSettingsMeanWhatTheyMeanToTheCheckUp)
{
    const PlaceCase& Case = GetParam();
    std::string Config = Case.Config;
    // "ROOT/opt/config/talvorn.conf" becomes Root + "/opt/config/talvorn.conf". An empty or
    // relative Config does not match and stays as it is.
    if (Config.compare(0, 4, "ROOT") == 0)
        Config = Root + Config.substr(4);
    // Must live until the end of the test: a relative Config is looked up from this directory.
    InDirectory Started(Root + Case.Start);
    ASSERT_TRUE(Started.Entered());
    SiteConfig Site;
    ASSERT_EQ(Site.Load(Config.empty() ? nullptr : Config.c_str(), &Settings), SiteConfig::Loaded) << Site.Problem();
    char Path[PATH_MAX];
    ASSERT_EQ(Site.Resolve(TalvornSettings::KeyDataDirectory, Path), SiteConfig::Loaded) << Site.Problem();
    // realpath needs an existing target, which is why the fixture makes a data directory in both
    // bins.
    EXPECT_EQ(RealPath(Path), Root + Case.Bin + "/data") << Path;
    ASSERT_EQ(Site.Resolve(TalvornSettings::KeyKinectConfigFile, Path), SiteConfig::Loaded) << Site.Problem();
    EXPECT_EQ(RealPath(Path), Root + "/etc/Kinect.xml") << Path;
    ASSERT_EQ(Site.Resolve(TalvornSettings::KeyLidarDevice, Path), SiteConfig::Loaded);
    EXPECT_STREQ(Path, "/dev/x");
}

// The directory holding the file, as spelled, decides the bin. From /elsewhere,
// "../config/talvorn.conf" lies in SITE/config, so the answer is SITE/bin; a bare name in /etc has
// SITE/bin beside it as well.
INSTANTIATE_TEST_SUITE_P(
    Places, SiteConfigPlaceTest,
    ::testing::Values(PlaceCase{"default_from_bin", "/opt/bin", "", "/opt/bin"},
                      PlaceCase{"default_from_the_other_bin", "/bin", "", "/bin"},
                      PlaceCase{"relative_from_bin", "/opt/bin", "../config/talvorn.conf", "/opt/bin"},
                      PlaceCase{"absolute_through_the_link", "/elsewhere", "ROOT/opt/config/talvorn.conf", "/opt/bin"},
                      PlaceCase{"absolute_with_dots", "/", "ROOT/opt/./config//talvorn.conf", "/opt/bin"},
                      PlaceCase{"absolute_up_and_back", "/", "ROOT/opt/bin/../config/talvorn.conf", "/opt/bin"},
                      PlaceCase{"relative_from_the_site", "/opt", "config/talvorn.conf", "/opt/bin"},
                      PlaceCase{"relative_through_the_other_link", "/elsewhere", "../config/talvorn.conf", "/bin"},
                      PlaceCase{"bare_name_in_the_settings", "/etc", "talvorn.conf", "/bin"}),
    [](const ::testing::TestParamInfo<PlaceCase>& Info) { return std::string(Info.param.Name); });

TEST_F(SiteConfigTest, NeededSettingMissingOrEmptyIsNamed)
{
    ASSERT_TRUE(WriteFile(Root + "/etc/sparse.conf", "Robot_ID 3\nLidar_device /dev/x\n"));
    SiteConfig Site;
    TalvornSettings Fresh; // no setting left from another load
    ASSERT_EQ(Site.Load((Root + "/etc/sparse.conf").c_str(), &Fresh), SiteConfig::Loaded);
    char Path[PATH_MAX];
    EXPECT_EQ(Site.Resolve(TalvornSettings::KeyDataDirectory, Path), SiteConfig::Setting_Missing);
    EXPECT_STREQ(Site.Key(), "Data_directory");
    EXPECT_EQ(Site.Problem(), "configuration file " + Root + "/etc/sparse.conf: Data_directory is missing or empty");
}

TEST_F(SiteConfigTest, RefusedValueIsNamed)
{
    ASSERT_TRUE(WriteFile(Root + "/etc/spaced.conf", "Robot_ID 3\nData_directory /media/usb stick\n"));
    SiteConfig Site;
    TalvornSettings Fresh;
    EXPECT_EQ(Site.Load((Root + "/etc/spaced.conf").c_str(), &Fresh), SiteConfig::Value_Refused);
    EXPECT_STREQ(Site.Key(), "Data_directory");
    EXPECT_EQ(Site.Problem(), "configuration file " + Root +
                                  "/etc/spaced.conf: Data_directory: value followed by more text on its line");
}

TEST_F(SiteConfigTest, UnreadableFileGivesTheSystemsReason)
{
    SiteConfig Site;
    const std::string Missing = Root + "/etc/none.conf";
    EXPECT_EQ(Site.Load(Missing.c_str(), &Settings), SiteConfig::Not_Opened);
    EXPECT_EQ(Site.Error(), ENOENT);
    EXPECT_EQ(Site.Problem(), "configuration file " + Missing + ": No such file or directory");
}

} // namespace
