// talvorn-history --html: the fleet's pages as Debian's chromium shows them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FleetProcess.h"
#include "LoopbackHttp.h"
#include "HeadlessBrowser.h"
#include "HistoryRecords.h"
#include "HistoryProgram.h"
#include "HtmlReport.h"
#include "ProgramRunner.h"
#include "ReportDirectory.h"
#include "RunRecordFormat.h"
#include "run_program.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace RecordFormat;

namespace {

const std::string Program = TALVORN_HISTORY;
// Each route sets window.__owned to a number of its own, 1 and 2 here and 3 and 4 in the setting
// below, so a value found in a page tells which of them ran.
const std::string Markup = "<img src=x onerror=\"window.__owned=1\"><script>window.__owned=2</script>";
// The first double quote and bracket would end a double-quoted attribute and its tag, and the
// later single quote would end a single-quoted one, so this text tries escaping inside attributes
// as well as between tags.
const std::string SettingMarkup = "\"><svg onload=\"window.__owned=3\"></svg>' onclick='window.__owned=4";

// An ordered_json keeps the keys in the order written here. The line is an error that was
// acknowledged, so a run holding it alone counts one error.
nlohmann::ordered_json ErrorLine(const std::string& Message)
{
    return {{KeyMessage, Message}, {KeyStatus, StatusError}, {KeyAcknowledged, true}, {KeyWait, 1500}};
}

struct FleetRun
{
    // Name of the run's directory under the data root. It is also the stem of the run's page, as
    // in runs/robot-3/Talvorn3_2-5-2024_10-0-0.html.
    const char* Directory;
    TestRecord Record;
};

// Three runs of robot 3, a start-up failure of robot 5, and a run of robot 9 whose
// message and setting hold markup.
std::vector<FleetRun> Fleet()
{
    TestRecord Markup9 = TestRecord::Failing(1).Robot(9).Start("2024-05-03T12:00:00+00:00");
    Markup9.SetValue({KeyLines}, nlohmann::ordered_json::array({ErrorLine(Markup)}));
    Markup9.SetValue({KeySettings, KeyFirmwareDevice}, SettingMarkup);
    return {
        {"Talvorn3_1-5-2024_10-0-0",
         TestRecord::Version2().Robot(3).Start("2024-05-01T10:00:00+02:00").Readings(22.0, 25.0, 0.010, -0.010)},
        {"Talvorn3_2-5-2024_10-0-0",
         TestRecord::Failing(2).Robot(3).Start("2024-05-02T10:00:00+02:00").Readings(21.0, 24.0, 0.030, 0.020)},
        {"Talvorn3_4-5-2024_10-0-0",
         TestRecord::Version2().Robot(3).Start("2024-05-04T10:00:00+02:00").Readings(24.0, 20.5, -0.040, 0.050)},
        {"Talvorn5_3-5-2024_9-0-0", TestRecord::AbortedAtStartUp().Robot(5).Start("2024-05-03T09:00:00+02:00")},
        {"Talvorn9_3-5-2024_12-0-0", Markup9},
    };
}

class Report : public ::testing::Test
{
protected:
    TempDirectory Data;
    TempDirectory Out;
    HeadlessBrowser Browser;

    void SetUp() override
    {
        for (const FleetRun& R : Fleet()) {
            Data.MakeDirectory(R.Directory);
            Data.WriteFile(std::string(R.Directory) + "/" + FileName, R.Record.Text());
        }
        // Pictures of robot 3 after its second run (twice in the same second), of robot 5
        // at the same time, and of robot 3 before any run of it.
        for (const char* Capture : {"Talvorn3_2-5-2024_11-0-0_capture", "Talvorn3_2-5-2024_11-0-0_capture_2",
                                    "Talvorn5_2-5-2024_11-0-0_capture", "Talvorn3_30-4-2024_8-0-0_capture"}) {
            Data.MakeDirectory(Capture);
            Data.WriteFile(std::string(Capture) + "/frame0001.bmp", "BM");
            Data.WriteFile(std::string(Capture) + "/scan.png", "png");
            Data.WriteFile(std::string(Capture) + "/scan.csv", "step");
        }
        // Runs of 2024 that are not silent, and robot 11 expected but never seen.
        const Finished Made = RunToEnd(
            {Program, Data.Path(), "--silent-after", "5200w", "--expect", "3,5,9,11", "--html", Out.Path() + "/report"});
        ASSERT_EQ(Made.ExitStatus, 0) << Made.Output;
        ASSERT_TRUE(Browser.Started()) << Browser.Failure;
    }

    // Joins the parts without escaping, so a page name must already be fit for a URL. The request
    // check compares the browser's list with this very string.
    std::string Url(const std::string& Page) const { return "file://" + Out.Path() + "/report/" + Page; }

    // A failed load is recorded with EXPECT because ASSERT cannot be used in a function that
    // returns a value; the caller's checks still run. The state returned is "complete" once the
    // page has finished loading, and callers that do not need it drop it.
    json Open(const std::string& Page)
    {
        EXPECT_TRUE(Browser.Load(Url(Page))) << Browser.Failure;
        return Browser.Evaluate("document.readyState");
    }
};

// A page asks for nothing but itself, the report's style sheet and the pictures of the
// captures it shows. The browser fetches the sheet and the pictures in any order.
void ExpectOwnRequestsOnly(const std::vector<std::string>& Requests, const std::string& Page,
                           const std::string& Report, const std::string& Captures)
{
    ASSERT_GE(Requests.size(), 2u);
    EXPECT_EQ(Requests[0], Page);
    const std::string Sheet = Report + "report.css";
    EXPECT_EQ(std::count(Requests.begin(), Requests.end(), Sheet), 1) << ::testing::PrintToString(Requests);
    for (size_t r = 1; r < Requests.size(); r++) {
        const std::string& R = Requests[r];
        if (R == Sheet)
            continue;
        EXPECT_EQ(R.rfind(Captures, 0), 0u) << R;
        EXPECT_NE(R.find("_capture"), std::string::npos) << R;
        EXPECT_TRUE(R.size() > 4 && (R.substr(R.size() - 4) == ".png" || R.substr(R.size() - 4) == ".bmp")) << R;
    }
}

TEST_F(Report, PagesLoadWithNoErrorAndNoRequestButTheirOwn)
{
    for (const char* Page : {"index.html", "runs.html", "robot-3.html", "robot-5.html",
                             "runs/robot-9/Talvorn9_3-5-2024_12-0-0.html",
                             "runs/robot-3/Talvorn3_2-5-2024_10-0-0.html"}) {
        SCOPED_TRACE(Page);
        EXPECT_EQ(Open(Page), "complete");
        EXPECT_TRUE(Browser.Errors.empty()) << ::testing::PrintToString(Browser.Errors);
        ExpectOwnRequestsOnly(Browser.Requests, Url(Page), Url(""), "file://" + Data.Path() + "/");
        // The script ran (its hash is in the policy): it shows the filter it drives.
        if (std::string(Page).find("runs/") != 0) {
            EXPECT_EQ(Browser.Evaluate("document.getElementById('filter').hidden"), false);
        }
    }
}

// Every text against its background at WCAG AA (4.5:1), and every table header scoped.
// The report inside the data root, served by a plain static web server.
TEST_F(Report, ServedStaticallyItAsksForNothingAndItsPictureLinksLead)
{
    const Finished Made = RunToEnd({Program, Data.Path(), "--html", Data.Path() + "/report"});
    ASSERT_EQ(Made.ExitStatus, 0) << Made.Output;
    FleetProcess Server;
    const int Port = ServeOnFreePort(
        &Server,
        [this](int P) {
            return std::vector<std::string>{"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                            Data.Path(), std::to_string(P)};
        },
        "/report/index.html", 60000);
    ASSERT_NE(Port, 0) << "the web server did not answer";
    const std::string Site = "http://127.0.0.1:" + std::to_string(Port) + "/report/";
    for (const char* Page : {"index.html", "robot-3.html", "runs/robot-3/Talvorn3_2-5-2024_10-0-0.html"}) {
        SCOPED_TRACE(Page);
        ASSERT_TRUE(Browser.Load(Site + Page)) << Browser.Failure;
        EXPECT_TRUE(Browser.Errors.empty()) << ::testing::PrintToString(Browser.Errors);
        ExpectOwnRequestsOnly(Browser.Requests, Site + Page, Site, "http://127.0.0.1:" + std::to_string(Port) + "/");
    }
    const json Links = Browser.Evaluate("Array.from(document.querySelectorAll('a[href$=\".png\"],"
                                        " a[href$=\".bmp\"]')).map(a => new URL(a.href).pathname)");
    ASSERT_EQ(Links.size(), 4u) << Links;
    for (const auto& L : Links)
        EXPECT_TRUE(LoopbackHttp::Get(Port, L.get<std::string>())) << L;
}

TEST_F(Report, TextIsReadableAndHeadersAreScoped)
{
    // For each element with text of its own the script takes the relative luminance of text and
    // background and divides the lighter plus 0.05 by the darker plus 0.05. Grey rgb(119, 119,
    // 119) on white has luminance 0.184, so 1.05 / 0.234 gives 4.48 and is listed. The background
    // is that of the nearest element, going up through the parents, whose colour is not fully
    // transparent, or white if there is none. Text inside svg is skipped.
    const char Contrast[] =
        "(() => { const rgb = s => s.match(/[\\d.]+/g).map(Number);"
        " const lum = c => { const a = c.slice(0, 3).map(v => { v /= 255;"
        " return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); });"
        " return 0.2126 * a[0] + 0.7152 * a[1] + 0.0722 * a[2]; };"
        " const back = e => { for (; e; e = e.parentElement) { const c = rgb(getComputedStyle(e).backgroundColor);"
        " if (c.length < 4 || c[3] > 0) return c; } return [255, 255, 255]; };"
        " const low = [];"
        " document.querySelectorAll('body *').forEach(e => {"
        " if (e.closest('svg') || ![...e.childNodes].some(n => n.nodeType == 3 && n.textContent.trim())) return;"
        " const f = lum(rgb(getComputedStyle(e).color)), b = lum(back(e));"
        " const r = (Math.max(f, b) + 0.05) / (Math.min(f, b) + 0.05);"
        " if (r < 4.5) low.push(e.tagName + ' ' + e.textContent.slice(0, 40) + ' ' + r.toFixed(2)); });"
        " return low; })()";
    for (const char* Page : {"index.html", "robot-5.html", "runs/robot-3/Talvorn3_2-5-2024_10-0-0.html"}) {
        SCOPED_TRACE(Page);
        Open(Page);
        // The script returns the elements that fall short, so an empty array is the pass and a
        // failure prints the tag, the start of the text and the ratio.
        EXPECT_EQ(Browser.Evaluate(Contrast), json::array());
        EXPECT_EQ(Browser.Evaluate("document.querySelectorAll('th:not([scope=col]):not([scope=row])').length"), 0);
        // Without this the scope check would also pass on a page that has no table headers.
        EXPECT_GT(Browser.Evaluate("document.querySelectorAll('th').length"), 0);
    }
}

// The robots to look at first, each with what went wrong, since when, its power battery
// and its latest run one click away; the healthy ones after them as a grid.
TEST_F(Report, IndexShowsTheRobotsToLookAtFirstThenTheHealthyOnesThenTheRunsNewestFirst)
{
    Open("index.html");
    const json Attention = Browser.Evaluate(
        "Array.from(document.querySelectorAll('table.attention tbody tr')).map(r => [r.cells[0].textContent,"
        " r.cells[1].textContent, r.cells[2].textContent, r.cells[3].textContent,"
        " r.cells[5].querySelector('a') ? new URL(r.cells[5].querySelector('a').href).pathname.split('/report/')[1]"
        " : null])");
    const json Expected = json::array({
        {"Robot 9", "\u2717 Failed", "failed: " + Markup, "2024-05-03 12:00 UTC",
         "runs/robot-9/Talvorn9_3-5-2024_12-0-0.html"},
        {"Robot 11", "\u2205 Never seen", "never seen", "never", nullptr},
        {"Robot 5", "\u25a0 Aborted", "aborted: ended by SIGTERM; Error while connecting to the Lidar",
         "2024-05-03 07:00 UTC", "runs/robot-5/Talvorn5_3-5-2024_9-0-0.html"},
    });
    ASSERT_EQ(Attention.size(), 4u) << Attention.dump(1);
    for (size_t r = 0; r < Expected.size(); r++)
        EXPECT_EQ(Attention[r], Expected[r]) << Attention.dump(1);
    // Robot 3's power battery fell from 25 V to 20.5 V in three days: on watch, with its
    // latest run, which passed, not one click away (no page) but on its robot's page.
    EXPECT_EQ(Attention[3][0], "Robot 3");
    EXPECT_EQ(Attention[3][1], "! Watch");
    EXPECT_NE(Attention[3][2].get<std::string>().find("power battery 20.50 V, falling"), std::string::npos);
    EXPECT_EQ(Browser.Evaluate("document.querySelectorAll('table.attention svg.spark').length"), 1); // robot 3 alone measured it
    EXPECT_EQ(Browser.Evaluate("document.querySelectorAll('li.card, ul.tiles li').length"), 0);

    const json Rows = Browser.Evaluate(
        "Array.from(document.querySelectorAll('table.runs tbody tr')).map(r => [r.cells[1].textContent,"
        " r.cells[2].textContent, r.cells[3].textContent, r.cells[8].innerText])");
    const json ExpectedRows = json::array({
        {"3", "\u2713 Passed", "0", ""},
        {"9", "\u2717 Failed", "1", Markup},
        {"5", "\u25A0 Aborted", "1", "Start-up: Error while connecting to the Lidar\nEnded by SIGTERM"},
        {"3", "\u2717 Failed", "2", "check 1 failed\ncheck 2 failed"},
        {"3", "\u2713 Passed", "0", ""},
    });
    EXPECT_EQ(Rows, ExpectedRows) << Rows.dump(1);
}

// Robots whose latest run passed, recently: a compact grid, each tile with its robot's
// number, the age of that run and its power battery's trend line.
TEST(ReportIndex, HealthyRobotsAsTilesWithTheirTrend)
{
    TempDirectory Data, Out;
    const time_t Now = time(nullptr);
    for (int Robot : {4, 12})
        for (int k = 0; k < 3; k++) {
            const time_t At = Now - (3 - k) * 3600;
            struct tm Utc;
            gmtime_r(&At, &Utc);
            char Start[32];
            strftime(Start, sizeof Start, "%Y-%m-%dT%H:%M:%S+00:00", &Utc);
            const std::string Run = "r" + std::to_string(Robot) + "-" + std::to_string(k);
            Data.MakeDirectory(Run);
            Data.WriteFile(Run + "/" + FileName,
                           TestRecord::Version2().Robot(Robot).Start(Start).Readings(22.8, 23.0 + 0.01 * k, 0.0, 0.0).Text());
        }
    ASSERT_EQ(RunToEnd({Program, Data.Path(), "--html", Out.Path()}).ExitStatus, 0);
    HeadlessBrowser Browser;
    ASSERT_TRUE(Browser.Started()) << Browser.Failure;
    ASSERT_TRUE(Browser.Load("file://" + Out.Path() + "/index.html")) << Browser.Failure;
    EXPECT_EQ(Browser.Evaluate("Array.from(document.querySelectorAll('ul.tiles li')).map(t =>"
                               " [t.querySelector('a').textContent, t.querySelector('[data-age]').textContent,"
                               " t.querySelector('svg.spark polyline').points.length])"),
              json::parse(R"J([["4", "(1 hour ago)", 3], ["12", "(1 hour ago)", 3]])J"));
    EXPECT_EQ(Browser.Evaluate("document.querySelectorAll('table.attention').length"), 0);
}

// In a window 600 px wide nothing is lost off screen: the page never wider than the
// window, a table or chart wider than it scrolls in a box of its own; the charts take
// the page's width. Screenshots at 1280 and 600 px go to KEEP_PAGES when set.
TEST_F(Report, NothingLostInANarrowWindowAndChartsTakeThePagesWidth)
{
    const char* Kept = getenv("KEEP_PAGES");
    for (const int Width : {1280, 600}) {
        for (const char* Page : {"index.html", "runs.html", "robot-3.html", "runs/robot-3/Talvorn3_2-5-2024_10-0-0.html"}) {
            SCOPED_TRACE(std::to_string(Width) + " " + Page);
            Browser.Resize(Width, 900);
            Open(Page);
            EXPECT_LE(Browser.Evaluate("document.documentElement.scrollWidth").get<int>(), Width);
            EXPECT_EQ(Browser.Evaluate("Array.from(document.querySelectorAll('table, svg.chart')).filter(t =>"
                                       " t.getBoundingClientRect().right > window.innerWidth &&"
                                       " !(t.parentElement.classList.contains('scroll') &&"
                                       " getComputedStyle(t.parentElement).overflowX == 'auto'))"
                                       ".map(t => t.tagName + ' ' + t.className)"),
                      json::array());
            if (std::string(Page) == "robot-3.html" && Width == 1280) {
                EXPECT_EQ(Browser.Evaluate("Array.from(document.querySelectorAll('svg.chart')).every(s =>"
                                           " Math.abs(s.getBoundingClientRect().width - document.body.clientWidth"
                                           " + parseFloat(getComputedStyle(document.body).paddingLeft) * 2) < 2)"),
                          true);
            }
            if (Kept != nullptr) {
                std::string Name = std::string(Page) + "-" + std::to_string(Width) + ".png";
                std::replace(Name.begin(), Name.end(), '/', '-');
                EXPECT_TRUE(Browser.Screenshot(std::string(Kept) + "/" + Name, Width, 1400));
            }
        }
    }
}

TEST_F(Report, MarkupFromARecordIsShownAsTextAndRunsNothing)
{
    const struct
    {
        const char* Page;
        int Scripts; // the page's own
    } Pages[] = {{"index.html", 1}, {"runs/robot-9/Talvorn9_3-5-2024_12-0-0.html", 0}};
    for (const auto& P : Pages) {
        SCOPED_TRACE(P.Page);
        Open(P.Page);
        for (const char* Cell : {"td", "li"})
            Browser.Evaluate(std::string("document.querySelectorAll('") + Cell + "').forEach(e => e.click())");
        EXPECT_EQ(Browser.Evaluate("typeof window.__owned"), "undefined");
        EXPECT_EQ(Browser.Evaluate("document.querySelectorAll('img, svg:not(.chart):not(.spark), [onerror], [onload], "
                                   "[onclick]').length"),
                  0);
        EXPECT_EQ(Browser.Evaluate("document.scripts.length"), P.Scripts);
        EXPECT_EQ(Browser.Evaluate("document.body.textContent.includes(" + json(Markup).dump() + ")"), true);
    }
    EXPECT_EQ(Browser.Evaluate("Array.from(document.querySelectorAll('td code')).some(c => c.textContent == " +
                               json(SettingMarkup).dump() + ")"),
              true);
}

TEST_F(Report, FilterByVerdictLeavesOnlyThoseRows)
{
    Open("index.html");
    // Setting a select's value from a script raises no event, so the change event is sent by hand
    // to make the page's filter act.
    const json Shown = Browser.Evaluate(
        "(() => { const v = document.querySelector('#filter [name=verdict]'); v.value = 'fail';"
        " v.dispatchEvent(new Event('change'));"
        " return Array.from(document.querySelectorAll('table.runs tbody tr')).filter(r => !r.hidden)"
        ".map(r => r.cells[1].textContent); })()");
    // The failed runs of 3 May and 2 May, still newest first. Robot 5's aborted run is a verdict
    // of its own and does not come under "fail".
    EXPECT_EQ(Shown, json::array({"9", "3"}));
}

TEST_F(Report, ColumnButtonsSortTheRowsOneWayThenTheOther)
{
    Open("index.html");
    // Both %d take the same column number, one counting header buttons and the other counting
    // cells. They agree only while every column up to that one has a button.
    const char Sort[] = "(() => { document.querySelectorAll('table.runs thead th button')[%d].click();"
                        " return Array.from(document.querySelectorAll('table.runs tbody tr'))"
                        ".map(r => r.cells[%d].textContent); })()";
    // The one-digit column numbers are shorter than the %d they replace, so the buffer has room to
    // spare.
    char Errors[sizeof Sort + 8];
    snprintf(Errors, sizeof Errors, Sort, 3, 3);
    EXPECT_EQ(Browser.Evaluate(Errors), json::array({"0", "0", "1", "1", "2"}));
    // The same script clicks the same button a second time. The page is not reloaded in between,
    // so it still knows the column is sorted upwards and turns it round.
    EXPECT_EQ(Browser.Evaluate(Errors), json::array({"2", "1", "1", "0", "0"}));
    char Robots[sizeof Sort + 8];
    snprintf(Robots, sizeof Robots, Sort, 1, 1);
    // Another column starts upwards again, whatever the direction the last one was left in.
    EXPECT_EQ(Browser.Evaluate(Robots), json::array({"3", "3", "3", "5", "9"}));
}

// Where each run's point stands, as fractions of the way across the time axis (from the
// first run to the last) and between the chart's two limit lines.
struct ChartCase
{
    // Chart is the id of the svg element and Series the data-series value of its polyline.
    const char* Chart;
    const char* Series;
    std::vector<double> Values;
    // The values at which the chart's two limit lines stand, which serve as a scale for reading
    // the points back.
    double Low, High;
};

TEST_F(Report, ChartPointsStandWhereTheValuesSay)
{
    Open("robot-3.html");
    const double Days[] = {0, 1, 3}; // the runs' starts, in days from the first
    const ChartCase Cases[] = {
        {"batteries", "electronics", {22.0, 21.0, 24.0}, 20.0, 25.0},
        {"batteries", "power", {25.0, 24.0, 20.5}, 20.0, 25.0},
        {"tilt", "roll", {0.010, 0.030, -0.040}, -0.056, 0.056},
        {"tilt", "pitch", {-0.010, 0.020, 0.050}, -0.056, 0.056},
    };
    for (const ChartCase& C : Cases) {
        SCOPED_TRACE(C.Series);
        const json Found = Browser.Evaluate(
            std::string("(() => { const s = document.getElementById('") + C.Chart +
            "'); const l = Array.from(s.querySelectorAll('line.limit')).map(e => e.y1.baseVal.value);"
            " const p = s.querySelector('polyline[data-series=" + C.Series +
            "]'); const r = s.querySelector('rect.plot');"
            " return [l, Array.from(p.points).map(q => [q.x, q.y]), [r.x.baseVal.value, r.width.baseVal.value,"
            " Number(r.dataset.from), Number(r.dataset.to)]]; })()");
        ASSERT_TRUE(Found.is_array()) << Browser.Failure;
        const double YLow = Found[0][0], YHigh = Found[0][1];
        const json& Points = Found[1];
        ASSERT_EQ(Points.size(), C.Values.size());
        const double X0 = Found[2][0], X1 = X0 + Found[2][1].get<double>();
        const double From = Found[2][2], To = Found[2][3];
        const double First = 1714550400; // 2024-05-01T08:00:00Z
        for (size_t i = 0; i < C.Values.size(); i++) {
            const double X = Points[i][0], Y = Points[i][1];
            EXPECT_NEAR((X - X0) / (X1 - X0), (First + Days[i] * 86400 - From) / (To - From), 0.002) << i;
            // Clear of the frame by more than a failed run's ring.
            EXPECT_GT(X - X0, 6) << i;
            EXPECT_GT(X1 - X, 6) << i;
            EXPECT_NEAR((Y - YLow) / (YHigh - YLow), (C.Values[i] - C.Low) / (C.High - C.Low), 0.002) << i;
        }
    }
    // No label cut: every text within the chart, a limit's label within the frame.
    EXPECT_EQ(Browser.Evaluate(
                  "Array.from(document.querySelectorAll('svg.chart text')).filter(t => { const b = t.getBBox();"
                  " const s = t.closest('svg').viewBox.baseVal, r = t.closest('svg').querySelector('rect.plot').getBBox();"
                  " const inside = (o, x0, y0, x1, y1) => o.x >= x0 && o.y >= y0 && o.x + o.width <= x1 && o.y + o.height <= y1;"
                  " return !inside(b, 0, 0, s.width, s.height) || (t.textContent.startsWith('limit')"
                  " && !inside(b, r.x, r.y, r.x + r.width, r.y + r.height)); }).map(t => t.textContent)"),
              json::array());
    EXPECT_EQ(Browser.Evaluate("Array.from(document.querySelectorAll('svg.chart')).every(s =>"
                               " s.getAttribute('role') == 'img' && s.querySelector('title').textContent != ''"
                               " && s.querySelector('desc').textContent.includes('3 runs'))"),
              true);
}

// A run's page shows the pictures of its robot taken after it and before its next run
// as thumbnails, each a link to its picture; the robot's page shows all of them.
TEST_F(Report, RunPageShowsThePicturesTakenAfterItOfTheSameRobot)
{
    const char Pictures[] = "Array.from(document.querySelectorAll('ul.thumbs a')).map(a =>"
                            " [decodeURIComponent(new URL(a.href).pathname), a.querySelector('img').src == a.href])";
    Open("runs/robot-3/Talvorn3_2-5-2024_10-0-0.html");
    const std::string After = Data.Path() + "/Talvorn3_2-5-2024_11-0-0_capture";
    const json Shown = Browser.Evaluate(Pictures);
    EXPECT_EQ(Shown, json::array({{After + "/frame0001.bmp", true}, {After + "/scan.png", true},
                                  {After + "_2/frame0001.bmp", true}, {After + "_2/scan.png", true}}));
    for (const auto& P : Shown) {
        struct stat S;
        EXPECT_EQ(stat(P[0].get<std::string>().c_str(), &S), 0) << P;
    }
    const json Lines = Browser.Evaluate("Array.from(document.querySelectorAll('table.lines tbody tr')).map(r =>"
                                        " Array.from(r.cells).slice(1).map(c => c.textContent))");
    ASSERT_TRUE(Lines.is_array());
    ASSERT_GE(Lines.size(), 3u);
    EXPECT_EQ(Lines.back(), json::array({"check 2 failed", "ERROR", "yes", "1500"}));

    // A passed run has no page: its row says all.
    struct stat S;
    EXPECT_NE(stat((Out.Path() + "/report/runs/robot-3/Talvorn3_4-5-2024_10-0-0.html").c_str(), &S), 0);
    Open("robot-3.html");
    const json OfRobot = Browser.Evaluate(Pictures);
    ASSERT_EQ(OfRobot.size(), 6u) << OfRobot.dump(1);
    // Newest first: the second capture of that second before the first.
    EXPECT_EQ(OfRobot[0][0], After + "_2/frame0001.bmp");
    EXPECT_EQ(OfRobot[2][0], After + "/frame0001.bmp");
    EXPECT_EQ(OfRobot[4][0], Data.Path() + "/Talvorn3_30-4-2024_8-0-0_capture/frame0001.bmp");
}

} // namespace

namespace {

// A time label of a chart read back as the UTC time it names: a date, and a time to
// the minute or second where the step needs it.
bool LabelTime(const std::string& Label, time_t* Utc)
{
    struct tm T = {};
    // Month and day of a label that leaves them out, counted from 1 as labels do: "2024" is read
    // as 1 January 2024.
    T.tm_mon = 1;
    T.tm_mday = 1;
    int Length = 0;
    const int Fields = sscanf(Label.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &T.tm_year, &T.tm_mon, &T.tm_mday,
                              &T.tm_hour, &T.tm_min, &T.tm_sec, &Length);
    // Indexed by the number of fields read, less one: "2024-05-01 10:00" gives 5 and takes the
    // entry with hours and minutes. The empty entry keeps the place of 4, an hour without minutes,
    // which is refused.
    const std::string Formats[] = {"%Y", "%Y-%m", "%Y-%m-%d", "", "%Y-%m-%d %H:%M", "%Y-%m-%d %H:%M:%S"};
    if (Fields < 1 || Fields == 4)
        return false;
    // A struct tm counts years from 1900 and months from 0, so both are shifted before timegm.
    T.tm_year -= 1900;
    T.tm_mon -= 1;
    *Utc = timegm(&T);
    // Writing the time out again catches what sscanf lets through. "2024-5-1" comes back as
    // "2024-05-01", and timegm turns 30 February 2024 into 1 March, so neither equals its label.
    char Again[32];
    strftime(Again, sizeof Again, Formats[Fields - 1].c_str(), &T);
    return Label == Again;
}

struct TicksCase
{
    const char* Name;
    // Must ascend from 0. The last one is the length of the time axis and a divisor in the test,
    // so it cannot be 0.
    std::vector<long> After_s; // the runs' starts after the first
};

// Runs seconds, minutes, hours and days apart, the report made in a zone far from UTC:
// on every chart the time labels differ, each names the UTC time of its tick, and they
// stand apart within the chart; the value ticks are round.
TEST(ChartTicks, TimeLabelsDistinctAndInUtcValueTicksRound)
{
    const time_t First = 1714557600; // 2024-05-01T10:00:00Z
    const TicksCase Cases[] = {
        {"seconds apart", {0, 3, 5, 8, 12}},
        {"minutes apart", {0, 120, 300, 540, 840}},
        {"hours apart", {0, 3600, 4 * 3600, 9 * 3600, 20 * 3600}},
        {"days apart", {0, 86400, 3 * 86400}},
    };
    HeadlessBrowser Browser;
    ASSERT_TRUE(Browser.Started()) << Browser.Failure;
    for (const TicksCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TempDirectory Data;
        TempDirectory Out;
        for (size_t i = 0; i < C.After_s.size(); i++) {
            const time_t At = First + C.After_s[i];
            struct tm Utc;
            gmtime_r(&At, &Utc);
            char Start[32];
            strftime(Start, sizeof Start, "%Y-%m-%dT%H:%M:%S+00:00", &Utc);
            const std::string Run = "run" + std::to_string(i);
            Data.MakeDirectory(Run);
            const double k = static_cast<double>(i);
            Data.WriteFile(Run + "/" + FileName, TestRecord::Version2()
                                                     .Robot(3)
                                                     .Start(Start)
                                                     .Readings(22.37 + 0.61 * k, 23.9 - 1.13 * k, 0.0137 * k,
                                                               0.0123 - 0.0191 * k)
                                                     .Text());
        }
        const Finished Made = RunToEnd({"env", "TZ=JST-9", Program, Data.Path(), "--html", Out.Path()});
        ASSERT_EQ(Made.ExitStatus, 0) << Made.Output;
        ASSERT_TRUE(Browser.Load("file://" + Out.Path() + "/robot-3.html")) << Browser.Failure;
        const json Charts = Browser.Evaluate(
            "Array.from(document.querySelectorAll('svg.chart')).map(s => { const r = s.querySelector('rect.plot');"
            " return {width: s.viewBox.baseVal.width, left: r.x.baseVal.value, span: r.width.baseVal.value,"
            " from: Number(r.dataset.from), to: Number(r.dataset.to),"
            " times: Array.from(s.querySelectorAll('g.time-ticks text')).map(t => { const b = t.getBBox();"
            " return [t.textContent, t.previousElementSibling.x1.baseVal.value, b.x, b.x + b.width]; }),"
            " values: Array.from(s.querySelectorAll('g.value-ticks text')).map(t => t.textContent)}; })");
        ASSERT_TRUE(Charts.is_array()) << Browser.Failure;
        ASSERT_EQ(Charts.size(), 2u);
        for (const json& Chart : Charts) {
            const json& Times = Chart["times"];
            ASSERT_GE(Times.size(), 2u) << Chart.dump();
            std::set<std::string> Labels;
            double Right = 0; // of the label before
            for (const json& T : Times) {
                const std::string Label = T[0];
                EXPECT_TRUE(Labels.insert(Label).second) << Label << " twice in " << Times.dump();
                time_t At = 0;
                ASSERT_TRUE(LabelTime(Label, &At)) << Label;
                const double Along = (T[1].get<double>() - Chart["left"].get<double>()) / Chart["span"].get<double>();
                const double From = Chart["from"], To = Chart["to"];
                EXPECT_LE(From, First);
                EXPECT_GE(To, First + C.After_s.back());
                EXPECT_NEAR(Along, (double(At) - From) / (To - From), 0.002) << Label;
                EXPECT_GE(T[2].get<double>(), Right) << Label << " over the one before in " << Times.dump();
                Right = T[3];
            }
            EXPECT_LE(Right, Chart["width"].get<double>()) << Times.dump();

            const json& Values = Chart["values"];
            ASSERT_GE(Values.size(), 3u) << Values.dump();
            std::vector<double> V;
            for (const json& Text : Values)
                V.push_back(std::stod(Text.get<std::string>()));
            const double Step = V[1] - V[0];
            EXPECT_TRUE(IsRoundStep(std::fabs(Step))) << Values.dump();
            for (size_t i = 0; i < V.size(); i++) {
                EXPECT_NEAR(V[i] / Step, std::round(V[i] / Step), 1e-6) << Values.dump();
                if (i > 0) {
                    EXPECT_NEAR(V[i] - V[i - 1], Step, 1e-9) << Values.dump();
                }
            }
        }
    }
}

} // namespace

namespace {

// A report made again over the same directory: unchanged pages are left as they are,
// a changed record's page is written anew.
TEST(ReportAgain, RewritesThePagesOfChangedRecordsOnly)
{
    TempDirectory Data;
    TempDirectory Out;
    const std::string First = "Talvorn3_1-5-2024_10-0-0", Second = "Talvorn3_2-5-2024_10-0-0";
    for (const std::string& D : {First, Second}) {
        Data.MakeDirectory(D);
        Data.WriteFile(
            D + "/" + FileName, TestRecord::Failing(1)
                                    .Robot(3)
                                    .Start(D == First ? "2024-05-01T10:00:00+02:00" : "2024-05-02T10:00:00+02:00")
                                    .Text());
    }
    const std::vector<std::string> Make = {Program, Data.Path(), "--html", Out.Path()};
    ASSERT_EQ(RunToEnd(Make).ExitStatus, 0);
    const std::string Kept = Out.Path() + "/runs/robot-3/" + First + ".html";
    const std::string Changed = Out.Path() + "/runs/robot-3/" + Second + ".html";
    struct stat Before;
    ASSERT_EQ(stat(Kept.c_str(), &Before), 0);

    Data.WriteFile(Second + "/" + FileName,
                   TestRecord::Failing(2).Robot(3).Start("2024-05-02T10:00:00+02:00").Text());
    ASSERT_EQ(RunToEnd(Make).ExitStatus, 0);
    struct stat After;
    ASSERT_EQ(stat(Kept.c_str(), &After), 0);
    EXPECT_EQ(After.st_ino, Before.st_ino);
    EXPECT_EQ(After.st_mtim.tv_sec, Before.st_mtim.tv_sec);
    EXPECT_EQ(After.st_mtim.tv_nsec, Before.st_mtim.tv_nsec);
    EXPECT_NE(ReadWhole(Changed).find("check 2 failed"), std::string::npos);
}

} // namespace

namespace {

// Given to Write as its way of reading a run's detail. It leaves the detail untouched, and its
// reason must turn up both on the error stream and in the page.
bool ReadNone(const RunSummary&, RunDetail*, std::string* Reason, void*)
{
    *Reason = "gone since";
    return false;
}

// A record that cannot be read again for its page: named, the page made from its
// summary, and the report not complete.
TEST(ReportOfUnreadableDetail, IsNamedAndItsPageSaysWhy)
{
    TempDirectory Out;
    std::vector<RunSummary> Runs(1);
    Runs[0].Path = "/data/Talvorn4_1-5-2024_10-0-0/checkup.json";
    Runs[0].Robot = 4;
    Runs[0].RobotKnown = true;
    Runs[0].Verdict = VerdictFail;
    char* Said = nullptr;
    size_t SaidSize = 0;
    FILE* Errors = open_memstream(&Said, &SaidSize);
    const std::vector<UnreadRecord> Unread;
    const std::vector<int> Expected;
    FleetModel::Source Source;
    Source.Runs = &Runs;
    Source.Unread = &Unread;
    Source.Expected = &Expected;
    Source.Now = 0;
    EXPECT_FALSE(HtmlReport(FleetModel(Source), {"/data"}).Write(Out.Path(), ReadNone, nullptr, Errors));
    fclose(Errors);
    EXPECT_EQ(std::string(Said), "talvorn-history: /data/Talvorn4_1-5-2024_10-0-0/checkup.json: gone since, its page "
                                 "shows the summary only\n");
    free(Said);
    EXPECT_NE(ReadWhole(Out.Path() + "/runs/robot-4/Talvorn4_1-5-2024_10-0-0.html")
                  .find("The record could not be read again: gone since."),
              std::string::npos);
}

} // namespace

namespace {

// The report's target: its own directory only, its pages never written through a link,
// a failure told once with its cause.
class ReportTarget : public ::testing::Test
{
protected:
    TempDirectory Data;
    TempDirectory Out;

    void SetUp() override
    {
        AddRun("Talvorn3_2-5-2024_10-0-0", TestRecord::Failing(1).Robot(3).Start("2024-05-02T10:00:00+02:00"));
        AddRun("Talvorn5_3-5-2024_9-0-0", TestRecord::AbortedAtStartUp().Robot(5).Start("2024-05-03T09:00:00+02:00"));
    }
    void AddRun(const std::string& Directory, const TestRecord& Record)
    {
        Data.MakeDirectory(Directory);
        Data.WriteFile(Directory + "/" + FileName, Record.Text());
    }
    std::string Target() const { return Out.Path() + "/report"; }
    // Standard error alone: standard output has the runs' lines.
    TestHarness::ProgramResult Report(std::vector<std::string> More = {}, uid_t User = static_cast<uid_t>(-1),
                                      gid_t Group = static_cast<gid_t>(-1)) const
    {
        TestHarness::ProgramLaunch Launch;
        Launch.Argv = {Program, Data.Path(), "--html", Target()};
        Launch.Argv.insert(Launch.Argv.end(), More.begin(), More.end());
        Launch.Environment = {{"TZ", "UTC"}};
        Launch.Output = TestHarness::Stream::Discard;
        Launch.User = User;
        Launch.Group = Group;
        return TestHarness::RunProgram(Launch);
    }
};

bool IsRegular(const std::string& Path)
{
    struct stat S;
    return lstat(Path.c_str(), &S) == 0 && S_ISREG(S.st_mode);
}

bool Exists(const std::string& Path)
{
    struct stat S;
    return lstat(Path.c_str(), &S) == 0;
}

TEST_F(ReportTarget, TakenOnlyWhenNewEmptyOrAReportBefore)
{
    const std::string Marker = std::string("/") + ReportDirectory::MarkerName;
    const struct
    {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Files; // already in the target; none: no target
        bool Taken;
        const char* Said; // part of the one line when refused
    } Cases[] = {
        {"new", {}, true, ""},
        {"empty", {{"", ""}}, true, ""},
        {"a user's own", {{"index.html", "mine"}}, false, "holds files that are not a report of talvorn-history"},
        {"a user's hidden file", {{".keep", ""}}, false, "holds files that are not a report of talvorn-history"},
        {"a marker of something else", {{Marker, "mine\n"}}, false, "is not a marker"},
        {"a marker naming a way out", {{Marker, "talvorn-history report\n../../etc/passwd\n"}}, false,
         "names a file the report does not write"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        TestHarness::RemoveTree(Target());
        for (const auto& F : C.Files) {
            ASSERT_TRUE(Out.MakeDirectory("report"));
            if (!F.first.empty()) {
                ASSERT_TRUE(Out.WriteFile("report/" + F.first, F.second));
            }
        }
        const TestHarness::ProgramResult R = Report();
        if (C.Taken) {
            EXPECT_EQ(R.ExitStatus, 0) << R.Errors;
            EXPECT_EQ(R.Errors, "");
            EXPECT_TRUE(IsRegular(Target() + "/index.html"));
            // Made again over itself.
            const TestHarness::ProgramResult Again = Report();
            EXPECT_EQ(Again.ExitStatus, 0) << Again.Errors;
            continue;
        }
        EXPECT_EQ(R.ExitStatus, 1);
        EXPECT_EQ(R.Errors.rfind("talvorn-history: " + Target() + ": ", 0), 0u) << R.Errors;
        EXPECT_NE(R.Errors.find(C.Said), std::string::npos) << R.Errors;
        EXPECT_EQ(std::count(R.Errors.begin(), R.Errors.end(), '\n'), 1) << R.Errors;
        for (const auto& F : C.Files)
            EXPECT_EQ(ReadWhole(Target() + "/" + F.first), F.second) << F.first;
        EXPECT_FALSE(Exists(Target() + "/robot-3.html"));
    }
}

// Robot 5 no longer selected: its pages go, a file the report never wrote stays.
TEST_F(ReportTarget, PagesNoLongerMadeAreRemoved)
{
    ASSERT_EQ(Report().ExitStatus, 0);
    const std::string RunPage = Target() + "/runs/robot-5/Talvorn5_3-5-2024_9-0-0.html";
    ASSERT_TRUE(IsRegular(RunPage));
    ASSERT_TRUE(IsRegular(Target() + "/robot-5.html"));
    ASSERT_TRUE(Out.WriteFile("report/notes.txt", "kept"));

    const TestHarness::ProgramResult R = Report({"--robot", "3"});
    EXPECT_EQ(R.ExitStatus, 0) << R.Errors;
    EXPECT_FALSE(Exists(RunPage));
    EXPECT_FALSE(Exists(Target() + "/runs/robot-5"));
    EXPECT_FALSE(Exists(Target() + "/robot-5.html"));
    EXPECT_TRUE(IsRegular(Target() + "/robot-3.html"));
    EXPECT_TRUE(IsRegular(Target() + "/runs/robot-3/Talvorn3_2-5-2024_10-0-0.html"));
    EXPECT_EQ(ReadWhole(Target() + "/notes.txt"), "kept");
    EXPECT_EQ(ReadWhole(Target() + "/index.html").find("robot-5"), std::string::npos);
}

// A link in the report's place of a page, or of a folder of pages, never leads a page
// into the file or the folder it names.
TEST_F(ReportTarget, LinksInItAreReplacedNeverWrittenThrough)
{
    ASSERT_EQ(Report().ExitStatus, 0);
    ASSERT_TRUE(Out.WriteFile("victim", "untouched"));
    for (const char* Page : {"runs.html", "robot-3.html", "index.html", "runs/robot-5/Talvorn5_3-5-2024_9-0-0.html"}) {
        const std::string Path = Target() + "/" + Page;
        ASSERT_EQ(unlink(Path.c_str()), 0) << Page;
        ASSERT_EQ(symlink((Out.Path() + "/victim").c_str(), Path.c_str()), 0) << Page;
    }
    TestHarness::ProgramResult R = Report();
    EXPECT_EQ(R.ExitStatus, 0) << R.Errors;
    EXPECT_EQ(ReadWhole(Out.Path() + "/victim"), "untouched");
    for (const char* Page : {"runs.html", "robot-3.html", "index.html", "runs/robot-5/Talvorn5_3-5-2024_9-0-0.html"})
        EXPECT_TRUE(IsRegular(Target() + "/" + Page)) << Page;

    // The folder of a robot's run pages a link to another folder: nothing goes there.
    ASSERT_TRUE(Out.MakeDirectory("elsewhere"));
    ASSERT_TRUE(TestHarness::RemoveTree(Target() + "/runs/robot-3"));
    ASSERT_EQ(symlink((Out.Path() + "/elsewhere").c_str(), (Target() + "/runs/robot-3").c_str()), 0);
    R = Report();
    EXPECT_EQ(R.ExitStatus, 1);
    EXPECT_EQ(R.Errors, "talvorn-history: " + Target() + "/runs/robot-3: " + strerror(ENOTDIR) + "\n");
    EXPECT_TRUE(fs::is_empty(Out.Path() + "/elsewhere"));
}

// The target cannot be written: one line, with the cause, however many pages there are.
TEST_F(ReportTarget, UnwritableGivesOneLineWithTheCause)
{
    for (int Robot = 10; Robot < 40; Robot++)
        AddRun("Talvorn" + std::to_string(Robot) + "_1-5-2024_10-0-0",
               TestRecord::Failing(1).Robot(Robot).Start("2024-05-01T10:00:00+02:00"));
    ASSERT_EQ(Report().ExitStatus, 0);

    uid_t User = static_cast<uid_t>(-1);
    gid_t Group = static_cast<gid_t>(-1);
    if (geteuid() == 0) {
        // As another user: everything readable by anyone, the report's directory
        // writable by root only.
        ASSERT_TRUE(NobodyIds(&User, &Group));
        for (const std::string& Root : {Data.Path(), Out.Path()}) {
            ASSERT_EQ(chmod(Root.c_str(), 0755), 0);
            for (const auto& Entry : fs::recursive_directory_iterator(Root))
                chmod(Entry.path().c_str(), Entry.is_directory() ? 0755 : 0644);
        }
    } else {
        ASSERT_EQ(chmod(Target().c_str(), 0555), 0);
    }
    const TestHarness::ProgramResult R = Report({}, User, Group);
    chmod(Target().c_str(), 0755);
    EXPECT_EQ(R.ExitStatus, 1);
    EXPECT_EQ(R.Errors, "talvorn-history: " + Target() + "/" + ReportDirectory::MarkerName + ": " +
                            strerror(EACCES) + "\n");

    // A page's folder is a file: the one line names it and says so.
    ASSERT_TRUE(TestHarness::RemoveTree(Target() + "/runs"));
    ASSERT_TRUE(Out.WriteFile("report/runs", "a file"));
    const TestHarness::ProgramResult AsRoot = Report();
    EXPECT_EQ(AsRoot.ExitStatus, 1);
    EXPECT_EQ(AsRoot.Errors, "talvorn-history: " + Target() + "/runs: " + strerror(ENOTDIR) + "\n");
}

} // namespace

namespace {

// A decimal-comma locale of its own, made beside the test: false when this system cannot make one.
bool DecimalCommaLocale(const std::string& Directory, std::string* Failure)
{
    TestHarness::ProgramLaunch Make;
    Make.Argv = {"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", Directory + "/de_DE.UTF-8"};
    const TestHarness::ProgramResult Made = TestHarness::RunProgram(Make);
    *Failure = Made.StartProblem + Made.Errors;
    return Made.ExitStatus == 0 || (Made.ExitStatus == 1 && fs::is_directory(Directory + "/de_DE.UTF-8"));
}

// Machine-read numbers keep their decimal point under a decimal-comma locale, with the
// plot drawn first (its toolkit takes the locale of the environment).
TEST(ReportUnderLocale, NumbersKeepTheirDecimalPoint)
{
    TempDirectory Data, Out, Locales;
    std::string Failure;
    if (!DecimalCommaLocale(Locales.Path(), &Failure))
        GTEST_SKIP() << "no de_DE.UTF-8 locale can be made here: " << Failure;
    Data.MakeDirectory("Talvorn3_1-5-2024_10-0-0");
    Data.WriteFile("Talvorn3_1-5-2024_10-0-0/" + std::string(FileName),
                   TestRecord::Version2().Robot(3).Start("2024-05-01T10:00:00+02:00").Readings(22.8, 23.5, 0.012, -0.008).Text());
    Data.MakeDirectory("Talvorn3_2-5-2024_10-0-0");
    Data.WriteFile("Talvorn3_2-5-2024_10-0-0/" + std::string(FileName),
                   TestRecord::Failing(1).Robot(3).Start("2024-05-02T10:00:00+02:00").Readings(21.25, 19.5, 0.02, 0.01).Text());
    TestHarness::ProgramLaunch Launch;
    Launch.Argv = {Program, Data.Path(), "--plot", Out.Path() + "/plot.png", "--html", Out.Path() + "/report"};
    Launch.Environment = {{"TZ", "UTC"}, {"LOCPATH", Locales.Path()}, {"LC_ALL", "de_DE.UTF-8"}};
    // The locale is taken: a number the environment formats has its comma. Without
    // the locale sources (Debian's locales package) localedef makes an empty one.
    TestHarness::ProgramLaunch Check = Launch;
    Check.Argv = {"/usr/bin/printf", "%.2f", "22.5"};
    const std::string Formatted = TestHarness::RunProgram(Check).Output;
    if (Formatted != "22,50")
        GTEST_SKIP() << "the de_DE.UTF-8 locale made here is not taken (printf gives " << Formatted
                     << "); is the locales package installed? " << Failure;

    const TestHarness::ProgramResult R = TestHarness::RunProgram(Launch);
    ASSERT_EQ(R.ExitStatus, 0) << R.Errors;
    const std::string Robot = ReadWhole(Out.Path() + "/report/robot-3.html");
    const std::string Index = ReadWhole(Out.Path() + "/report/index.html");
    for (const std::string* Page : {&Robot, &Index}) {
        for (const char* Number : {"22.80", "23.50", "21.25", "19.50", "0.012", "-0.008"})
            EXPECT_NE(Page->find(std::string(">") + Number + "<"), std::string::npos) << Number;
        EXPECT_EQ(Page->find(">22,80<"), std::string::npos);
    }
    // Every coordinate of the charts a number with a point: x,y pairs, spaces between.
    size_t Checked = 0;
    for (const std::string* Page : {&Robot, &Index}) {
        for (size_t At = Page->find(" points=\""); At != std::string::npos; At = Page->find(" points=\"", At + 1)) {
            const size_t Start = At + 9, End = Page->find('"', Start);
            const std::string Points = Page->substr(Start, End - Start);
            std::istringstream Pairs(Points);
            for (std::string Pair; Pairs >> Pair; Checked++) {
                const size_t Comma = Pair.find(',');
                ASSERT_NE(Comma, std::string::npos) << Points;
                EXPECT_EQ(Pair.find(',', Comma + 1), std::string::npos) << Points;
            }
        }
    }
    EXPECT_GE(Checked, 2 * 4u + 2); // two runs on four lines, and the index's trend line
    EXPECT_TRUE(IsRegular(Out.Path() + "/plot.png"));
}

// Direction controls from a record never turn a page's text: shown escaped, as on a terminal.
TEST(ReportOfDirectionControls, ShowsThemEscaped)
{
    TempDirectory Data, Out;
    const std::string Controls = "\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069";
    Data.MakeDirectory("Talvorn3_2-5-2024_10-0-0");
    Data.WriteFile("Talvorn3_2-5-2024_10-0-0/" + std::string(FileName),
                   TestRecord::Failing(1)
                       .Robot(3)
                       .Start("2024-05-02T10:00:00+02:00")
                       .ErrorLine("Left track" + Controls + "gpj.exe")
                       .Text());
    ASSERT_EQ(RunToEnd({Program, Data.Path(), "--html", Out.Path() + "/report"}).ExitStatus, 0);
    for (const char* Page : {"index.html", "robot-3.html", "runs/robot-3/Talvorn3_2-5-2024_10-0-0.html"}) {
        const std::string Html = ReadWhole(Out.Path() + "/report/" + Page);
        ASSERT_FALSE(Html.empty()) << Page;
        for (size_t c = 0; c < Controls.size(); c += 3)
            EXPECT_EQ(Html.find(Controls.substr(c, 3)), std::string::npos) << Page << " " << c / 3;
        EXPECT_NE(Html.find("Left track\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069gpj.exe"),
                  std::string::npos)
            << Page;
    }
}

} // namespace

namespace {

// The report tells what the fleet's model tells: records not read in a banner and a
// page; a reading the latest run did not measure said so, with the last one and when;
// a reading just below its limit with the digits that show it; a failed run ringed on
// the line of its failed check alone.
TEST(ReportOfTheModel, UnreadRecordsLatestReadingsAndFailedChecks)
{
    TempDirectory Data, Out;
    const std::string First = "Talvorn4_1-5-2024_10-0-0", Latest = "Talvorn4_2-5-2024_10-0-0";
    Data.MakeDirectory(First);
    Data.WriteFile(First + "/" + FileName,
                   TestRecord::Version2().Robot(4).Start("2024-05-01T10:00:00+02:00").Readings(22.8, 23.0, 0.01, 0.01).Text());
    Data.MakeDirectory(Latest);
    Data.WriteFile(Latest + "/" + FileName, TestRecord::Failing(0)
                                                .Robot(4)
                                                .Start("2024-05-02T10:00:00+02:00")
                                                .Readings(22.8, 19.999, 0.02, 0.02)
                                                .SetValue({KeyReadings, KeyBatteryElectronics}, NotANumber)
                                                .ErrorLine("Batteries [Power] 19.999000V")
                                                .SetValue({KeySummary, KeyVerdict}, VerdictFail)
                                                .Text());
    Data.MakeDirectory("Talvorn4_3-5-2024_10-0-0");
    Data.WriteFile("Talvorn4_3-5-2024_10-0-0/" + std::string(FileName), "{ not a record");
    const Finished Made = RunToEnd({Program, Data.Path(), "--silent-after", "5200w", "--html", Out.Path()});
    EXPECT_EQ(Made.ExitStatus, 1) << Made.Output;

    HeadlessBrowser Browser;
    ASSERT_TRUE(Browser.Started()) << Browser.Failure;
    ASSERT_TRUE(Browser.Load("file://" + Out.Path() + "/index.html")) << Browser.Failure;
    const json Banner = Browser.Evaluate("(() => { const b = document.querySelector('.banner');"
                                         " return b ? [b.textContent, b.querySelector('a').getAttribute('href')] : null; })()");
    ASSERT_TRUE(Banner.is_array()) << Banner;
    EXPECT_EQ(Banner[0].get<std::string>().rfind("1 record could not be read", 0), 0u) << Banner;
    EXPECT_EQ(Banner[1], "unread.html");
    ASSERT_TRUE(Browser.Load("file://" + Out.Path() + "/unread.html")) << Browser.Failure;
    const json Unread = Browser.Evaluate("Array.from(document.querySelectorAll('table.unread tbody tr')).map(r =>"
                                         " Array.from(r.cells).map(c => c.textContent))");
    ASSERT_EQ(Unread.size(), 1u) << Unread;
    EXPECT_EQ(Unread[0][0], Data.Path() + "/Talvorn4_3-5-2024_10-0-0/" + FileName);
    EXPECT_FALSE(Unread[0][1].get<std::string>().empty());

    ASSERT_TRUE(Browser.Load("file://" + Out.Path() + "/robot-4.html")) << Browser.Failure;
    const json Card = Browser.Evaluate("document.querySelector('li.card').innerText");
    EXPECT_NE(Card.get<std::string>().find(
                  "Electronics battery: not measured in the latest run; last 22.80 V on 2024-05-01 08:00 UTC"),
              std::string::npos)
        << Card;
    EXPECT_NE(Card.get<std::string>().find("Power battery: 19.999 V (below 20.00)"), std::string::npos) << Card;
    EXPECT_EQ(Browser.Evaluate("Array.from(document.querySelectorAll('circle.failed')).map(c =>"
                               " [c.closest('svg').id, c.dataset.series])"),
              json::parse(R"([["batteries", "power"]])"));
}

} // namespace
