// The plot of talvorn-history, checked by its pixels against the layout it was drawn from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>

#include <QColor>
#include <QImage>

#include "AxisTicks.h"
#include "HistoryProgram.h"
#include "HistoryRecords.h"
#include "CheckLimits.h"
#include "RunHistory.h"
#include "RunPlot.h"
#include "RunRecordFormat.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using namespace RecordFormat;

// The local time zone of the test process, for the ticks, restored afterwards.
class LocalZone
{
public:
    explicit LocalZone(const char* Zone)
    {
        const char* Saved = getenv("TZ");
        Had = Saved != nullptr;
        Before = Had ? Saved : "";
        setenv("TZ", Zone, 1);
        tzset();
    }
    ~LocalZone()
    {
        if (Had)
            setenv("TZ", Before.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool Had;
    std::string Before;
};

TEST(PlotTicks, ValueStepsRound)
{
    const std::pair<double, double> Cases[] = {
        {5.8, 2}, {0.1232, 0.05}, {0.2, 0.05}, {60, 20}, {1, 0.2}, {3, 1}, {0.0005, 0.0001},
    };
    for (const auto& C : Cases)
        EXPECT_DOUBLE_EQ(AxisTicks::ValueStep(C.first, AxisTicks::MaxValueTicks), C.second) << C.first;
}

// From seconds to decades: round times of UTC whatever the local zone, in order,
// within the span, labels that never repeat and say as much as the step needs.
TEST(PlotTicks, TimeLabelsRoundAndUnique)
{
    LocalZone Paris("CET-1CEST,M3.5.0,M10.5.0/3");
    const time_t From = 1711846500; // 2024-03-31 00:55 UTC, the night summer time began in Paris
    const long long Spans_s[] = {0, 7, 40, 70, 1500, 4 * 3600, 26 * 3600, 3 * 86400, 20 * 86400, 70 * 86400,
                                 200 * 86400, 400 * 86400, 3000 * 86400LL, 40000 * 86400LL};
    for (const long long Span : Spans_s) {
        // A 32-bit time_t (the robot's) ends in 2038: spans past it are no times there.
        if (From + Span > static_cast<long long>(std::numeric_limits<time_t>::max()))
            continue;
        std::vector<TimeTick> Ticks;
        AxisTicks::Times(From, From + Span, 8, &Ticks);
        ASSERT_GE(Ticks.size(), 1u) << Span;
        EXPECT_LE(Ticks.size(), 9u) << Span;
        std::set<std::string> Labels;
        for (size_t i = 0; i < Ticks.size(); i++) {
            EXPECT_GE(Ticks[i].At, From) << Span;
            EXPECT_LE(Ticks[i].At, From + Span) << Span;
            if (i > 0) {
                EXPECT_GT(Ticks[i].At, Ticks[i - 1].At) << Span;
            }
            EXPECT_TRUE(Labels.insert(Ticks[i].Label).second) << Span << " " << Ticks[i].Label;
        }
    }
    std::vector<TimeTick> Days;
    AxisTicks::Times(From, From + 5 * 86400, 8, &Days);
    ASSERT_EQ(Days.size(), 5u);
    EXPECT_EQ(Days[0].Label, "2024-04-01");
    EXPECT_EQ(Days[0].At, 1711929600); // midnight UTC
    EXPECT_EQ(Days[4].Label, "2024-04-05");
    std::vector<TimeTick> Hours;
    AxisTicks::Times(From, From + 4 * 3600, 8, &Hours);
    ASSERT_FALSE(Hours.empty());
    EXPECT_EQ(Hours[0].Label, "2024-03-31 01:00");
    std::vector<TimeTick> Years;
    AxisTicks::Times(From, From + 3000 * 86400L, 8, &Years);
    ASSERT_FALSE(Years.empty());
    EXPECT_EQ(Years[0].Label, "2026"); // every two years, on even ones
    std::vector<TimeTick> Seconds;
    AxisTicks::Times(From, From + 7, 8, &Seconds);
    ASSERT_EQ(Seconds.size(), 8u);
    EXPECT_EQ(Seconds[7].Label, "2024-03-31 00:55:07");
}

class PlotOfRuns : public ::testing::Test
{
protected:
    struct Run
    {
        int Robot;
        double Hours; // after the first run
        const char* Verdict;
        double Electronics_V;
        double Power_V;
        double Roll_rad;
        double Pitch_rad;
        const char* FailedCheck = nullptr; // the message of its error line, if any
    };

    static constexpr time_t Start = 1714550400; // 2024-05-01T08:00:00Z

    void Write(const Run& R, const std::string& Name) const
    {
        const time_t At = Start + static_cast<time_t>(R.Hours * 3600);
        struct tm Utc;
        gmtime_r(&At, &Utc);
        char Time[32];
        strftime(Time, sizeof Time, "%Y-%m-%dT%H:%M:%S+00:00", &Utc);
        TestRecord Record = TestRecord::Version2().Robot(R.Robot).Start(Time).Readings(R.Electronics_V, R.Power_V,
                                                                                        R.Roll_rad, R.Pitch_rad);
        if (R.FailedCheck != nullptr)
            Record.ErrorLine(R.FailedCheck);
        Record.SetValue({KeySummary, KeyVerdict}, R.Verdict);
        File(Name, Record.Text());
    }

    void File(const std::string& Name, const std::string& Text) const
    {
        fs::create_directories(Data() + "/" + Name);
        std::ofstream(Data() + "/" + Name + "/" + FileName, std::ios::binary) << Text;
    }

    std::string Data() const { return Root.Path() + "/data"; }

    // The program draws the plot, into the directory KEEP_PLOTS names when set, to be
    // looked at; the layout is worked out here from the same records.
    void Draw(const std::string& Name, const char* Format = "PNG")
    {
        const char* Kept = getenv("KEEP_PLOTS");
        const std::string Png = (Kept != nullptr ? std::string(Kept) : Root.Path()) + "/" + Name;
        const HistoryRun R = RunTalvornHistory({Data(), "--plot", Png});
        ASSERT_EQ(R.ExitStatus, 0) << R.Err;
        EXPECT_EQ(R.Err, "");
        ASSERT_TRUE(Image.load(QString::fromStdString(Png), Format));
        ASSERT_EQ(Image.width(), RunHistory::PlotWidth);
        ASSERT_EQ(Image.height(), RunHistory::PlotHeight);
        FILE* Null = fopen("/dev/null", "w");
        ASSERT_TRUE(History.Load(Data().c_str(), Null));
        fclose(Null);
        History.Layout(&L);
    }

    TempDirectory Root;
    QImage Image;
    RunHistory History;
    PlotLayout L;
};

TEST_F(PlotOfRuns, ValuesLimitsMarksAndRealTime)
{
    const Run Runs[] = {
        {7, 0, VerdictPass, 22.8, 23.5, 0.012, -0.008},
        {7, 1, VerdictFail, 22.7, 18.5, 0.011, -0.007, "Batteries [Power] 18.500000V"},
        {7, 10, VerdictPass, 22.6, 23.0, 0.030, 0.020},
        {3, 4, VerdictAborted, 21.9, 22.0, -0.040, 0.010},
        {3, 7, VerdictFail, 23.9, 24.4, 0.2, 0.06, "Servomotor, TimeOut reached"},
        {3, 8, VerdictFail, 23.8, 24.3, 0.1, 0.07, "Roll and pitch"},
    };
    // The panels each failed run is marked on: that of its failed check, and only there.
    const std::vector<std::set<size_t>> MarkedOn = {{}, {1}, {}, {}, {}, {2, 3}};
    for (size_t i = 0; i < sizeof Runs / sizeof Runs[0]; i++)
        Write(Runs[i], "run" + std::to_string(i));
    // Out of its plausible range: not plotted, and the scale does not reach for it.
    File("implausible", TestRecord::Version2()
                            .Robot(3)
                            .Start("2024-05-01T13:00:00+00:00")
                            .Set({KeyReadings, KeyBatteryElectronics}, "1e300")
                            .Set({KeyReadings, KeyBatteryPower}, "-4")
                            .Text());
    Draw("history.png");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(L.Robots.size(), 2u);
    const QRgb Robot3 = RunHistory::RobotColour(3);
    const QRgb Robot7 = RunHistory::RobotColour(7);
    EXPECT_NE(Robot3, Robot7);
    EXPECT_EQ(L.Robots[0].second, Robot3);
    EXPECT_EQ(L.Robots[1].second, Robot7);

    // Spaced by real time: nine hours are nine times one hour.
    const double OneHour = L.Time.X(Start + 3600) - L.Time.X(Start);
    EXPECT_NEAR((L.Time.X(Start + 10 * 3600) - L.Time.X(Start + 3600)) / OneHour, 9.0, 0.05);
    EXPECT_GT(OneHour, 50);

    for (const PlotPanel& Panel : L.Panels)
        EXPECT_TRUE(IsRoundStep(Panel.Step)) << Panel.Step;
    EXPECT_LT(L.Panels[0].Max, 30);
    EXPECT_GT(L.Panels[1].Min, 15);

    // The limits: dashed lines across each panel.
    const double Limits[PlotLayout::PanelCount][2] = {
        {CheckLimits::BatteryMin_V, CheckLimits::BatteryMax_V},
        {CheckLimits::BatteryMin_V, CheckLimits::BatteryMax_V},
        {-CheckLimits::RollPitchLimit_rad, CheckLimits::RollPitchLimit_rad},
        {-CheckLimits::RollPitchLimit_rad, CheckLimits::RollPitchLimit_rad},
    };
    for (size_t p = 0; p < PlotLayout::PanelCount; p++) {
        const PlotPanel& Panel = L.Panels[p];
        for (const double Limit : Limits[p]) {
            int Red = 0;
            for (int X = Panel.Area.left(); X <= Panel.Area.right(); X++)
                Red += Image.pixel(X, Panel.Y(Limit)) == RunHistory::LimitColour;
            EXPECT_GT(Red, Panel.Area.width() / 4) << "panel " << p << " limit " << Limit;
            EXPECT_LT(Red, Panel.Area.width() * 3 / 4) << "not dashed: panel " << p << " limit " << Limit;
        }
    }

    // Every value where the layout puts it, in its robot's colour; a failed run ringed on
    // the panel of its failed check.
    for (size_t r = 0; r < sizeof Runs / sizeof Runs[0]; r++) {
        const Run& Run = Runs[r];
        const int X = L.Time.X(Start + static_cast<time_t>(Run.Hours * 3600));
        const double Values[] = {Run.Electronics_V, Run.Power_V, Run.Roll_rad, Run.Pitch_rad};
        const std::string Verdict = Run.Verdict;
        for (size_t p = 0; p < PlotLayout::PanelCount; p++) {
            const int Y = L.Panels[p].Y(Values[p]);
            EXPECT_EQ(Image.pixel(X, Y), Run.Robot == 3 ? Robot3 : Robot7)
                << "robot " << Run.Robot << " at " << Run.Hours << " h, panel " << p;
            int Ring = 0;
            for (int dx = -RunHistory::MarkRadius - 1; dx <= RunHistory::MarkRadius + 1; dx++)
                Ring += Image.pixel(X + dx, Y) == RunHistory::LimitColour;
            EXPECT_EQ(Ring > 0, MarkedOn[r].count(p) == 1)
                << "ring of robot " << Run.Robot << " at " << Run.Hours << " h, panel " << p;
        }
        // The strip: a full mark for a run that did not pass, a short one in its colour otherwise.
        const int High = L.Strip.center().y() - L.Strip.height() / 2 + 3;
        const QRgb Mark = Image.pixel(X, High);
        if (Verdict == VerdictPass) {
            EXPECT_EQ(Image.pixel(X, L.Strip.center().y()), Run.Robot == 3 ? Robot3 : Robot7);
            EXPECT_EQ(Mark, 0xffffffff);
        } else {
            EXPECT_EQ(Mark, Verdict == VerdictFail ? RunHistory::LimitColour : RunHistory::AbortedColour);
        }
    }
    // The implausible run is on the strip, though in no panel.
    EXPECT_EQ(Image.pixel(L.Time.X(Start + 5 * 3600), L.Strip.center().y()), Robot3);

    // The legend above the panels shows both robots' colours; tick labels stand under the strip.
    int Legend3 = 0;
    int Legend7 = 0;
    for (int Y = 0; Y < L.Panels[0].Area.top() - 20; Y++)
        for (int X = 0; X < Image.width(); X++) {
            Legend3 += Image.pixel(X, Y) == Robot3;
            Legend7 += Image.pixel(X, Y) == Robot7;
        }
    EXPECT_GT(Legend3, 20);
    EXPECT_GT(Legend7, 20);
    ASSERT_GE(L.Ticks.size(), 2u);
    for (const TimeTick& T : L.Ticks) {
        int Dark = 0;
        for (int Y = L.Strip.bottom() + 4; Y < L.Strip.bottom() + 24; Y++)
            for (int X = L.Time.X(T.At) - 30; X <= L.Time.X(T.At) + 30; X++)
                Dark += qGray(Image.pixel(X, Y)) < 128;
        EXPECT_GT(Dark, 10) << T.Label;
    }
}

// Too many runs for rings and lines: the verdicts go to the strip, as the share of
// failed runs per column of pixels.
TEST_F(PlotOfRuns, DenseRunsShareOfFailuresOnTheStrip)
{
    const int Count = 900;
    const double GroupStep_h = 0.3;
    for (int i = 0; i < Count; i++) {
        // Runs in threes at one time: in the second half one of each three failed.
        const bool Failed = i >= Count / 2 && i % 3 == 0;
        Write({7, (i / 3) * GroupStep_h, Failed ? VerdictFail : VerdictPass, 22.0 + (i % 7) * 0.1, 23.0, 0.01, 0.0},
              "run" + std::to_string(i));
    }
    Draw("dense.png");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(L.Dense);

    // No rings: red only on the limits' rows.
    const PlotPanel& Electronics = L.Panels[0];
    int Stray = 0;
    for (int Y = Electronics.Area.top() + 1; Y < Electronics.Area.bottom(); Y++) {
        if (Y == Electronics.Y(CheckLimits::BatteryMin_V) || Y == Electronics.Y(CheckLimits::BatteryMax_V))
            continue;
        for (int X = Electronics.Area.left() + 1; X < Electronics.Area.right(); X++)
            Stray += Image.pixel(X, Y) == RunHistory::LimitColour;
    }
    // The limits' labels are red too.
    EXPECT_LT(Stray, 400);

    // Columns of the first half: passed only; of the second: about a third failed, from the bottom.
    const auto RedInColumn = [&](int X) {
        int Red = 0;
        for (int Y = L.Strip.top() + 1; Y < L.Strip.bottom(); Y++)
            Red += Image.pixel(X, Y) == RunHistory::LimitColour;
        return Red;
    };
    const auto GroupColumn = [&](int Group) { return L.Time.X(Start + static_cast<time_t>(Group * GroupStep_h * 3600)); };
    const int Early = GroupColumn(Count / 3 / 4);
    const int Late = GroupColumn(Count / 3 * 3 / 4);
    EXPECT_EQ(RedInColumn(Early), 0);
    EXPECT_GT(RedInColumn(Late), 0);
    EXPECT_LT(RedInColumn(Late), L.Strip.height() / 2);
    EXPECT_EQ(Image.pixel(Late, L.Strip.bottom() - 2), RunHistory::LimitColour);
}

// A robot's colour comes from its number: the same whichever robots are plotted with it,
// and a dozen robots of near numbers apart.
TEST_F(PlotOfRuns, ARobotKeepsItsColourInEveryPlot)
{
    std::set<QRgb> Colours;
    for (size_t Number = 1; Number <= 12; Number++) {
        Colours.insert(RunHistory::RobotColour(Number));
        EXPECT_NE(RunHistory::RobotColour(Number), RunHistory::LimitColour);
    }
    EXPECT_EQ(Colours.size(), 12u);

    Write({7, 0, VerdictPass, 22.8, 23.5, 0.012, -0.008}, "seven");
    Draw("alone.png");
    ASSERT_FALSE(HasFatalFailure());
    const QPoint Alone(L.Time.X(Start), L.Panels[0].Y(22.8));
    const QRgb Seven = Image.pixel(Alone);
    EXPECT_EQ(Seven, RunHistory::RobotColour(7));

    Write({2, 1, VerdictPass, 22.0, 23.0, 0.0, 0.0}, "two");
    Write({5, 2, VerdictPass, 23.0, 23.0, 0.0, 0.0}, "five");
    Draw("with-others.png");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Image.pixel(L.Time.X(Start), L.Panels[0].Y(22.8)), Seven);
}

// Many robots: the fleet as a band, and only the robot that leaves it drawn, in its colour.
TEST_F(PlotOfRuns, ManyRobotsAsABandWithTheOnesThatLeaveIt)
{
    const int Robots = 30, RunsEach = 20, Low = 17;
    for (int r = 1; r <= Robots; r++)
        for (int k = 0; k < RunsEach; k++) {
            // Each robot's runs within the hour: too close in time for a trend to watch.
            const double Noise = ((r * 7 + k * 3) % 11 - 5) * 0.05;
            Write({r, k * 2.0 / 60 + r * 0.001, VerdictPass, 22.8 + Noise, (r == Low ? 20.6 : 23.2) + Noise, Noise / 100,
                   -Noise / 100},
                  "r" + std::to_string(r) + "-" + std::to_string(k));
        }
    Draw("band.png");
    ASSERT_FALSE(HasFatalFailure());
    const auto Count = [&](const QRect& Area, QRgb Colour) {
        int N = 0;
        for (int Y = Area.top() + 1; Y < Area.bottom(); Y++)
            for (int X = Area.left() + 1; X < Area.right(); X++)
                N += Image.pixel(X, Y) == Colour;
        return N;
    };
    const QRgb Band = Image.pixel(L.Time.X(Start + 20 * 60), L.Panels[1].Y(23.15));
    EXPECT_GT(Count(L.Panels[1].Area, Band), 2000) << std::hex << Band;
    // The low robot drawn on the power panel; the others on none.
    EXPECT_GT(Count(L.Panels[1].Area, RunHistory::RobotColour(Low)), 40);
    for (int r : {1, 2, 16, 18, 30})
        for (const PlotPanel& P : L.Panels)
            EXPECT_EQ(Count(P.Area, RunHistory::RobotColour(static_cast<size_t>(r))), 0) << "robot " << r;
}

// Failed and aborted runs on the strip in their true share: its ink of a verdict's colour
// is the share of the runs of that verdict, however many runs there are.
TEST_F(PlotOfRuns, DenseStripShowsTheVerdictsInTheirTrueShare)
{
    const struct
    {
        const char* Verdict;
        QRgb Colour;
        int Every; // one run in so many
    } Cases[] = {{VerdictAborted, RunHistory::AbortedColour, 67}, {VerdictFail, RunHistory::LimitColour, 20}};
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Verdict);
        fs::remove_all(Data());
        const int Count = 2000;
        for (int i = 0; i < Count; i++)
            Write({1 + i % 40, i * 0.25, i % C.Every == 7 ? C.Verdict : VerdictPass, 22.8, 23.0, 0.0, 0.0},
                  "run" + std::to_string(i));
        Draw(std::string("strip-") + C.Verdict + ".png");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(L.Dense);
        // How much of each pixel is the verdict's colour, from the runs' grey that passed (by
        // its green, which tells the two apart).
        const int First = L.Time.X(Start), Last = L.Time.X(Start + static_cast<time_t>((Count - 1) * 0.25 * 3600));
        const QRgb Passed = Image.pixel((First + Last) / 2, L.Strip.top() + 2);
        double Ink = 0;
        int Pixels = 0;
        for (int Y = L.Strip.top() + 1; Y < L.Strip.bottom(); Y++)
            for (int X = First; X <= Last; X++) {
                const double Part = double(qGreen(Passed) - qGreen(Image.pixel(X, Y))) /
                                    double(qGreen(Passed) - qGreen(C.Colour));
                Ink += std::clamp(Part, 0.0, 1.0);
                Pixels++;
            }
        EXPECT_NEAR(Ink / Pixels, 1.0 / C.Every, 0.3 / C.Every);
    }
}

// The plot's file: PNG or JPEG by its name, any other name refused, and the system's
// reason when it cannot be written.
TEST_F(PlotOfRuns, WrittenAsItsNameSaysOrTheReasonTold)
{
    Write({7, 0, VerdictPass, 22.8, 23.5, 0.012, -0.008}, "a");
    Draw("history.jpg", "JPEG");
    ASSERT_FALSE(HasFatalFailure());
    Draw("history.JPEG", "JPEG");
    ASSERT_FALSE(HasFatalFailure());
    const struct
    {
        std::string File;
        std::string Said;
    } Refused[] = {
        {Root.Path() + "/missing/x.png", std::string(strerror(ENOENT))},
        {Root.Path() + "/history.gif", "a plot is a .png, .jpg or .jpeg file"},
        {Root.Path() + "/png", "a plot is a .png, .jpg or .jpeg file"},
        {Root.Path() + "/data", "a plot is a .png, .jpg or .jpeg file"},
    };
    for (const auto& C : Refused) {
        const HistoryRun R = RunTalvornHistory({Data(), "--plot", C.File});
        EXPECT_EQ(R.ExitStatus, 1);
        EXPECT_EQ(R.Err, "talvorn-history: " + C.File + ": " + C.Said + ", plot not written\n");
        EXPECT_FALSE(fs::is_regular_file(C.File)) << C.File;
    }
    // A directory in the plot's place: its reason, and the directory as it was.
    fs::create_directory(Root.Path() + "/taken.png");
    const HistoryRun R = RunTalvornHistory({Data(), "--plot", Root.Path() + "/taken.png"});
    EXPECT_EQ(R.Err, "talvorn-history: " + Root.Path() + "/taken.png: " + strerror(EISDIR) + ", plot not written\n");
    EXPECT_TRUE(fs::is_directory(Root.Path() + "/taken.png"));
}

} // namespace

// Runs seconds apart, as when rehearsing: the axis spans about a minute, not hours,
// so the runs stand apart, and the title tells their times to the second.
TEST_F(PlotOfRuns, RunsSecondsApartSpreadOverTheAxis)
{
    Write({7, 0, "pass", 22.8, 23.5, 0.012, -0.008}, "a");
    Write({7, 10.0 / 3600, "fail", 22.8, 18.5, 0.012, -0.008}, "b");
    Draw("rehearsal.png");
    ASSERT_FALSE(HasFatalFailure());
    const long Span_s = static_cast<long>(L.Time.To - L.Time.From);
    EXPECT_GE(Span_s, 60);
    EXPECT_LE(Span_s, 70);
    EXPECT_GT(L.Time.X(Start + 10) - L.Time.X(Start), L.Time.Width / 8);
    EXPECT_EQ(AxisTicks::SpanText(Start, Start + 10), "2024-05-01 08:00:00 to 2024-05-01 08:00:10");
    EXPECT_EQ(AxisTicks::SpanText(Start, Start + 600), "2024-05-01 08:00 to 2024-05-01 08:10");
}
