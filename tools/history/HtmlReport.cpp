/*
 * Turns the summaries of runs into a set of static HTML pages: an index, lists of all runs, pages
 * for each robot with SVG charts, and a page for each run. The constructor groups the runs by
 * robot, names their pages and finds the picture captures; Write then only reads these shared
 * lists, so several threads can render robots at once. Each run's record is read again for its
 * page, and a failed reading leaves a page with the summary. Helpers return finished HTML, with
 * recorded text escaped where it enters. The index is written after the pages it links to.
 */
#include "HtmlReport.h"

#include "RunFailures.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <QByteArray>
#include <QCryptographicHash>

#include "AxisTicks.h"
#include "DurableFile.h"
#include "FleetMetrics.h"
#include "RunDirectoryName.h"
#include "RunRecordFormat.h"

namespace fs = std::filesystem;

namespace {

// The process's umask still takes bits away from both modes where open and mkdir apply them.
const mode_t PageMode = 0644;
const mode_t DirectoryMode = 0755;
const char IndexPage[] = "index.html";
const char RunPages[] = "runs";
const char* const PictureExtensions[] = {".png", ".bmp"};
const int SecondsPerDay = 86400;
const int MaxTimeTicks = 8;
const size_t MaxMarkedRuns = 150;

// Chart geometry, in the charts' own units.
const int ChartLeft = 64;
const int ChartRight = 56; // half a time label to the right of the last tick
// The legend is drawn in this strip, at y 14 to 18, above the plot.
const int ChartTop = 30;
// Holds the tick labels, 18 units below the plot, and the title of the time axis, 38 units below
// it.
const int ChartBottom = 50;
const int TickLength = 4;
const double LabelCharWidth = 7.0; // per character of a time label, 12 px sans-serif: a little over DejaVu's
const double LabelGap = 12;        // between two time labels

// Colours: white text on every badge and dark ink on white reach WCAG AA (4.5:1);
// the chart lines reach 3:1 against white.
const char Style[] =
    "body{font:15px/1.45 system-ui,sans-serif;color:#1f2328;background:#fff;margin:0 auto;max-width:1200px;"
    "padding:0 16px 32px}"
    "a{color:#0b57d0}h1{font-size:1.6em;margin:.6em 0 .2em}h2{font-size:1.25em;margin:1.2em 0 .4em}"
    ".note{color:#57606a}"
    ".cards{display:grid;grid-template-columns:repeat(auto-fill,minmax(250px,1fr));gap:10px;padding:0;margin:0}"
    ".card{border:1px solid #d0d7de;border-left:8px solid #57606a;border-radius:6px;padding:8px 12px;"
    "list-style:none}"
    ".card h3{margin:0 0 4px;font-size:1.1em}.card p{margin:2px 0}.card ul{margin:2px 0;padding-left:18px}"
    ".card.pass{border-left-color:#1a7f37}.card.fail{border-left-color:#b42318}"
    ".card.aborted{border-left-color:#8a4b00}"
    ".badge{display:inline-block;padding:0 8px;border-radius:10px;color:#fff;background:#4b5563;"
    "font-weight:600;white-space:nowrap}"
    ".badge.pass{background:#1a7f37}.badge.fail{background:#b42318}.badge.aborted{background:#8a4b00}"
    ".out{color:#b42318;font-weight:600}"
    "table{border-collapse:collapse;margin:6px 0;font-variant-numeric:tabular-nums}"
    "th,td{border-bottom:1px solid #d0d7de;padding:3px 8px;text-align:left;vertical-align:top}"
    "thead th{background:#f6f8fa;position:sticky;top:0}"
    "thead th button{font:inherit;font-weight:600;border:0;background:none;padding:0;cursor:pointer;"
    "color:#0b57d0}"
    "td.num{text-align:right}tbody th{font-weight:normal;white-space:nowrap}"
    "form{margin:6px 0}form label{margin-right:12px}"
    "nav.pages a,nav.pages strong{margin-right:6px}"
    "svg.chart{width:100%;max-width:800px;height:auto;display:block;margin:4px 0 12px}"
    "code{overflow-wrap:anywhere}";

// Sorts and filters the runs table of its page; it reads only the page's own cells.
const char Script[] =
    "(function(){"
    "function age(s){var d=Math.floor(s/86400);if(d>=1)return d+(d==1?' day':' days')+' ago';"
    "var h=Math.floor(s/3600);if(h>=1)return h+(h==1?' hour':' hours')+' ago';"
    "var m=Math.max(0,Math.floor(s/60));return m+(m==1?' minute':' minutes')+' ago';}"
    "var now=Date.now()/1000;"
    "document.querySelectorAll('[data-age]').forEach(function(e){"
    "e.textContent='('+age(now-Number(e.getAttribute('data-age')))+')';});"
    "var t=document.querySelector('table.runs'),f=document.getElementById('filter');if(!t||!f)return;"
    "var b=t.tBodies[0],rows=Array.prototype.slice.call(b.rows);"
    "var rs=f.querySelector('[name=robot]'),vs=f.querySelector('[name=verdict]');"
    "function fill(s,k){var seen={};rows.forEach(function(r){var v=r.getAttribute(k);"
    "if(v!==null&&!seen[v]){seen[v]=1;var o=document.createElement('option');o.value=v;o.textContent=v;"
    "s.appendChild(o);}});}"
    "fill(rs,'data-robot');fill(vs,'data-verdict');"
    "function apply(){rows.forEach(function(r){r.hidden=(rs.value!==''&&r.getAttribute('data-robot')!==rs.value)"
    "||(vs.value!==''&&r.getAttribute('data-verdict')!==vs.value);});}"
    "rs.onchange=apply;vs.onchange=apply;f.hidden=false;"
    "function key(r,i){if(i==0)return Number(r.getAttribute('data-start'));"
    "var x=r.cells[i].textContent,n=parseFloat(x);return isNaN(n)?x:n;}"
    "Array.prototype.forEach.call(t.tHead.rows[0].cells,function(h,i){var u=document.createElement('button');"
    "u.type='button';u.textContent=h.textContent;h.textContent='';h.appendChild(u);var up=false;"
    "u.onclick=function(){up=!up;rows.sort(function(p,q){var a=key(p,i),c=key(q,i);"
    "var o=a<c?-1:a>c?1:0;return up?o:-o;});rows.forEach(function(r){b.appendChild(r);});"
    "Array.prototype.forEach.call(t.tHead.rows[0].cells,function(c){c.removeAttribute('aria-sort');});"
    "h.setAttribute('aria-sort',up?'ascending':'descending');};});"
    "})();";

// A source expression for a Content-Security-Policy: the SHA-256 of the text in base64, inside
// single quotes. The browser hashes what stands between the tags, so Page must write the same
// bytes with no space or line break added, or the style or script is refused.
std::string Hash(const char* Text)
{
    const QByteArray Digest = QCryptographicHash::hash(QByteArray(Text), QCryptographicHash::Sha256);
    return "'sha256-" + Digest.toBase64().toStdString() + "'";
}

// Nothing but this page's own style and script, if it has one; no request of any kind.
const std::string& Policy(bool Scripted)
{
    // Built once, at the first call. C++ makes the initialisation of a local static wait for one
    // thread, which matters because the robots' pages are made by several. As default-src is
    // 'none', an embedded picture would be blocked: pictures can only be linked. A style attribute
    // would be refused too, so the charts set their colours with SVG attributes such as stroke and
    // fill.
    static const std::string Text[2] = {
        "default-src 'none'; style-src " + Hash(Style) + "; script-src 'none'; base-uri 'none'; form-action 'none'",
        "default-src 'none'; style-src " + Hash(Style) + "; script-src " + Hash(Script) +
            "; base-uri 'none'; form-action 'none'"};
    // The bool is the index: false takes the policy that allows no script, true the one with the
    // script's hash.
    return Text[Scripted];
}

struct VerdictLook
{
    const char* Verdict;
    const char* Class;
    const char* Mark; // so that the verdict never rests on its colour alone
    const char* Words;
};

const VerdictLook Verdicts[] = {
    {RecordFormat::VerdictPass, "pass", "\u2713", "Passed"},
    {RecordFormat::VerdictFail, "fail", "\u2717", "Failed"},
    {RecordFormat::VerdictAborted, "aborted", "\u25A0", "Aborted"},
};

// Points into the static table, so the result stays valid; null for a verdict that is not in it,
// which callers must handle. The comparison is exact, case included.
const VerdictLook* LookOf(const std::string& Verdict)
{
    for (const VerdictLook& Look : Verdicts) {
        if (Verdict == Look.Verdict)
            return &Look;
    }
    return nullptr;
}

// A verdict outside the table is shown in the neutral grey badge with its recorded text, so that
// it can be mistaken neither for a pass nor for a failure.
std::string Badge(const std::string& Verdict)
{
    const VerdictLook* Look = LookOf(Verdict);
    if (Look == nullptr)
        return "<span class=\"badge\"><span aria-hidden=\"true\">?</span> Verdict \u201c" +
               HtmlReport::Escape(Verdict) + "\u201d</span>";
    return std::string("<span class=\"badge ") + Look->Class + "\"><span aria-hidden=\"true\">" + Look->Mark +
           "</span> " + Look->Words + "</span>";
}

// Gives no text for NaN or an infinity, which leaves the table cell empty instead of showing a
// word that sorts among the numbers.
std::string Fixed(double Value, int Decimals)
{
    return std::isfinite(Value) ? AxisTicks::Number(Value, Decimals) : "";
}

// A negative count stands for no value and gives no text: a table cell stays empty, and RunPage's
// Fact leaves the whole row out. Zero is a real count and is shown.
std::string Integer(long long Value)
{
    return Value < 0 ? "" : std::to_string(Value);
}

std::string ZonedTime(time_t Time)
{
    return AxisTicks::MinuteText(Time) + " " + AxisTicks::Zone;
}

// Makes a recorded time easier to read without parsing it: 2024-05-01T10:03:07+02:00 has its T at
// index 10 and its sign at index 19, and becomes 2024-05-01 10:03:07 +02:00. Text of another shape
// keeps its characters, as each index is checked first. The result is escaped, so it must not be
// escaped again.
std::string Shown(const std::string& Start)
{
    std::string When = Start;
    if (When.size() > 10 && When[10] == 'T')
        When[10] = ' ';
    if (When.size() > 19 && (When[19] == '+' || When[19] == '-'))
        When.insert(19, " ");
    return HtmlReport::Escape(When);
}

// Decides by the recorded text and not by StartKnown, so a start that is there but was not
// understood is still shown as it was recorded.
std::string StartCell(const RunSummary& Run)
{
    if (Run.Start.empty())
        return "start unknown";
    return "<time datetime=\"" + HtmlReport::Escape(Run.Start) + "\">" + Shown(Run.Start) + "</time>";
}

// Rounds down to the largest unit that gives at least one: 90000 s is 25 hours and gives "1 day",
// 7199 s gives "1 hour". A negative age, from a start later than Now, gives "0 minutes". Script's
// age function follows the same steps, so both texts agree in form.
std::string Age(time_t Seconds)
{
    const long long Days = Seconds / SecondsPerDay;
    if (Days >= 1)
        return std::to_string(Days) + (Days == 1 ? " day" : " days");
    const long long Hours = Seconds / 3600;
    if (Hours >= 1)
        return std::to_string(Hours) + (Hours == 1 ? " hour" : " hours");
    const long long Minutes = std::max<long long>(0, Seconds / 60);
    return std::to_string(Minutes) + (Minutes == 1 ? " minute" : " minutes");
}

// Known robots by number, then the runs of no known robot.
typedef std::pair<bool, int> RobotKey;

// false sorts before true, so robot 7 becomes (false, 7) and comes before (true, 0). The number of
// an unknown robot is replaced by 0, which puts all such runs in one group whatever number they
// hold.
RobotKey KeyOf(bool Known, int Number)
{
    return {!Known, Known ? Number : 0};
}

// Adds a plain s for any count but one ("0 runs", "1 run"), so Thing must be a word with that
// plural.
std::string Counted(size_t Count, const char* Thing)
{
    return std::to_string(Count) + " " + Thing + (Count == 1 ? "" : "s");
}

std::string RobotName(bool Known, int Number)
{
    return Known ? "Robot " + std::to_string(Number) : "Robot unknown";
}

// Used as a file name, a directory name and an HTML id, so it must keep to characters that need no
// escaping in any of them.
std::string RobotSlug(bool Known, int Number)
{
    return Known ? "robot-" + std::to_string(Number) : "robot-unknown";
}

// A file name made only of letters, digits, '-', '_' and '.', never hidden.
std::string SafeName(const std::string& Name)
{
    std::string Safe;
    for (char C : Name) {
        const bool Plain = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' ||
                           C == '_' || C == '.';
        // Works byte by byte, so a character of two bytes in UTF-8 becomes two underscores.
        // Different names can end up equal, "a b" and "a_b" for one; NamePages tells them apart.
        Safe += Plain ? C : '_';
    }
    // The test for empty comes first, as there is no first character to look at then. An empty
    // name becomes "_" and ".x" becomes "_.x".
    if (Safe.empty() || Safe[0] == '.')
        Safe.insert(0, "_");
    return Safe;
}

// A relative link: every byte but the unreserved ones and '/' percent-encoded.
std::string Link(const std::string& Path)
{
    static const char Hex[] = "0123456789ABCDEF";
    std::string Url;
    // Unsigned, so that a byte above 0x7F gives a table index from 0 to 15 below; as a negative
    // char its shift would be negative. A space, 0x20, becomes %20, and the byte 0xC3 becomes %C3.
    for (unsigned char C : Path) {
        if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || strchr("-._~/", C)) {
            Url += static_cast<char>(C);
        } else {
            Url += '%';
            Url += Hex[C >> 4];
            Url += Hex[C & 15];
        }
    }
    return HtmlReport::Escape(Url);
}

// The local time a record's start or a run directory's name gives, counted as if UTC,
// so that the two compare without knowing the robot's time zone.
bool LocalOf(int Year, int Month, int Day, int Hour, int Minute, int Second, time_t* Local)
{
    // The day is checked against 31 and not against its month; timegm carries what runs over, as
    // it does for a leap second: 10:03:60 counts as 10:04:00.
    if (Month < 1 || Month > 12 || Day < 1 || Day > 31 || Hour > 23 || Minute > 59 || Second > 60)
        return false;
    struct tm Time = {};
    Time.tm_year = Year - 1900;
    Time.tm_mon = Month - 1;
    Time.tm_mday = Day;
    Time.tm_hour = Hour;
    Time.tm_min = Minute;
    Time.tm_sec = Second;
    *Local = timegm(&Time);
    return true;
}

// Reads the clock time in the recorded text and ignores the UTC offset behind it, so
// 10:03:07+02:00 counts as 10:03:07, the form in which FindCaptures holds its times. Use the
// result only against other such times, never against StartUtc.
bool StartLocal(const RunSummary& Run, time_t* Local)
{
    int Y, Mo, D, H, Mi, S;
    return Run.StartKnown &&
           sscanf(Run.Start.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &Y, &Mo, &D, &H, &Mi, &S) == 6 &&
           LocalOf(Y, Mo, D, H, Mi, S, Local);
}

// One measured quantity: its label, its limits and the member of RunSummary that holds it, so that
// one piece of code can show any of them.
struct Reading
{
    const char* Name;
    const char* Unit;
    int Decimals;
    double Min;
    double Max;
    double RunSummary::*Field;
};

// The order is fixed by two users: Measured takes an entry's position as its bit in
// ImplausibleReadings, and Card shows entries 0 and 1 as the batteries. A new reading must keep
// both true.
const Reading Readings[] = {
    {"Electronics battery", "V", 2, RunHistory::BatteryMin_V, RunHistory::BatteryMax_V,
     &RunSummary::BatteryElectronics_V},
    {"Power battery", "V", 2, RunHistory::BatteryMin_V, RunHistory::BatteryMax_V, &RunSummary::BatteryPower_V},
    {"Roll", "rad", 3, -RunHistory::RollPitchLimit_rad, RunHistory::RollPitchLimit_rad, &RunSummary::Roll_rad},
    {"Pitch", "rad", 3, -RunHistory::RollPitchLimit_rad, RunHistory::RollPitchLimit_rad, &RunSummary::Pitch_rad},
};

// A value with a word when it lies outside the check-up's limits (both inclusive).
std::string Measured(const Reading& R, const RunSummary& Run)
{
    const double Value = Run.*(R.Field);
    // The position comes from the address, so R must be an element of Readings itself and not a
    // copy. The third entry, Roll, is tested against 1 << 2. This test comes before the one for a
    // missing value, so that a reading that was not believed is not reported as "none".
    if (Run.ImplausibleReadings & (1u << (&R - Readings)))
        return "<span class=\"out\">unknown (not plausible)</span>";
    if (!std::isfinite(Value))
        return "<span class=\"note\">none</span>";
    const std::string Text = Fixed(Value, R.Decimals) + " " + R.Unit;
    // The value itself is compared, not its rounded text, so a reading just past a limit can be
    // marked although it prints the same digits as the limit.
    if (Value < R.Min)
        return "<span class=\"out\">" + Text + " (below " + Fixed(R.Min, R.Decimals) + ")</span>";
    if (Value > R.Max)
        return "<span class=\"out\">" + Text + " (above " + Fixed(R.Max, R.Decimals) + ")</span>";
    return Text;
}

// What went wrong in a run, as HTML: the start-up step, the signal, the failed checks.
std::vector<std::string> FailedItems(const RunSummary& Run)
{
    // The order is that of the page: the start-up step, then the signal, then the failed checks.
    // The items are finished HTML, ready to be joined with tags, and must not be escaped by the
    // caller.
    std::vector<std::string> Items;
    if (!Run.StartupStep.empty())
        Items.push_back("Start-up: " + HtmlReport::Escape(Run.StartupStep));
    if (!Run.Signal.empty())
        Items.push_back("Ended by " + HtmlReport::Escape(Run.Signal));
    for (const RunFailures::Item& I : RunFailures::Items(Run)) {
        // A failed start-up step can also be among the run's failures; it has been listed above,
        // so it is left out here.
        if (I.Message != Run.StartupStep)
            Items.push_back(HtmlReport::Escape(I.Message) + RunFailures::CountText(I.Count));
    }
    const int More = RunFailures::NotShown(Run);
    if (More > 0)
        Items.push_back(RunFailures::MoreText(More));
    return Items;
}

// A run's page has no table to sort and no age to count: no script.
std::string Page(const std::string& Title, const std::string& Base, const std::string& Body, bool Scripted = true)
{
    // Title and Body go in as they are and must be escaped already. Base leads from the page back
    // to the top directory: empty for pages there, "../../" for a run's page, which lies two
    // directories down. The script stands at the end of the body because it looks up the table and
    // the form as soon as it runs. Scripted chooses both the policy and the script, and the two
    // must agree or the browser refuses the script.
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
           Policy(Scripted) +
           "\">"
           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
           "<meta name=\"referrer\" content=\"no-referrer\"><title>" +
           Title + "</title><style>" + Style + "</style></head>\n<body><nav><a href=\"" + Base + IndexPage +
           "\">Fleet</a></nav>\n" + Body + (Scripted ? std::string("\n<script>") + Script + "</script>" : "") +
           "</body></html>\n";
}

std::string PageList(const std::string& Stem, size_t Current, size_t Count)
{
    if (Count <= 1)
        return "";
    std::string Html = "<nav class=\"pages\" aria-label=\"Pages of runs\">Pages: ";
    for (size_t p = 1; p <= Count; p++) {
        const std::string Number = std::to_string(p);
        if (p == Current)
            Html += "<strong aria-current=\"page\">" + Number + "</strong>";
        else
            Html += "<a href=\"" + Stem + (p == 1 ? "" : "-" + Number) + ".html\">" + Number + "</a>";
    }
    return Html + "</nav>\n";
}

// Hidden until the script has filled its lists from the rows and shows it, so a browser without
// script offers no filter that does nothing. The id and the two names are what the script looks
// for.
const char FilterForm[] =
    "<form id=\"filter\" hidden><label>Robot <select name=\"robot\"><option value=\"\">all</option></select></label>"
    "<label>Verdict <select name=\"verdict\"><option value=\"\">all</option></select></label></form>\n";

struct Series
{
    const char* Name;
    const char* Colour;
    double RunSummary::*Field;
};

const Series BatterySeries[] = {{"electronics", "#1f77b4", &RunSummary::BatteryElectronics_V},
                                {"power", "#b35900", &RunSummary::BatteryPower_V}};
const Series TiltSeries[] = {{"roll", "#2a7d2a", &RunSummary::Roll_rad},
                             {"pitch", "#8a4fc0", &RunSummary::Pitch_rad}};

// One decimal, in the chart's units. Callers leave out values that are not finite before they come
// here, as "nan" is no SVG coordinate.
std::string Coordinate(double V)
{
    char Text[32];
    snprintf(Text, sizeof Text, "%.1f", V);
    return Text;
}

// What differs from one chart to another. Id is the prefix of the ids of the title, the
// description and the markers, so it must be unique on its page. Low and High are the check-up's
// limits, not the ends of the scale.
struct Chart
{
    std::string Id;
    std::string Title;
    const char* Unit;
    int Decimals;
    double Low;
    double High;
    const Series* Lines;
    size_t LineCount;
};

// The time axis of a chart: from its first run to its last, one run in the middle.
struct ChartTime
{
    time_t T0, T1;
    double Left, Width;
    double X(time_t T) const
    {
        // Linear between the two ends: a run a quarter of the way from T0 to T1 lies at Left +
        // Width / 4. The test also keeps the division from being by zero when all runs share one
        // start.
        return T1 > T0 ? Left + Width * double(T - T0) / double(T1 - T0) : Left + Width / 2;
    }
};

struct PlacedTick
{
    double X;      // of the tick
    double LabelX; // of its label's middle
    std::string Label;
};

// As many time ticks as their labels hold side by side; a label is centred under its
// tick, or moved just enough to stay on the chart.
std::vector<PlacedTick> TimeTicks(const ChartTime& Axis)
{
    std::vector<TimeTick> Ticks;
    std::vector<PlacedTick> Placed;
    // Tries 8 ticks first, then one fewer each time, until no label comes too close to the one
    // before. If even the last try does not fit, its placement is still returned.
    for (int Most = MaxTimeTicks; Most >= 1; Most--) {
        AxisTicks::Times(Axis.T0, Axis.T1, Most, &Ticks);
        Placed.clear();
        double Right = -INFINITY; // of the previous label
        bool Fits = true;
        for (const TimeTick& T : Ticks) {
            // Half the width the label is expected to take: five characters are 35 units wide, so
            // Half is 17.5.
            const double Half = LabelCharWidth * static_cast<double>(T.Label.size()) / 2;
            const double At = std::max(Half, std::min(Axis.X(T.At), HtmlReport::ChartWidth - Half));
            // Two labels of five characters need their middles at least 17.5 + 12 + 17.5 = 47
            // units apart. Right starts at minus infinity, so the first label fits wherever it is.
            Fits = Fits && At - Half >= Right + LabelGap;
            Right = At + Half;
            Placed.push_back({Axis.X(T.At), At, T.Label});
        }
        if (Fits)
            break;
    }
    return Placed;
}

// Draws one chart as a single SVG element. Charted must be in order of start time: its first and
// last runs set the ends of the time axis, and the lines join the points in that order. With no
// runs the frame, the scale and the limits are still drawn, without time ticks.
std::string ChartSvg(const Chart& C, const std::vector<RunSummary>& Runs, const std::vector<size_t>& Charted)
{
    time_t T0 = 0, T1 = 0;
    // Starting from the limits keeps both limit lines inside the plot even when the measured
    // values lie well within them; values beyond a limit widen the range.
    double Min = C.Low, Max = C.High;
    std::string Ranges;
    for (size_t s = 0; s < C.LineCount; s++) {
        double SMin = INFINITY, SMax = -INFINITY;
        for (size_t i : Charted) {
            const double V = Runs[i].*(C.Lines[s].Field);
            if (std::isfinite(V)) {
                SMin = std::min(SMin, V);
                SMax = std::max(SMax, V);
            }
        }
        // The ranges go into the SVG's description, so that a reader who cannot see the lines
        // still learns the lowest and highest value of each.
        Ranges += std::string("; ") + C.Lines[s].Name + " " +
                  (std::isfinite(SMin) ? "from " + Fixed(SMin, C.Decimals) + " to " + Fixed(SMax, C.Decimals) + " " +
                                             C.Unit
                                       : "not measured");
        if (std::isfinite(SMin)) {
            Min = std::min(Min, SMin);
            Max = std::max(Max, SMax);
        }
    }
    if (!Charted.empty()) {
        T0 = Runs[Charted.front()].StartUtc;
        T1 = Runs[Charted.back()].StartUtc;
    }
    const ValueScale Scale = AxisTicks::Scale(Min, Max);
    const double Left = ChartLeft, Top = ChartTop;
    const double Width = HtmlReport::ChartWidth - ChartLeft - ChartRight;
    const double Height = HtmlReport::ChartHeight - ChartTop - ChartBottom;
    const ChartTime Time{T0, T1, Left, Width};
    // SVG's y grows downwards, so the difference is taken from the top of the scale: Scale.Max
    // lands on Top and Scale.Min on Top + Height.
    auto Y = [&](double V) { return Top + Height * (Scale.Max - V) / (Scale.Max - Scale.Min); };

    const std::string Limits = Fixed(C.Low, C.Decimals) + " and " + Fixed(C.High, C.Decimals) + " " + C.Unit;
    std::string Svg =
        "<svg class=\"chart\" id=\"" + C.Id + "\" viewBox=\"0 0 " + std::to_string(HtmlReport::ChartWidth) + " " +
        std::to_string(HtmlReport::ChartHeight) + "\" role=\"img\" aria-labelledby=\"" + C.Id + "-t " + C.Id +
        "-d\" xmlns=\"http://www.w3.org/2000/svg\"><title id=\"" + C.Id + "-t\">" + C.Title + "</title><desc id=\"" +
        C.Id + "-d\">" + std::to_string(Charted.size()) + " runs" +
        (Charted.empty() ? ""
                         : " from " + AxisTicks::SpanText(T0, T1) + " " + AxisTicks::Zone) +
        Ranges + "; limits " + Limits + ".</desc><defs>";
    for (size_t s = 0; s < C.LineCount; s++) {
        // The first line has round markers and the other square ones, and further down the other
        // is also dashed, so the lines can be told apart without their colours.
        Svg += "<marker id=\"" + C.Id + "-m" + std::to_string(s) +
               "\" viewBox=\"0 0 6 6\" refX=\"3\" refY=\"3\" markerWidth=\"6\" markerHeight=\"6\" "
               "markerUnits=\"userSpaceOnUse\">" +
               (s == 0 ? std::string("<circle cx=\"3\" cy=\"3\" r=\"2.6\" fill=\"") + C.Lines[s].Colour + "\"/>"
                       : std::string("<rect x=\"0.5\" y=\"0.5\" width=\"5\" height=\"5\" fill=\"") +
                             C.Lines[s].Colour + "\"/>") +
               "</marker>";
    }
    Svg += "</defs><g font-size=\"12\" fill=\"#1f2328\">";
    std::vector<double> Values;
    AxisTicks::Values(Scale, &Values);
    const int Places = AxisTicks::Decimals(Scale.Step);
    Svg += "<g class=\"value-ticks\">";
    for (const double V : Values) {
        const std::string Yc = Coordinate(Y(V));
        Svg += "<line x1=\"" + Coordinate(Left) + "\" x2=\"" + Coordinate(Left + Width) + "\" y1=\"" + Yc +
               "\" y2=\"" + Yc + "\" stroke=\"#d0d7de\"/><text x=\"" + Coordinate(Left - 6) + "\" y=\"" + Yc +
               "\" dy=\"4\" text-anchor=\"end\">" + AxisTicks::Number(V, Places) + "</text>";
    }
    Svg += "</g><g class=\"time-ticks\">";
    const std::string Bottom = Coordinate(Top + Height);
    for (const PlacedTick& T : Charted.empty() ? std::vector<PlacedTick>() : TimeTicks(Time)) {
        const std::string Xc = Coordinate(T.X);
        Svg += "<line x1=\"" + Xc + "\" x2=\"" + Xc + "\" y1=\"" + Coordinate(Top) + "\" y2=\"" + Bottom +
               "\" stroke=\"#d0d7de\"/><line x1=\"" + Xc + "\" x2=\"" + Xc + "\" y1=\"" + Bottom + "\" y2=\"" +
               Coordinate(Top + Height + TickLength) + "\" stroke=\"#57606a\"/><text x=\"" + Coordinate(T.LabelX) +
               "\" y=\"" + Coordinate(Top + Height + 18) + "\" text-anchor=\"middle\">" + T.Label + "</text>";
    }
    Svg += "</g><text x=\"" + Coordinate(Left + Width / 2) + "\" y=\"" + Coordinate(Top + Height + 38) +
           "\" text-anchor=\"middle\">" + AxisTicks::TimeAxisTitle() + "</text>";
    Svg += "<rect class=\"plot\" x=\"" + Coordinate(Left) + "\" y=\"" + Coordinate(Top) + "\" width=\"" +
           Coordinate(Width) + "\" height=\"" + Coordinate(Height) + "\" fill=\"none\" stroke=\"#57606a\"/>";
    // The label of the lower limit goes below its line (dy 14) and that of the upper one above it
    // (dy -4), which keeps both out of the band between the limits, where values in order are
    // drawn.
    for (double L : {C.Low, C.High}) {
        const std::string Yc = Coordinate(Y(L));
        Svg += "<line class=\"limit\" data-value=\"" + Fixed(L, C.Decimals) + "\" x1=\"" + Coordinate(Left) +
               "\" x2=\"" + Coordinate(Left + Width) + "\" y1=\"" + Yc + "\" y2=\"" + Yc +
               "\" stroke=\"#b42318\" stroke-dasharray=\"6 4\"/><text x=\"" + Coordinate(Left + Width - 4) + "\" y=\"" +
               Yc + "\" dy=\"" + (L == C.Low ? "14" : "-4") + "\" text-anchor=\"end\" fill=\"#b42318\">limit " +
               Fixed(L, C.Decimals) + "</text>";
    }
    double LegendX = Left;
    for (size_t s = 0; s < C.LineCount; s++) {
        const Series& S = C.Lines[s];
        const std::string Marker = "url(#" + C.Id + "-m" + std::to_string(s) + ")";
        // Points too close to tell apart are left to the line alone.
        const std::string Markers = Charted.size() > MaxMarkedRuns
                                        ? ""
                                        : " marker-start=\"" + Marker + "\" marker-mid=\"" + Marker +
                                              "\" marker-end=\"" + Marker + "\"";
        std::string Points;
        // Ends the current stretch of line and starts a new one. An empty stretch writes nothing,
        // so missing values at the start or several in a row leave no empty elements behind.
        auto Flush = [&]() {
            if (!Points.empty())
                Svg += std::string("<polyline class=\"series\" data-series=\"") + S.Name +
                       "\" fill=\"none\" stroke=\"" + S.Colour + "\" stroke-width=\"" +
                       (Markers.empty() ? "1" : "1.5") + "\"" + (s == 0 ? "" : " stroke-dasharray=\"5 2\"") + Markers +
                       " points=\"" + Points + "\"/>";
            Points.clear();
        };
        for (size_t i : Charted) {
            const double V = Runs[i].*(S.Field);
            if (!std::isfinite(V)) {
                // A run without this reading breaks the line instead of being bridged: the values
                // 1, none, 2, 3 give one stretch with the first point and another with the last
                // two.
                Flush();
                continue;
            }
            Points += (Points.empty() ? "" : " ") + Coordinate(Time.X(Runs[i].StartUtc)) + "," + Coordinate(Y(V));
        }
        // The last stretch has no gap after it to end it; without this call the newest points
        // would not be drawn.
        Flush();
        Svg += "<line x1=\"" + Coordinate(LegendX) + "\" x2=\"" + Coordinate(LegendX + 24) + "\" y1=\"14\" y2=\"14\" "
               "stroke=\"" + S.Colour + "\" stroke-width=\"1.5\" marker-mid=\"" + Marker + "\" marker-end=\"" +
               Marker + "\"/><text x=\"" + Coordinate(LegendX + 30) + "\" y=\"18\">" + S.Name + "</text>";
        LegendX += 120;
    }
    return Svg + "</g></svg>\n";
}

} // namespace

HtmlReport::HtmlReport(const std::vector<RunSummary>& Runs, const std::string& DataRoot, time_t Now)
    : Runs(Runs), DataRoot(DataRoot), Now(Now)
{
    // NamePages walks the robots that Group makes, so it must come second. FindCaptures needs only
    // the paths of the runs.
    Group();
    NamePages();
    FindCaptures();
}

// Makes text fit for element content and for attributes in either kind of quote. Bytes above 0x7F
// pass unchanged, so UTF-8 stays whole. Apply it once: a second pass would turn &lt; into &amp;lt;
// and show the entity itself.
std::string HtmlReport::Escape(const std::string& Text)
{
    std::string Out;
    Out.reserve(Text.size());
    for (unsigned char C : Text) {
        switch (C) {
        case '&': Out += "&amp;"; break;
        case '<': Out += "&lt;"; break;
        case '>': Out += "&gt;"; break;
        case '"': Out += "&quot;"; break;
        case '\'': Out += "&#39;"; break;
        default:
            // Control characters have no place in a page: shown as the replacement mark.
            if ((C < 0x20 && C != '\t' && C != '\n') || C == 0x7f)
                Out += "\uFFFD";
            else
                Out += static_cast<char>(C);
        }
    }
    return Out;
}

// Builds Robots and Newest as indices into Runs. The rest of the class counts on two results: the
// last entry of a robot's Runs is its latest run, and NewestFirst has the same runs in the order
// of the tables.
void HtmlReport::Group()
{
    std::map<RobotKey, Robot> ByRobot;
    for (size_t i = 0; i < Runs.size(); i++) {
        Robot& R = ByRobot[KeyOf(Runs[i].RobotKnown, Runs[i].Robot)];
        R.Known = Runs[i].RobotKnown;
        R.Number = Runs[i].Robot;
        R.Runs.push_back(i);
    }
    // Needs an entry for every known robot: the erase below must find the run, as erasing the end
    // of a vector is undefined.
    std::map<int, size_t> Latest;
    for (size_t i : FleetMetrics::Latest(Runs))
        Latest[Runs[i].Robot] = i;
    for (auto& Entry : ByRobot) {
        Robot& R = Entry.second;
        if (R.Known) {
            // The latest run last, as the card shows it.
            const size_t L = Latest[R.Number];
            // Moves the latest run to the end and leaves the others in their order. Runs.back() is
            // then the run that the card, the order of the robots and the index's count go by.
            R.Runs.erase(std::find(R.Runs.begin(), R.Runs.end(), L));
            R.Runs.push_back(L);
        }
        Robots.push_back(std::move(R));
    }
    auto Attention = [this](const Robot& R) {
        return R.Known && Runs[R.Runs.back()].Verdict != RecordFormat::VerdictPass;
    };
    // Stable, so both halves stay in order of number: with robots 1 and 3 passed, 2 failed and 4
    // aborted the order is 2, 4, 1, 3. Runs of no known robot never count as needing attention and
    // stay last.
    std::stable_sort(Robots.begin(), Robots.end(),
                     [&](const Robot& A, const Robot& B) { return Attention(A) && !Attention(B); });

    Newest.resize(Runs.size());
    for (size_t i = 0; i < Runs.size(); i++)
        Newest[i] = i;
    // Runs with a known start come first, the newest at the top, and those without one after them.
    // Of two runs with the same start, the one later in Runs comes first, so the order is the same
    // each time.
    std::stable_sort(Newest.begin(), Newest.end(), [this](size_t A, size_t B) {
        if (Runs[A].StartKnown != Runs[B].StartKnown)
            return Runs[A].StartKnown;
        return Runs[A].StartUtc != Runs[B].StartUtc ? Runs[A].StartUtc > Runs[B].StartUtc : A > B;
    });
    // Made after the sort, because it holds positions in Robots, which the sort changes.
    std::map<RobotKey, size_t> Place;
    for (size_t r = 0; r < Robots.size(); r++)
        Place[KeyOf(Robots[r].Known, Robots[r].Number)] = r;
    for (size_t i : Newest)
        Robots[Place[KeyOf(Runs[i].RobotKnown, Runs[i].Robot)]].NewestFirst.push_back(i);
}

// Gives each run the path of its page below the report's directory, runs/robot-7/NAME.html, from
// the name of the run's directory. The names hold only characters that can stand in a link as they
// are, so Card and Row write them without encoding.
void HtmlReport::NamePages()
{
    Pages.resize(Runs.size());
    std::set<std::string> Taken;
    for (const Robot& R : Robots) {
        for (size_t i : R.Runs) {
            const std::string Folder = std::string(RunPages) + "/" + RobotSlug(R.Known, R.Number) + "/";
            const std::string Stem = Folder + SafeName(fs::path(Runs[i].Path).parent_path().filename().string());
            std::string Name = Stem + ".html";
            // insert tells whether the name was free. A second run with the same name gets
            // NAME-2.html, a third NAME-3.html; without this one run's page would overwrite
            // another's.
            for (int n = 2; !Taken.insert(Name).second; n++)
                Name = Stem + "-" + std::to_string(n) + ".html";
            Pages[i] = Name;
        }
    }
}

// The capture directories beside the runs' own directories.
void HtmlReport::FindCaptures()
{
    // Two steps up from the record's path: its run directory, then the directory that holds it.
    // The set makes each such directory be searched once, however many runs it holds.
    std::set<std::string> Parents;
    for (const RunSummary& Run : Runs)
        Parents.insert(fs::path(Run.Path).parent_path().parent_path().string());
    for (const std::string& Parent : Parents) {
        std::error_code Ec;
        // The forms with an error code do not throw: a directory that cannot be read adds no
        // captures, and the report is still made.
        for (fs::directory_iterator It(Parent, Ec), End; !Ec && It != End; It.increment(Ec)) {
            const std::string Name = It->path().filename().string();
            Capture C;
            RunDirectoryName::Parts Parts;
            if (!RunDirectoryName::Parse(Name.c_str(), &Parts) || !Parts.Capture ||
                !LocalOf(Parts.Local.tm_year + 1900, Parts.Local.tm_mon + 1, Parts.Local.tm_mday, Parts.Local.tm_hour,
                         Parts.Local.tm_min, Parts.Local.tm_sec, &C.Local) ||
                !It->is_directory(Ec))
                continue;
            C.Directory = It->path().string();
            C.Known = true;
            C.Robot = Parts.Robot;
            Captures.push_back(C);
        }
    }
    std::sort(Captures.begin(), Captures.end(), [](const Capture& A, const Capture& B) { return A.Local < B.Local; });
}

// One robot's entry, used on the index and on top of the robot's own pages. R must have at least
// one run, which Group ensures by making a robot only from its runs.
std::string HtmlReport::Card(const Robot& R, const std::string& Base) const
{
    const RunSummary& Last = Runs[R.Runs.back()];
    const VerdictLook* Look = LookOf(Last.Verdict);
    const std::string Slug = RobotSlug(R.Known, R.Number);
    std::string Html = std::string("<li class=\"card ") + (Look ? Look->Class : "other") + "\" aria-labelledby=\"" +
                       Slug + "-name\"><h3 id=\"" + Slug + "-name\"><a href=\"" + Base + Slug + ".html\">" +
                       RobotName(R.Known, R.Number) + "</a></h3><p>" + Badge(Last.Verdict) + " <a href=\"" + Base +
                       Pages[R.Runs.back()] + "\">latest run</a></p><p>" + StartCell(Last);
    // The age is written as counted when the report was made, which stays true however old the
    // page gets. The script replaces it with the age at the time of reading, from data-age.
    if (Last.StartKnown)
        Html += " <span data-age=\"" + std::to_string(Last.StartUtc) + "\">(" + Age(Now - Last.StartUtc) +
                " before this report)</span>";
    Html += "</p><p>" + std::string(Readings[0].Name) + ": " + Measured(Readings[0], Last) +
            "<br>" + Readings[1].Name + ": " + Measured(Readings[1], Last) + "</p>";
    const std::vector<std::string> Failed = FailedItems(Last);
    if (Failed.empty()) {
        Html += "<p>No failed check.</p>";
    } else {
        Html += "<p>Failed:</p><ul class=\"failed\">";
        for (const std::string& F : Failed)
            Html += "<li>" + F + "</li>";
        Html += "</ul>";
    }
    return Html + "<p class=\"note\">" + Counted(R.Runs.size(), "run") +
           "</p></li>\n";
}

// The cells must keep the order of the headings in RunsTable. The data attributes serve the
// script: the filters compare data-robot and data-verdict, and the first column sorts by
// data-start, where 0 puts a run without a known start before those after 1970.
std::string HtmlReport::Row(size_t Run, const std::string& Base) const
{
    const RunSummary& R = Runs[Run];
    std::string Failed;
    for (const std::string& F : FailedItems(R))
        Failed += (Failed.empty() ? "" : "<br>") + F;
    return "<tr data-robot=\"" + (R.RobotKnown ? std::to_string(R.Robot) : std::string("unknown")) +
           "\" data-verdict=\"" + Escape(R.Verdict) + "\" data-start=\"" +
           (R.StartKnown ? std::to_string(R.StartUtc) : std::string("0")) + "\"><th scope=\"row\"><a href=\"" +
           Base + Pages[Run] + "\">" + StartCell(R) + "</a></th><td class=\"num\">" +
           (R.RobotKnown ? std::to_string(R.Robot) : std::string("?")) + "</td><td>" + Badge(R.Verdict) +
           "</td><td class=\"num\">" + Integer(R.Errors) + "</td><td class=\"num\">" +
           Fixed(R.BatteryElectronics_V, 2) + "</td><td class=\"num\">" + Fixed(R.BatteryPower_V, 2) +
           "</td><td class=\"num\">" + Fixed(R.Roll_rad, 3) + "</td><td class=\"num\">" + Fixed(R.Pitch_rad, 3) +
           "</td><td>" + Failed + "</td></tr>\n";
}

// Shows Rows from First on, at most Count of them. With First 100, Count 100 and 150 rows the
// caption reads "Runs 101 to 150 of 150"; with no rows it reads "Runs 0 to 0 of 0".
std::string HtmlReport::RunsTable(const std::vector<size_t>& Rows, size_t First, size_t Count,
                                  const std::string& Base) const
{
    const size_t Last = std::min(Rows.size(), First + Count);
    std::string Html = std::string(FilterForm) + "<table class=\"runs\"><caption class=\"note\">Runs " +
                       std::to_string(Rows.empty() ? 0 : First + 1) + " to " + std::to_string(Last) + " of " +
                       std::to_string(Rows.size()) +
                       ", newest first</caption><thead><tr><th scope=\"col\">Start</th>"
                       "<th scope=\"col\">Robot</th><th scope=\"col\">Verdict</th><th scope=\"col\">Errors</th>"
                       "<th scope=\"col\">Electronics (V)</th><th scope=\"col\">Power (V)</th>"
                       "<th scope=\"col\">Roll (rad)</th><th scope=\"col\">Pitch (rad)</th>"
                       "<th scope=\"col\">Failed checks</th></tr></thead><tbody>\n";
    for (size_t i = First; i < Last; i++)
        Html += Row(Rows[i], Base);
    return Html + "</tbody></table>\n";
}

// A run without a known start has no place on a time axis and is left out. The rest are sorted
// again here, because ChartSvg needs them by start time and R.Runs does not promise that.
std::string HtmlReport::Charts(const Robot& R) const
{
    std::vector<size_t> Charted;
    for (size_t i : R.Runs) {
        if (Runs[i].StartKnown)
            Charted.push_back(i);
    }
    std::stable_sort(Charted.begin(), Charted.end(),
                     [this](size_t A, size_t B) { return Runs[A].StartUtc < Runs[B].StartUtc; });
    // Drops the oldest runs from the front, so the newest ChartRuns remain.
    if (Charted.size() > ChartRuns)
        Charted.erase(Charted.begin(), Charted.end() - ChartRuns);
    const std::string Name = RobotName(R.Known, R.Number);
    const Chart Batteries{"batteries", "Battery voltages of " + Name, "V", 2, RunHistory::BatteryMin_V,
                          RunHistory::BatteryMax_V, BatterySeries, 2};
    const Chart Tilt{"tilt", "Roll and pitch of " + Name, "rad", 3, -RunHistory::RollPitchLimit_rad,
                     RunHistory::RollPitchLimit_rad, TiltSeries, 2};
    const std::string Shown_ =
        Charted.size() == 1 ? "The one run" : "The newest " + std::to_string(Charted.size()) + " runs";
    std::string Html = "<h2>Trends</h2><p class=\"note\">" + Shown_ +
                       " on a time axis (" + AxisTicks::Zone + "); the dashed red lines are the check-up's limits.</p>\n";
    return Html + ChartSvg(Batteries, Runs, Charted) + ChartSvg(Tilt, Runs, Charted);
}

// Position is the run's place in R.Runs, not in Runs, because the end of its time for pictures is
// looked for among the entries after it. Detail is null when the record could not be read again;
// Reason then says why, and the lines and settings are left out.
std::string HtmlReport::RunPage(const Robot& R, size_t Position, const RunDetail* Detail, const std::string& Reason,
                                const std::string& PageDirectory) const
{
    const size_t Index = R.Runs[Position];
    const RunSummary& Run = Detail ? Detail->Summary : Runs[Index];
    const std::string Slug = RobotSlug(R.Known, R.Number);
    std::string Html = "<p><a href=\"../../" + Slug + ".html\">" + RobotName(R.Known, R.Number) +
                       "</a></p><h1>" + RobotName(R.Known, R.Number) + ", run of " + Shown(Run.Start) + "</h1><p>" +
                       Badge(Run.Verdict) + "</p>\n";
    if (Detail == nullptr)
        Html += "<p class=\"out\">The record could not be read again: " + Escape(Reason) + ".</p>\n";

    Html += "<h2>Run</h2><table><tbody>";
    // Value must be finished HTML. An empty one leaves the row out, so a page lists just the facts
    // its record has.
    auto Fact = [&Html](const char* Name, const std::string& Value) {
        if (!Value.empty())
            Html += std::string("<tr><th scope=\"row\">") + Name + "</th><td>" + Value + "</td></tr>";
    };
    Fact("Start", StartCell(Run));
    if (Detail)
        Fact("End", Shown(Detail->End));
    Fact("Run directory", "<code>" + Escape(Run.RunDirectory) + "</code>");
    Fact("Record", "<code>" + Escape(fs::path(Run.Path).lexically_relative(DataRoot).string()) + "</code>");
    Fact("Software version", Escape(Run.SoftwareVersion));
    Fact("Record format", Run.Format > 0 ? std::to_string(Run.Format) : "");
    Fact("Errors", Integer(Run.Errors));
    Fact("Lines", Integer(Run.Lines));
    Fact("Acknowledged", Integer(Run.Acknowledged));
    if (!Run.StartupStep.empty())
        Fact("Failed start-up step", Escape(Run.StartupStep) + " (code " + std::to_string(Run.StartupCode) + ")");
    Fact("Ended by signal", Escape(Run.Signal));
    Html += "</tbody></table>\n<h2>Readings</h2><table><thead><tr><th scope=\"col\">Reading</th>"
            "<th scope=\"col\">Value</th><th scope=\"col\">Limits</th></tr></thead><tbody>";
    for (const Reading& Rd : Readings)
        Html += std::string("<tr><th scope=\"row\">") + Rd.Name + "</th><td>" + Measured(Rd, Run) +
                "</td><td>" + Fixed(Rd.Min, Rd.Decimals) + " to " + Fixed(Rd.Max, Rd.Decimals) + " " + Rd.Unit +
                "</td></tr>";
    Html += "</tbody></table>\n";

    if (Detail) {
        Html += "<h2>Lines</h2><table class=\"lines\"><thead><tr><th scope=\"col\">#</th>"
                "<th scope=\"col\">Message</th><th scope=\"col\">Status</th><th scope=\"col\">Acknowledged</th>"
                "<th scope=\"col\">Wait (ms)</th></tr></thead><tbody>";
        for (size_t l = 0; l < Detail->Lines.size(); l++) {
            const RunLine& L = Detail->Lines[l];
            Html += "<tr><td class=\"num\">" + std::to_string(l + 1) + "</td><td>" + Escape(L.Message) + "</td><td>" +
                    (L.Error ? "<span class=\"badge fail\">ERROR</span>" : "<span class=\"badge pass\">OK</span>") +
                    "</td><td>" + (L.Acknowledged ? "yes" : "no") + "</td><td class=\"num\">" + Integer(L.Wait_ms) +
                    "</td></tr>\n";
        }
        Html += "</tbody></table>\n";
        if (Detail->LinesNotKept > 0)
            Html += "<p class=\"note\">" + std::to_string(Detail->LinesNotKept) +
                    " later lines were counted but not kept by the record.</p>\n";
        Html += "<h2>Settings</h2><table><thead><tr><th scope=\"col\">Setting</th><th scope=\"col\">Value</th></tr>"
                "</thead><tbody>";
        for (const auto& Setting : Detail->Settings)
            Html += "<tr><th scope=\"row\"><code>" + Escape(Setting.first) + "</code></th><td><code>" +
                    Escape(Setting.second) + "</code></td></tr>";
        Html += "</tbody></table>\n";
    }

    // The captures of this robot from this run's start to its next run's.
    time_t From = 0, To = 0;
    // Taken from the summary and not from Detail, so the pictures are the same whether or not the
    // record could be read again.
    bool HasFrom = StartLocal(Runs[Index], &From), HasTo = false;
    // Passes over entries without a known start or with an earlier one, and stops at the first
    // that starts at or after this run. If none does, the time for pictures has no end.
    for (size_t Next = Position + 1; Next < R.Runs.size() && !HasTo; Next++)
        HasTo = StartLocal(Runs[R.Runs[Next]], &To) && To >= From;
    std::string Pictures;
    for (const Capture& C : Captures) {
        // The start is included and the end is not: with runs at 10:03 and 14:20, a capture at
        // 14:20 belongs to the second alone. Runs without a known start or robot get no pictures,
        // as there is nothing to match them by.
        if (!HasFrom || !R.Known || C.Robot != R.Number || C.Local < From || (HasTo && C.Local >= To))
            continue;
        std::error_code Ec;
        // A browser resolves a link from the page's own directory, so the path is made relative to
        // that one and not to the report's top. Both paths are absolute here, so the result does
        // not hang on the current directory.
        const std::string Relative = fs::relative(fs::absolute(C.Directory, Ec), PageDirectory, Ec).string();
        std::vector<std::string> Files;
        for (fs::directory_iterator It(C.Directory, Ec), End; !Ec && It != End; It.increment(Ec)) {
            const std::string Extension = It->path().extension().string();
            for (const char* Wanted : PictureExtensions) {
                if (Extension == Wanted)
                    Files.push_back(It->path().filename().string());
            }
        }
        std::sort(Files.begin(), Files.end());
        Pictures += "<li><code>" + Escape(fs::path(C.Directory).filename().string()) + "</code>: ";
        for (const std::string& F : Files)
            Pictures += "<a href=\"" + Link(Relative + "/" + F) + "\">" + Escape(F) + "</a> ";
        Pictures += "</li>";
    }
    if (!Pictures.empty())
        Html += "<h2>Pictures</h2><p class=\"note\">Captures of this robot taken after this run and before its "
                "next.</p><ul>" + Pictures + "</ul>\n";
    return Page(RobotName(R.Known, R.Number) + ", run of " + Shown(Run.Start), "../../", Html, false);
}

namespace {

// The same page already there is left alone: a report made again rewrites only what changed.
bool Unchanged(const std::string& Path, const std::string& Html)
{
    const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0)
        return false;
    struct stat S;
    // A different size settles it without reading the file.
    bool Same = fstat(Fd, &S) == 0 && static_cast<size_t>(S.st_size) == Html.size();
    char Buffer[16384];
    for (size_t At = 0; Same && At < Html.size();) {
        const ssize_t Got = read(Fd, Buffer, sizeof Buffer);
        // A read may return less than asked for, so each piece is compared at its own offset. The
        // bound on Got comes before memcmp and keeps it inside Html if the file has grown since
        // fstat. An error or an early end counts as different, and the page is written again.
        Same = Got > 0 && static_cast<size_t>(Got) <= Html.size() - At &&
               memcmp(Buffer, Html.data() + At, static_cast<size_t>(Got)) == 0;
        At += Same ? static_cast<size_t>(Got) : 0;
    }
    close(Fd);
    return Same;
}

} // namespace

// True when the page on disk is right, written now or already there. A failure is added to Notices
// and not printed, since several threads may be in here at once.
bool HtmlReport::WritePage(const std::string& Path, const std::string& Html, std::string* Notices) const
{
    if (Unchanged(Path, Html))
        return true;
    // A page can be made again from the records: written in place, not synced.
    const int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, PageMode);
    int Failure = Fd < 0 ? errno : DurableFile::Write_All(Fd, Html.data(), Html.size());
    // close can report a write error that came late, so its result counts too; an earlier failure
    // is kept, as it is nearer the cause.
    if (Fd >= 0 && close(Fd) != 0 && Failure == 0)
        Failure = errno;
    if (Failure != 0)
        *Notices += "talvorn-history: " + RunHistory::Printable(Path) + ": " + strerror(Failure) + "\n";
    return Failure == 0;
}

// A DetailReader that reads the run's record from its file; it has no use for the context pointer.
// False leaves the cause in Reason. It can run in several threads at once and keeps its state in
// local variables.
bool HtmlReport::ReadFromRecord(const RunSummary& Run, RunDetail* Detail, std::string* Reason, void*)
{
    const int Fd = open(Run.Path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat S;
    if (Fd < 0 || fstat(Fd, &S) != 0) {
        *Reason = strerror(errno);
        if (Fd >= 0)
            close(Fd);
        return false;
    }
    // Looked at before it is read: a record is never larger.
    if (S.st_size > RecordFormat::MaxFileBytes) {
        close(Fd);
        *Reason = "larger than a record";
        return false;
    }
    std::string Text(static_cast<size_t>(S.st_size), '\0');
    size_t Got = 0;
    // A read at the end of the file returns 0 and leaves errno alone, so errno still 0 after the
    // loop means that the file ended early and not that reading failed.
    errno = 0;
    while (Got < Text.size()) {
        const ssize_t N = read(Fd, &Text[Got], Text.size() - Got);
        if (N < 0 && errno == EINTR)
            continue;
        if (N <= 0)
            break;
        Got += static_cast<size_t>(N);
    }
    // Kept before close, which may change errno.
    const int ReadError = errno;
    close(Fd);
    if (Got != Text.size()) {
        *Reason = ReadError != 0 ? strerror(ReadError) : "shorter than when looked at";
        return false;
    }
    if (!RunHistory::ReadDetail(Text, Detail, Reason))
        return false;
    // ReadDetail gets only the text and cannot know the path, which RunPage shows as the record's
    // place.
    Detail->Summary.Path = Run.Path;
    return true;
}

// A robot's run pages and its own pages; what went wrong is added to Notices.
bool HtmlReport::WriteRobot(const Robot& R, const std::string& Root, DetailReader Read, void* Context,
                            std::string* Notices) const
{
    bool Written = true;
    const std::string Slug = RobotSlug(R.Known, R.Number);
    const std::string PageDirectory = Root + RunPages + "/" + Slug;
    // The result is not looked at: the directory is often there already, and if it could not be
    // made, writing the first page in it fails and is reported.
    mkdir(PageDirectory.c_str(), DirectoryMode);
    std::error_code Ec;
    const std::string AbsolutePages = fs::absolute(PageDirectory, Ec).string();
    for (size_t k = 0; k < R.Runs.size(); k++) {
        const size_t i = R.Runs[k];
        RunDetail Detail;
        std::string Reason;
        const bool Detailed = Read(Runs[i], &Detail, &Reason, Context);
        Written = Written && Detailed;
        if (!Detailed)
            *Notices += "talvorn-history: " + RunHistory::Printable(Runs[i].Path) + ": " +
                        RunHistory::Printable(Reason) + ", its page shows the summary only\n";
        // WritePage stands before Written in the condition, so that one failure does not stop the
        // pages after it from being written. A record that could not be read passes null, so a
        // partly filled Detail is not shown.
        Written = WritePage(Root + Pages[i], RunPage(R, k, Detailed ? &Detail : nullptr, Reason, AbsolutePages),
                            Notices) && Written;
    }

    const std::vector<size_t>& Rows = R.NewestFirst;
    // Rounds up, and gives at least one page even without rows: if a page held 100 runs, 201 runs
    // would give (201 + 99) / 100 = 3 pages.
    const size_t PageCount = std::max<size_t>(1, (Rows.size() + RunsPerPage - 1) / RunsPerPage);
    const std::string Head =
        "<h1>" + RobotName(R.Known, R.Number) + "</h1><ul class=\"cards\">" + Card(R, "") + "</ul>\n";
    for (size_t p = 1; p <= PageCount; p++) {
        const std::string Body = Head + (p == 1 ? Charts(R) : "") + "<h2>Runs</h2>" + PageList(Slug, p, PageCount) +
                                 RunsTable(Rows, (p - 1) * RunsPerPage, RunsPerPage, "");
        const std::string Name = Slug + (p == 1 ? "" : "-" + std::to_string(p)) + ".html";
        Written = WritePage(Root + Name, Page(RobotName(R.Known, R.Number), "", Body), Notices) && Written;
    }
    return Written;
}

// What the writing threads share. Root is held by reference, so the string in Write must outlive
// the threads. Read is called from several threads with the same Context, so both must bear that.
struct HtmlReport::Writers
{
    Writers(const std::string& Root, DetailReader Read, void* Context, size_t Robots)
        : Root(Root), Read(Read), Context(Context), Notices(Robots), Written(Robots, 0)
    {
    }
    const std::string& Root;
    DetailReader Read;
    void* Context;
    std::atomic<size_t> Next{0};
    std::vector<std::string> Notices; // per robot
    // One char for each robot, not vector<bool>: its packed bits would make threads that store
    // results for neighbouring robots write to the same byte. It starts at 0, so a robot that was
    // not written does not count as written.
    std::vector<char> Written;
};

void HtmlReport::WriteRobots(Writers* W) const
{
    // Next++ is atomic and gives each index to one thread, so each slot of Written and Notices has
    // a single writer and needs no lock. With 3 robots and 2 threads the indices 0, 1 and 2 are
    // worked on, and 3 and 4 end the two loops.
    for (size_t r; (r = W->Next++) < Robots.size();)
        W->Written[r] = WriteRobot(Robots[r], W->Root, W->Read, W->Context, &W->Notices[r]);
}

// The entry point in the form pthread_create wants. Job is the pair on Write's stack, shared by
// all threads, which is why Write joins them before it goes on.
void* HtmlReport::WriterMain(void* Job)
{
    const auto* J = static_cast<std::pair<const HtmlReport*, Writers*>*>(Job);
    J->first->WriteRobots(J->second);
    return nullptr;
}

// Makes the whole report in Directory, which may exist already. False when a record could not be
// read again or a page could not be written, even though the rest of the report has been made; the
// messages go to Errors.
bool HtmlReport::Write(const std::string& Directory, DetailReader Read, void* Context, FILE* Errors)
{
    const std::string Root = Directory + "/";
    const int Made = mkdir(Directory.c_str(), DirectoryMode);
    if (Made != 0 && errno != EEXIST) {
        fprintf(Errors, "talvorn-history: %s: %s\n", RunHistory::Printable(Directory).c_str(), strerror(errno));
        return false;
    }
    mkdir((Root + RunPages).c_str(), DirectoryMode);

    // Robots are written side by side; what went wrong is told in the robots' order.
    Writers Work(Root, Read, Context, Robots.size());
    // hardware_concurrency may return 0 when it does not know, hence the 1. There are never more
    // threads than robots, as the extra ones would find nothing to do.
    const size_t ThreadCount = std::min<size_t>({MaxThreads, std::max(1u, std::thread::hardware_concurrency()),
                                                 std::max<size_t>(1, Robots.size())});
    // A thread that cannot be started leaves its share to the others.
    std::vector<pthread_t> Threads(ThreadCount);
    std::vector<char> Started(ThreadCount, 0);
    std::pair<const HtmlReport*, Writers*> Job(this, &Work);
    // Starts at 1 because the calling thread is number 0 and does its share below. The work is
    // thus done even if no other thread can be started.
    for (size_t t = 1; t < ThreadCount; t++)
        Started[t] = pthread_create(&Threads[t], nullptr, WriterMain, &Job) == 0;
    WriteRobots(&Work);
    for (size_t t = 1; t < ThreadCount; t++) {
        // Only a thread that was started has a valid handle to join. The joins must come before
        // Notices and Written are read, as they make the threads' results visible here.
        if (Started[t])
            pthread_join(Threads[t], nullptr);
    }
    std::vector<std::string>& Notices = Work.Notices;
    std::vector<char>& RobotWritten = Work.Written;
    bool Written = true;
    std::string Cards;
    for (size_t r = 0; r < Robots.size(); r++) {
        fputs(Notices[r].c_str(), Errors);
        Written = Written && RobotWritten[r];
        Cards += Card(Robots[r], "");
    }

    std::string Notice;
    const size_t PageCount = std::max<size_t>(1, (Newest.size() + RunsPerPage - 1) / RunsPerPage);
    for (size_t p = 1; p <= PageCount; p++) {
        const std::string Body = "<h1>All runs</h1>" + PageList("runs", p, PageCount) +
                                 RunsTable(Newest, (p - 1) * RunsPerPage, RunsPerPage, "");
        const std::string Name = "runs" + (p == 1 ? std::string() : "-" + std::to_string(p)) + ".html";
        // Written is tested after the call for the same reason as in WriteRobot: the later pages
        // are made even when an earlier one failed.
        Written = WritePage(Root + Name, Page("All runs", "", Body), &Notice) && Written;
    }
    fputs(Notice.c_str(), Errors);

    // Must use the same test as Group does for its order, or the count in the heading would not
    // match the cards shown first.
    size_t Attention = 0;
    for (const Robot& R : Robots)
        Attention += R.Known && Runs[R.Runs.back()].Verdict != RecordFormat::VerdictPass;
    const std::string Body =
        "<h1>Talvorn fleet check-ups</h1><p class=\"note\">" + Counted(Robots.size(), "robot") + ", " +
        Counted(Runs.size(), "run") + "; " +
        (Attention == 0 ? std::string("every latest run passed")
                        : Counted(Attention, "robot") + " whose latest run did not pass shown first") +
        ". Report made " + ZonedTime(Now) + ".</p>\n<h2>Robots</h2><ul class=\"cards\">" + Cards +
        "</ul>\n<h2>Newest runs</h2><p><a href=\"runs.html\">All " + Counted(Runs.size(), "run") + "</a></p>\n" +
        RunsTable(Newest, 0, IndexRuns, "");
    const std::string Index = Page("Talvorn fleet check-ups", "", Body);
    // The index last and whole: a reader never finds one that points at pages not yet written.
    const int Failure = DurableFile::Write((Root + IndexPage).c_str(), Index.data(), Index.size(), PageMode);
    if (Failure != 0) {
        fprintf(
            Errors, "talvorn-history: %s%s: %s\n", RunHistory::Printable(Root).c_str(), IndexPage, strerror(Failure));
        return false;
    }
    // The index is there by now even when some page failed; the result still says that the report
    // is not complete.
    return Written;
}
