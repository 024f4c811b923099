// talvorn-history over records made here, damaged ones among them.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include <QImage>

#include "RunHistory.h"
#include "run_program.h"

namespace {

const std::string Program = TALVORN_HISTORY;

std::string Record(const std::string& Start, int Robot, const std::string& Verdict, int Errors,
                   const std::string& Readings)
{
    return "{\"format\": 1, \"robot\": " + std::to_string(Robot) + ", \"start\": \"" + Start +
           "\", \"end\": \"" + Start + "\", \"lines\": [], \"readings\": " + Readings +
           ", \"summary\": {\"lines\": 20, \"ok\": " + std::to_string(20 - Errors) + ", \"errors\": " +
           std::to_string(Errors) + ", \"acknowledged\": " + std::to_string(Errors) + ", \"verdict\": \"" +
           Verdict + "\"}}\n";
}

std::string Readings(double Elec, double Power, double Roll, double Pitch)
{
    std::ostringstream R;
    R << "{\"battery_electronics_V\": " << Elec << ", \"battery_power_V\": " << Power << ", \"roll_rad\": " << Roll
      << ", \"pitch_rad\": " << Pitch << "}";
    return R.str();
}

std::string ReadFile(const std::string& Path)
{
    std::ifstream File(Path, std::ios::binary);
    std::stringstream Content;
    Content << File.rdbuf();
    return Content.str();
}

// A data root with runs of two robots in two time zones, out of order on disk,
// a damaged record, one that is no record, and a temporary file of an unfinished write.
class DataRoot : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Root.MakeDirectory("data");
        Root.MakeDirectory("data/Talvorn7_1-5-2024_10-3-7");
        Root.MakeDirectory("data/Talvorn7_1-5-2024_9-0-0");
        Root.MakeDirectory("data/site");
        Root.MakeDirectory("data/site/Talvorn3_2-5-2024_1-0-0");
        Root.MakeDirectory("data/Talvorn7_3-5-2024_8-0-0");
        Root.MakeDirectory("data/Talvorn7_4-5-2024_8-0-0");
        // 08:03:07 UTC
        Root.WriteFile("data/Talvorn7_1-5-2024_10-3-7/checkup.json",
                       Record("2024-05-01T10:03:07+02:00", 7, "pass", 0, Readings(22.8, 23.5, 0.012, -0.008)));
        // 07:00:00 UTC: the oldest
        Root.WriteFile("data/Talvorn7_1-5-2024_9-0-0/checkup.json",
                       Record("2024-05-01T09:00:00+02:00", 7, "fail", 1, Readings(22.7, 18.5, 0.011, -0.007)));
        // 13:00:00 UTC: the latest, though its local time reads earlier than 10:03:07
        Root.WriteFile("data/site/Talvorn3_2-5-2024_1-0-0/checkup.json",
                       Record("2024-05-01T09:30:00-03:30", 3, "fail", 2, Readings(19.99, 23.4, 0.2, 0.06)));
        Root.WriteFile("data/Talvorn7_1-5-2024_10-3-7/checkup.json.Ab12Cd", "{\"format\": 1, \"rob");
        Root.WriteFile("data/Talvorn7_3-5-2024_8-0-0/checkup.json", "{\"format\": 1, \"robot\": 7, \"sta");
        Root.WriteFile("data/Talvorn7_4-5-2024_8-0-0/checkup.json", "[\"not\", \"a\", \"record\"]");
    }

    // Runs the program with standard error kept in a file.
    ProgramRun Run(const std::vector<std::string>& Arguments)
    {
        std::vector<std::string> ShellArguments = {"-c", "exec \"$0\" \"$@\" 2>\"$ERRORS\"", Program};
        ShellArguments.insert(ShellArguments.end(), Arguments.begin(), Arguments.end());
        setenv("ERRORS", (Root.Path() + "/stderr").c_str(), 1);
        ProgramRun R = RunProgram("/bin/sh", ShellArguments, Root.Path(), 60);
        Errors = ReadFile(Root.Path() + "/stderr");
        return R;
    }

    std::string Data() const { return Root.Path() + "/data"; }

    TempDirectory Root;
    std::string Errors;
};

TEST_F(DataRoot, OneLinePerRunOldestFirstDamagedOnesNamed)
{
    const ProgramRun R = Run({Data()});
    EXPECT_EQ(R.ExitStatus, 0);
    EXPECT_EQ(R.Output, "2024-05-01 09:00:00+02:00  robot 7  fail  errors 1  electronics 22.70V  power 18.50V\n"
                        "2024-05-01 10:03:07+02:00  robot 7  pass  errors 0  electronics 22.80V  power 23.50V\n"
                        "2024-05-01 09:30:00-03:30  robot 3  fail  errors 2  electronics 19.99V  power 23.40V\n");
    EXPECT_EQ(std::count(Errors.begin(), Errors.end(), '\n'), 2) << Errors;
    EXPECT_NE(Errors.find(Data() + "/Talvorn7_3-5-2024_8-0-0/checkup.json: not valid JSON (at byte "), std::string::npos)
        << Errors;
    EXPECT_NE(Errors.find(Data() + "/Talvorn7_4-5-2024_8-0-0/checkup.json: not a check-up record (no format number), skipped"),
              std::string::npos)
        << Errors;
}

TEST_F(DataRoot, EmptyRootPrintsNothing)
{
    Root.MakeDirectory("empty");
    const ProgramRun R = Run({Root.Path() + "/empty"});
    EXPECT_EQ(R.ExitStatus, 0);
    EXPECT_EQ(R.Output, "");
    EXPECT_EQ(Errors, "");
}

TEST_F(DataRoot, MissingRootOrArgumentFails)
{
    const ProgramRun Missing = Run({Root.Path() + "/no-such-root"});
    EXPECT_EQ(Missing.ExitStatus, 1);
    EXPECT_EQ(Missing.Output, "");
    EXPECT_NE(Errors.find("no-such-root"), std::string::npos);
    EXPECT_EQ(Run({}).ExitStatus, 2);
    EXPECT_EQ(Run({Data(), "--plot"}).ExitStatus, 2);
}

// The plot: both panels, the limits where the check-up has them, each run's values.
TEST_F(DataRoot, PlotShowsValuesAndLimits)
{
    const std::string File = Root.Path() + "/history.png";
    const ProgramRun R = Run({Data(), "--plot", File});
    ASSERT_EQ(R.ExitStatus, 0) << Errors;
    EXPECT_EQ(Errors.find("XDG_RUNTIME_DIR"), std::string::npos) << Errors;

    QImage Image;
    ASSERT_TRUE(Image.load(QString::fromStdString(File), "PNG"));
    ASSERT_EQ(Image.width(), RunHistory::PlotWidth);
    ASSERT_EQ(Image.height(), RunHistory::PlotHeight);

    RunHistory History;
    FILE* Null = fopen("/dev/null", "w");
    ASSERT_TRUE(History.Load(Data().c_str(), Null));
    fclose(Null);
    ASSERT_EQ(History.Runs().size(), 3u);
    PlotPanel Batteries;
    PlotPanel Inclination;
    History.Layout(&Batteries, &Inclination);

    const auto LimitPixels = [&](const PlotPanel& Panel, double Limit) {
        int Count = 0;
        const int Y = Panel.Y(Limit);
        for (int X = Panel.Area.left(); X <= Panel.Area.right(); X++)
            Count += Image.pixel(X, Y) == RunHistory::LimitColour;
        return Count;
    };
    // Dashed lines: about half of the panel's width.
    const int Dashed = Batteries.Area.width() / 4;
    EXPECT_GT(LimitPixels(Batteries, 20.0), Dashed);
    EXPECT_GT(LimitPixels(Batteries, 25.0), Dashed);
    EXPECT_GT(LimitPixels(Inclination, -0.056), Dashed);
    EXPECT_GT(LimitPixels(Inclination, 0.056), Dashed);
    EXPECT_LT(LimitPixels(Batteries, 22.5), Dashed);

    struct Point
    {
        const PlotPanel& Panel;
        size_t Run;
        double Value;
        QRgb Colour;
    };
    const Point Points[] = {
        {Batteries, 0, 22.7, RunHistory::ElectronicsColour}, {Batteries, 0, 18.5, RunHistory::PowerColour},
        {Batteries, 2, 19.99, RunHistory::ElectronicsColour}, {Inclination, 2, 0.2, RunHistory::RollColour},
        {Inclination, 1, -0.008, RunHistory::PitchColour},
    };
    for (const Point& P : Points)
        EXPECT_EQ(Image.pixel(History.X(P.Panel, P.Run), P.Panel.Y(P.Value)), P.Colour)
            << "run " << P.Run << " value " << P.Value;
}

TEST_F(DataRoot, PlotThatCannotBeWrittenFails)
{
    const ProgramRun R = Run({Data(), "--plot", Root.Path() + "/no-such-dir/history.png"});
    EXPECT_EQ(R.ExitStatus, 1);
    EXPECT_NE(Errors.find("plot not written"), std::string::npos) << Errors;
}

} // namespace
