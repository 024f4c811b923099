#include "HtmlReport.h"

#include "RunFailures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <QByteArray>
#include <QCryptographicHash>

#include "AxisTicks.h"
#include "DurableFile.h"
#include "FleetModel.h"
#include "ReadingChecks.h"
#include "RunReadings.h"
#include "TextEscape.h"
#include "ReportDirectory.h"
#include "SvgChart.h"
#include "WorkerPool.h"
#include "RunDirectoryName.h"
#include "RunRecordFormat.h"

namespace fs = std::filesystem;

namespace {

const char IndexPage[] = "index.html";
const char StyleSheet[] = "report.css"; // one for every page: a thousand pages need not carry it each
const char RunPages[] = "runs";
const char* const PictureExtensions[] = {".png", ".bmp"};
const int SecondsPerDay = 86400;
const size_t MaxThumbnails = 12; // of one capture; the rest are a link to its folder

// Colours: white text on every badge and dark ink on white reach WCAG AA (4.5:1);
// the chart lines reach 3:1 against white.
const char Style[] =
    "body{font:15px/1.45 system-ui,sans-serif;color:#1f2328;background:#fff;margin:0 auto;max-width:1200px;"
    "padding:0 16px 32px}"
    "a{color:#0b57d0}h1{font-size:1.6em;margin:.6em 0 .2em}h2{font-size:1.25em;margin:1.2em 0 .4em}"
    ".note{color:#57606a}"
    ".cards{display:grid;grid-template-columns:repeat(auto-fill,minmax(min(250px,100%),1fr));gap:10px;padding:0;"
    "margin:0}"
    ".card{border:1px solid #d0d7de;border-left:8px solid #57606a;border-radius:6px;padding:8px 12px;"
    "list-style:none}"
    ".card h3{margin:0 0 4px;font-size:1.1em}.card p{margin:2px 0}.card ul{margin:2px 0;padding-left:18px}"
    ".card.pass{border-left-color:#1a7f37}.card.fail{border-left-color:#b42318}"
    ".card.aborted{border-left-color:#8a4b00}"
    ".badge{display:inline-block;padding:0 8px;border-radius:10px;color:#fff;background:#4b5563;"
    "font-weight:600;white-space:nowrap}"
    ".badge.pass{background:#1a7f37}.badge.fail{background:#b42318}.badge.aborted{background:#8a4b00}"
    ".out{color:#b42318;font-weight:600}"
    ".scroll{overflow-x:auto;max-width:100%}"
    ".tiles{display:grid;grid-template-columns:repeat(auto-fill,minmax(124px,1fr));gap:4px;padding:0;margin:0}"
    ".tile{list-style:none;border:1px solid #d0d7de;border-left:4px solid #1a7f37;border-radius:4px;"
    "padding:1px 4px;font-size:13px;line-height:1.3}"
    ".tile a{font-weight:600}.tile svg,td svg{display:block}"
    ".thumbs{display:flex;flex-wrap:wrap;gap:6px;padding:0;margin:4px 0}.thumbs li{list-style:none}"
    ".thumbs img{width:160px;height:120px;object-fit:contain;border:1px solid #d0d7de;background:#f6f8fa}"
    ".thumbs figure{margin:0}.thumbs figcaption{font-size:12px;max-width:160px;overflow-wrap:anywhere}"
    ".banner{border:1px solid #b42318;border-left:8px solid #b42318;border-radius:6px;padding:6px 12px}"
    "table{border-collapse:collapse;margin:6px 0;font-variant-numeric:tabular-nums}"
    "th,td{border-bottom:1px solid #d0d7de;padding:3px 8px;text-align:left;vertical-align:top}"
    "thead th{background:#f6f8fa;position:sticky;top:0}"
    "thead th button{font:inherit;font-weight:600;border:0;background:none;padding:0;cursor:pointer;"
    "color:#0b57d0}"
    "td.num{text-align:right}tbody th{font-weight:normal;white-space:nowrap}"
    "form{margin:6px 0}form label{margin-right:12px}"
    "nav.pages a,nav.pages strong{margin-right:6px}"
    "svg.chart{width:100%;min-width:760px;height:auto;display:block;margin:4px 0 12px}"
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

// The length of the UTF-8 direction control (U+202A to U+202E, U+2066 to U+2069) at Text, or 0.
size_t DirectionControl(const unsigned char* Text, size_t Size)
{
    if (Size < 3 || Text[0] != 0xe2)
        return 0;
    const bool Embedding = Text[1] == 0x80 && Text[2] >= 0xaa && Text[2] <= 0xae;
    const bool Isolate = Text[1] == 0x81 && Text[2] >= 0xa6 && Text[2] <= 0xa9;
    return Embedding || Isolate ? 3 : 0;
}

double Luminance(unsigned Rgb)
{
    double Sum = 0;
    const double Weights[] = {0.2126, 0.7152, 0.0722};
    for (int c = 0; c < 3; c++) {
        const double V = ((Rgb >> (16 - 8 * c)) & 0xff) / 255.0;
        Sum += Weights[c] * (V <= 0.03928 ? V / 12.92 : std::pow((V + 0.055) / 1.055, 2.4));
    }
    return Sum;
}

// A state's colour from the model, darkened as little as it takes for white text on it
// to reach WCAG AA (4.5:1).
std::string ReadableColour(unsigned Rgb)
{
    const double Wanted = 4.6;
    while (1.05 / (Luminance(Rgb) + 0.05) < Wanted) {
        unsigned Darker = 0;
        for (int Shift : {16, 8, 0})
            Darker |= static_cast<unsigned>(((Rgb >> Shift) & 0xff) * 0.92) << Shift;
        Rgb = Darker;
    }
    char Text[8];
    snprintf(Text, sizeof Text, "#%06x", Rgb & 0xffffff);
    return Text;
}

// The page's style: the fixed part and each state's colour.
const std::string& PageStyle()
{
    static const std::string Text = [] {
        std::string Css = std::string(Style) + SvgChart::SparkStyle;
        for (const StateLook& L : FleetModel::Looks) {
            const std::string Colour = ReadableColour(L.Colour);
            Css += std::string(".badge.s-") + L.Key + "{background:" + Colour + "}.card.s-" + L.Key +
                   ",.tile.s-" + L.Key + "{border-left-color:" + Colour + "}tr.s-" + L.Key +
                   " th{border-left:6px solid " + Colour + "}";
        }
        return Css;
    }();
    return Text;
}

std::string Hash(const char* Text)
{
    const QByteArray Digest =
        QCryptographicHash::hash(QByteArray(Text), QCryptographicHash::Sha256);
    return "'sha256-" + Digest.toBase64().toStdString() + "'";
}

// Nothing but this page's own style and script, if it has one, and the pictures it shows.
const std::string& Policy(bool Scripted)
{
    // The report's one style sheet and the pictures of the captures beside the report,
    // from a file or the same server.
    static const std::string Text[2] = {
        "default-src 'none'; img-src 'self' file: data:; style-src 'self' file:; script-src 'none'; "
        "base-uri 'none'; form-action 'none'",
        "default-src 'none'; img-src 'self' file: data:; style-src 'self' file:; script-src " + Hash(Script) +
            "; base-uri 'none'; form-action 'none'"};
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

const VerdictLook* LookOf(const std::string& Verdict)
{
    for (const VerdictLook& Look : Verdicts) {
        if (Verdict == Look.Verdict)
            return &Look;
    }
    return nullptr;
}

std::string Badge(const std::string& Verdict)
{
    const VerdictLook* Look = LookOf(Verdict);
    if (Look == nullptr)
        return "<span class=\"badge\"><span aria-hidden=\"true\">?</span> Verdict \u201c" +
               HtmlReport::Escape(Verdict) + "\u201d</span>";
    return std::string("<span class=\"badge ") + Look->Class + "\"><span aria-hidden=\"true\">" + Look->Mark +
           "</span> " + Look->Words + "</span>";
}

std::string Integer(long long Value)
{
    return Value < 0 ? "" : std::to_string(Value);
}

std::string ZonedTime(time_t Time)
{
    return AxisTicks::MinuteText(Time) + " " + AxisTicks::Zone;
}

std::string Shown(const std::string& Start)
{
    std::string When = Start;
    if (When.size() > 10 && When[10] == 'T')
        When[10] = ' ';
    if (When.size() > 19 && (When[19] == '+' || When[19] == '-'))
        When.insert(19, " ");
    return HtmlReport::Escape(When);
}

std::string StartCell(const RunSummary& Run)
{
    if (Run.Start.empty())
        return "start unknown";
    return "<time datetime=\"" + HtmlReport::Escape(Run.Start) + "\">" + Shown(Run.Start) + "</time>";
}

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

std::string Counted(size_t Count, const char* Thing)
{
    return std::to_string(Count) + " " + Thing + (Count == 1 ? "" : "s");
}

std::string RobotName(bool Known, int Number)
{
    return Known ? "Robot " + std::to_string(Number) : "Robot unknown";
}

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
        Safe += Plain ? C : '_';
    }
    if (Safe.empty() || Safe[0] == '.')
        Safe.insert(0, "_");
    return Safe;
}

// A relative link: every byte but the unreserved ones and '/' percent-encoded.
std::string Link(const std::string& Path)
{
    static const char Hex[] = "0123456789ABCDEF";
    std::string Url;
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

bool StartLocal(const RunSummary& Run, time_t* Local)
{
    int Y, Mo, D, H, Mi, S;
    return Run.StartKnown &&
           sscanf(Run.Start.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &Y, &Mo, &D, &H, &Mi, &S) == 6 &&
           LocalOf(Y, Mo, D, H, Mi, S, Local);
}

// A value with a word when it lies outside the check-up's limits (both inclusive), with
// the digits it takes to tell which side of a limit it lies on.
std::string Measured(size_t Which, const RunSummary& Run)
{
    const RunReadings::Kind& R = RunReadings::Table[Which];
    const double Value = RunReadings::Value(Run, Which);
    if (RunReadings::Implausible(Run, Which))
        return "<span class=\"out\">unknown (not plausible)</span>";
    if (!std::isfinite(Value))
        return "<span class=\"note\">none</span>";
    const std::string Text = RunReadings::Text(Value, Which);
    if (Value < R.Low)
        return "<span class=\"out\">" + Text + " (below " + RunReadings::Fixed(R.Low, R.Digits) + ")</span>";
    if (Value > R.High)
        return "<span class=\"out\">" + Text + " (above " + RunReadings::Fixed(R.High, R.Digits) + ")</span>";
    return Text;
}

// A table's value: enough digits to tell it from a limit, empty when not measured.
std::string Value(const RunSummary& Run, size_t Which)
{
    const double V = RunReadings::Value(Run, Which);
    return std::isfinite(V) ? RunReadings::Number(V, Which) : "";
}

std::string Limits(size_t Which)
{
    const RunReadings::Kind& R = RunReadings::Table[Which];
    return RunReadings::Fixed(R.Low, R.Digits) + " to " + RunReadings::Fixed(R.High, R.Digits) + " " + R.Unit;
}

// What went wrong in a run, as HTML: the start-up step, the signal, the failed checks.
std::vector<std::string> FailedItems(const RunSummary& Run)
{
    std::vector<std::string> Items;
    if (!Run.StartupStep.empty())
        Items.push_back("Start-up: " + HtmlReport::Escape(Run.StartupStep));
    if (!Run.Signal.empty())
        Items.push_back("Ended by " + HtmlReport::Escape(Run.Signal));
    for (const RunFailures::Item& I : RunFailures::Items(Run)) {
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
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
           Policy(Scripted) +
           "\">"
           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
           "<meta name=\"referrer\" content=\"no-referrer\"><link rel=\"icon\" href=\"data:,\"><title>" +
           Title + "</title><link rel=\"stylesheet\" href=\"" + Base + StyleSheet + "\"></head>\n<body><nav><a href=\"" + Base + IndexPage +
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

const char FilterForm[] =
    "<form id=\"filter\" hidden><label>Robot <select name=\"robot\"><option value=\"\">all</option></select></label>"
    "<label>Verdict <select name=\"verdict\"><option value=\"\">all</option></select></label></form>\n";

} // namespace

HtmlReport::HtmlReport(const FleetModel& Fleet, const std::vector<std::string>& Roots)
    : Fleet(Fleet), Runs(Fleet.Runs()), Roots(Roots), Now(Fleet.Now())
{
    Group();
    NamePages();
    FindCaptures();
}

std::string HtmlReport::Escape(const std::string& Text)
{
    std::string Out;
    Out.reserve(Text.size());
    const unsigned char* Bytes = reinterpret_cast<const unsigned char*>(Text.data());
    for (size_t i = 0; i < Text.size(); i++) {
        const unsigned char C = Bytes[i];
        switch (C) {
        case '&': Out += "&amp;"; break;
        case '<': Out += "&lt;"; break;
        case '>': Out += "&gt;"; break;
        case '"': Out += "&quot;"; break;
        case '\'': Out += "&#39;"; break;
        default:
            // Control characters have no place in a page: shown as the replacement mark.
            if ((C < 0x20 && C != '\t' && C != '\n') || C == 0x7f) {
                Out += "\uFFFD";
            } else if (const size_t Length = DirectionControl(Bytes + i, Text.size() - i)) {
                // Shown as the terminal shows it, never turning the text around it.
                Out += TextEscape::Printable(Text.substr(i, Length));
                i += Length - 1;
            } else {
                Out += static_cast<char>(C);
            }
        }
    }
    return Out;
}

void HtmlReport::Group()
{
    const auto NewerFirst = [this](size_t A, size_t B) { return FleetModel::Later(Runs[A], Runs[B]); };
    for (size_t r : Fleet.ByAttention()) {
        const RobotStatus& S = Fleet.Robots()[r];
        Robot R;
        R.Status = &S;
        R.Known = S.Known;
        R.Number = S.Robot;
        R.Latest = S.Latest != nullptr ? static_cast<size_t>(S.Latest - Runs.data()) : NoRun;
        R.Runs = S.Window;
        R.NewestFirst = S.Window;
        std::stable_sort(R.NewestFirst.begin(), R.NewestFirst.end(), NewerFirst);
        Robots.push_back(std::move(R));
    }
    Newest = Fleet.Window();
    std::stable_sort(Newest.begin(), Newest.end(), NewerFirst);
}

void HtmlReport::NamePages()
{
    Pages.resize(Runs.size());
    std::set<std::string> Taken;
    for (const Robot& R : Robots) {
        std::vector<size_t> Paged = R.Runs;
        if (R.Latest != NoRun && std::find(Paged.begin(), Paged.end(), R.Latest) == Paged.end())
            Paged.push_back(R.Latest);
        for (size_t i : Paged) {
            // A passed run's row says all there is; the others have a page of their own.
            if (!HasPage(Runs[i]))
                continue;
            const std::string Folder = std::string(RunPages) + "/" + RobotSlug(R.Known, R.Number) + "/";
            const std::string Stem = Folder + SafeName(fs::path(Runs[i].Path).parent_path().filename().string());
            std::string Name = Stem + ".html";
            for (int n = 2; !Taken.insert(Name).second; n++)
                Name = Stem + "-" + std::to_string(n) + ".html";
            Pages[i] = Name;
        }
    }
}

// The capture directories beside the runs' own directories.
void HtmlReport::FindCaptures()
{
    std::set<std::string> Parents;
    for (const RunSummary& Run : Runs)
        Parents.insert(fs::path(Run.Path).parent_path().parent_path().string());
    for (const std::string& Parent : Parents) {
        std::error_code Ec;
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
            C.Run = Parts.Run;
            Captures.push_back(C);
        }
    }
    std::sort(Captures.begin(), Captures.end(), [](const Capture& A, const Capture& B) {
        return A.Local != B.Local ? A.Local < B.Local : A.Run < B.Run;
    });
}

namespace {

std::string StateBadge(RobotState State)
{
    const StateLook& L = FleetModel::Look(State);
    std::string Word = L.Word;
    Word[0] = static_cast<char>(toupper(static_cast<unsigned char>(Word[0])));
    return std::string("<span class=\"badge s-") + L.Key + "\"><span aria-hidden=\"true\">" + L.Mark + "</span> " +
           Word + "</span>";
}

std::string Joined(const std::vector<std::string>& Items, const char* Between)
{
    std::string Text;
    for (const std::string& I : Items)
        Text += (Text.empty() ? "" : Between) + I;
    return Text;
}

std::string Scrolled(const std::string& Table)
{
    return "<div class=\"scroll\">" + Table + "</div>\n";
}

} // namespace

bool HtmlReport::HasPage(const RunSummary& Run)
{
    return Run.Verdict != RecordFormat::VerdictPass;
}

// The runs the charts of a robot show: of known start, oldest first, the newest ChartRuns.
std::vector<size_t> HtmlReport::Charted(const Robot& R) const
{
    std::vector<size_t> Shown;
    for (size_t i : R.Runs) {
        if (Runs[i].StartKnown)
            Shown.push_back(i);
    }
    std::stable_sort(Shown.begin(), Shown.end(),
                     [this](size_t A, size_t B) { return Runs[A].StartUtc < Runs[B].StartUtc; });
    if (Shown.size() > ChartRuns)
        Shown.erase(Shown.begin(), Shown.end() - ChartRuns);
    return Shown;
}

std::string HtmlReport::RunLink(size_t Run, const std::string& Base, const std::string& Text) const
{
    return Pages[Run].empty() ? Text : "<a href=\"" + Base + Pages[Run] + "\">" + Text + "</a>";
}

// A reading of the robot as every view gives it: the latest run's, or that it did not
// measure it, with the last value measured and when.
std::string LatestReading(const RobotStatus& S, size_t Which)
{
    const ReadingStatus& V = S.Values[Which];
    if (V.InLatest)
        return Measured(Which, *S.Latest);
    const std::string Why = V.Implausible ? "unknown in the latest run (not plausible)" : "not measured in the latest run";
    if (V.From == nullptr)
        return "<span class=\"note\">" + Why + ", nor in any before</span>";
    return "<span class=\"note\">" + Why + "; last " + RunReadings::Text(V.Value, Which) + " on " +
           (V.From->StartKnown ? ZonedTime(V.From->StartUtc) : std::string("a run of unknown start")) + "</span>";
}

std::string HtmlReport::Card(const Robot& R, const std::string& Base) const
{
    const RobotStatus& S = *R.Status;
    const std::string Slug = RobotSlug(R.Known, R.Number);
    std::string Html = std::string("<li class=\"card s-") + FleetModel::Look(S.State).Key + "\" aria-labelledby=\"" +
                       Slug + "-name\"><h3 id=\"" + Slug + "-name\"><a href=\"" + Base + Slug + ".html\">" +
                       RobotName(R.Known, R.Number) + "</a></h3><p>" + StateBadge(S.State) + "</p><p>" +
                       Escape(Fleet.StateText(S)) + "</p>";
    if (R.Latest == NoRun)
        return Html + "<p>No run recorded.</p></li>\n";
    const RunSummary& Last = Runs[R.Latest];
    Html += "<p>" + RunLink(R.Latest, Base, "Latest run") + ": " + StartCell(Last);
    if (Last.StartKnown)
        Html += " <span data-age=\"" + std::to_string(Last.StartUtc) + "\">(" + Age(Now - Last.StartUtc) +
                " before this report)</span>";
    Html += "</p><p>" + std::string(RunReadings::Table[RunReadings::Electronics].Title) + ": " +
            LatestReading(S, RunReadings::Electronics) + "<br>" + RunReadings::Table[RunReadings::Power].Title + ": " +
            LatestReading(S, RunReadings::Power) + "</p>";
    const std::vector<std::string> Failed = FailedItems(Last);
    if (Failed.empty()) {
        Html += "<p>No failed check.</p>";
    } else {
        Html += "<p>Failed:</p><ul class=\"failed\">";
        for (const std::string& F : Failed)
            Html += "<li>" + F + "</li>";
        Html += "</ul>";
    }
    return Html + "<p class=\"note\">" + Counted(R.Runs.size(), "run") + " shown of " + std::to_string(S.Runs) +
           "</p></li>\n";
}

// Since when a robot is as it is: for a verdict that did not pass, the first of its
// latest runs of that verdict; otherwise (silent, watch) its latest run.
std::string HtmlReport::Since(const Robot& R) const
{
    if (R.Latest == NoRun)
        return "never";
    const RunSummary& Last = Runs[R.Latest];
    size_t Streak = 1;
    const RunSummary* First = &Last;
    const RobotState State = R.Status->State;
    const bool ByVerdict = State == RobotState::Failed || State == RobotState::Aborted ||
                         State == RobotState::UnknownVerdict;
    if (ByVerdict && !R.Runs.empty() && R.Runs.back() == R.Latest) {
        size_t k = R.Runs.size() - 1;
        while (k > 0 && Runs[R.Runs[k - 1]].Verdict == Last.Verdict)
            k--;
        First = &Runs[R.Runs[k]];
        Streak = R.Runs.size() - k;
    }
    return (First->StartKnown ? ZonedTime(First->StartUtc) : std::string("start unknown")) +
           (Streak > 1 ? ", " + Counted(Streak, "run") : std::string());
}

std::string HtmlReport::AttentionRow(const Robot& R) const
{
    const RobotStatus& S = *R.Status;
    const std::string Slug = RobotSlug(R.Known, R.Number);
    // The state's own words, and what failed where they do not tell it.
    std::string What = Fleet.StateText(S);
    if (R.Latest != NoRun && S.State != RobotState::Failed) {
        const std::string Failures = RunFailures::Text(Runs[R.Latest]);
        if (!Failures.empty())
            What += RunFailures::Separator + Failures;
    }
    return std::string("<tr class=\"s-") + FleetModel::Look(S.State).Key + "\"><th scope=\"row\"><a href=\"" + Slug +
           ".html\">" + RobotName(R.Known, R.Number) + "</a></th><td>" + StateBadge(S.State) + "</td><td>" +
           Escape(What) + "</td><td>" + Since(R) + "</td><td>" +
           SvgChart::Spark(RunReadings::Power, Runs, Charted(R)) + "</td><td>" +
           (R.Latest == NoRun ? std::string("none") : RunLink(R.Latest, "", StartCell(Runs[R.Latest]))) +
           "</td></tr>\n";
}

std::string HtmlReport::Tile(const Robot& R) const
{
    const std::string Slug = RobotSlug(R.Known, R.Number);
    std::string Html = std::string("<li class=\"tile s-") + FleetModel::Look(R.Status->State).Key + "\"><a href=\"" +
                       Slug + ".html\">" + (R.Known ? std::to_string(R.Number) : std::string("?")) + "</a> ";
    if (R.Latest != NoRun && Runs[R.Latest].StartKnown)
        Html += "<span class=\"note\" data-age=\"" + std::to_string(Runs[R.Latest].StartUtc) + "\">(" +
                Age(Now - Runs[R.Latest].StartUtc) + ")</span>";
    return Html + SvgChart::Spark(RunReadings::Power, Runs, Charted(R)) + "</li>\n";
}

std::string HtmlReport::Row(size_t Run, const std::string& Base) const
{
    const RunSummary& R = Runs[Run];
    return "<tr data-robot=\"" + (R.RobotKnown ? std::to_string(R.Robot) : std::string("unknown")) +
           "\" data-verdict=\"" + Escape(R.Verdict) + "\" data-start=\"" +
           (R.StartKnown ? std::to_string(R.StartUtc) : std::string("0")) + "\"><th scope=\"row\">" +
           RunLink(Run, Base, StartCell(R)) + "</th><td class=\"num\">" +
           (R.RobotKnown ? std::to_string(R.Robot) : std::string("?")) + "</td><td>" + Badge(R.Verdict) +
           "</td><td class=\"num\">" + Integer(R.Errors) + "</td><td class=\"num\">" +
           Value(R, RunReadings::Electronics) + "</td><td class=\"num\">" + Value(R, RunReadings::Power) +
           "</td><td class=\"num\">" + Value(R, RunReadings::Roll) + "</td><td class=\"num\">" +
           Value(R, RunReadings::Pitch) +
           "</td><td>" + Joined(FailedItems(R), "<br>") + "</td></tr>\n";
}

std::string HtmlReport::RunsTable(const std::vector<size_t>& Rows, size_t First, size_t Count,
                                  const std::string& Base) const
{
    const size_t Last = std::min(Rows.size(), First + Count);
    std::string Html = "<table class=\"runs\"><caption class=\"note\">Runs " +
                       std::to_string(Rows.empty() ? 0 : First + 1) + " to " + std::to_string(Last) + " of " +
                       std::to_string(Rows.size()) +
                       ", newest first</caption><thead><tr><th scope=\"col\">Start</th>"
                       "<th scope=\"col\">Robot</th><th scope=\"col\">Verdict</th><th scope=\"col\">Errors</th>"
                       "<th scope=\"col\">Electronics (V)</th><th scope=\"col\">Power (V)</th>"
                       "<th scope=\"col\">Roll (rad)</th><th scope=\"col\">Pitch (rad)</th>"
                       "<th scope=\"col\">Failed checks</th></tr></thead><tbody>\n";
    for (size_t i = First; i < Last; i++)
        Html += Row(Rows[i], Base);
    return std::string(FilterForm) + Scrolled(Html + "</tbody></table>");
}

std::string HtmlReport::Charts(const Robot& R) const
{
    const std::vector<size_t> Shown = Charted(R);
    const std::string Name = RobotName(R.Known, R.Number);
    const SvgChart::Line Batteries[] = {{"electronics", "#1f77b4", RunReadings::Electronics},
                                        {"power", "#b35900", RunReadings::Power}};
    const SvgChart::Line Tilt[] = {{"roll", "#2a7d2a", RunReadings::Roll}, {"pitch", "#8a4fc0", RunReadings::Pitch}};
    const std::string Told = Shown.size() == 1 ? "The one run" : "The newest " + std::to_string(Shown.size()) + " runs";
    return "<h2>Trends</h2><p class=\"note\">" + Told + " on a time axis (" + AxisTicks::Zone +
           "); the dashed red lines are the check-up's limits, a red ring a run that failed the check of its "
           "line.</p>\n" +
           Scrolled(SvgChart::Trend("batteries", "Battery voltages of " + Name, Batteries, 2, Runs, Shown)) +
           Scrolled(SvgChart::Trend("tilt", "Roll and pitch of " + Name, Tilt, 2, Runs, Shown));
}

// A capture's pictures as thumbnails, each a link to the picture itself.
std::string HtmlReport::Thumbnails(const Capture& C, const std::string& PageDirectory) const
{
    std::error_code Ec;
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
    const std::string Name = Escape(fs::path(C.Directory).filename().string());
    std::string Html = "<h3><a href=\"" + Link(Relative) + "/\"><code>" + Name + "</code></a>, " +
                       Counted(Files.size(), "picture") + "</h3><ul class=\"thumbs\">";
    for (size_t f = 0; f < Files.size() && f < MaxThumbnails; f++) {
        const std::string Url = Link(Relative + "/" + Files[f]);
        Html += "<li><figure><a href=\"" + Url + "\"><img src=\"" + Url + "\" alt=\"" + Escape(Files[f]) +
                "\" loading=\"lazy\"></a><figcaption>" + Escape(Files[f]) + "</figcaption></figure></li>";
    }
    Html += "</ul>";
    if (Files.size() > MaxThumbnails)
        Html += "<p><a href=\"" + Link(Relative) + "/\">All " + Counted(Files.size(), "picture") + " of " + Name +
                "</a></p>";
    return Html + "\n";
}

// The captures of a robot from its run at Position to its next run, or all of them.
std::vector<const HtmlReport::Capture*> HtmlReport::CapturesAfter(const Robot& R, size_t Position) const
{
    std::vector<const Capture*> Found;
    if (!R.Known)
        return Found;
    time_t From = 0, To = 0;
    const bool All = Position == AllCaptures;
    const bool HasFrom = !All && StartLocal(Runs[R.Runs[Position]], &From);
    bool HasTo = false;
    for (size_t Next = Position + 1; !All && Next < R.Runs.size() && !HasTo; Next++)
        HasTo = StartLocal(Runs[R.Runs[Next]], &To) && To >= From;
    if (!All && !HasFrom)
        return Found;
    for (const Capture& C : Captures) {
        if (C.Robot == R.Number && (All || (C.Local >= From && (!HasTo || C.Local < To))))
            Found.push_back(&C);
    }
    return Found;
}

std::string HtmlReport::RunPage(const Robot& R, size_t Position, const RunDetail* Detail, const std::string& Reason,
                                const std::string& PageDirectory) const
{
    const size_t Index = Position < R.Runs.size() ? R.Runs[Position] : R.Latest;
    const RunSummary& Run = Detail ? Detail->Summary : Runs[Index];
    const std::string Slug = RobotSlug(R.Known, R.Number);
    std::string Html = "<p><a href=\"../../" + Slug + ".html\">" + RobotName(R.Known, R.Number) + "</a></p><h1>" +
                       RobotName(R.Known, R.Number) + ", run of " + Shown(Run.Start) + "</h1><p>" +
                       Badge(Run.Verdict) + "</p>\n";
    if (Detail == nullptr)
        Html += "<p class=\"out\">The record could not be read again: " + Escape(Reason) + ".</p>\n";

    Html += "<h2>Run</h2><table><tbody>";
    auto Fact = [&Html](const char* Name, const std::string& Value) {
        if (!Value.empty())
            Html += std::string("<tr><th scope=\"row\">") + Name + "</th><td>" + Value + "</td></tr>";
    };
    Fact("Start", StartCell(Run));
    if (Detail)
        Fact("End", Shown(Detail->End));
    Fact("Run directory", "<code>" + Escape(Run.RunDirectory) + "</code>");
    Fact("Record", "<code>" + Escape(RecordName(Run.Path)) + "</code>");
    Fact("Software version", Escape(Run.SoftwareVersion));
    Fact("Record format", Run.Format > 0 ? std::to_string(Run.Format) : "");
    Fact("Errors", Integer(Run.Errors));
    Fact("Lines", Integer(Run.Lines));
    Fact("Acknowledged", Integer(Run.Acknowledged));
    if (!Run.StartupStep.empty())
        Fact("Failed start-up step", Escape(Run.StartupStep) + " (code " + std::to_string(Run.StartupCode) + ")");
    Fact("Ended by signal", Escape(Run.Signal));
    Html += "</tbody></table>\n<h2>Readings</h2>";
    std::string Table = "<table><thead><tr><th scope=\"col\">Reading</th><th scope=\"col\">Value</th>"
                        "<th scope=\"col\">Limits</th></tr></thead><tbody>";
    for (size_t r = 0; r < RunReadings::Count; r++)
        Table += std::string("<tr><th scope=\"row\">") + RunReadings::Table[r].Title + "</th><td>" + Measured(r, Run) +
                 "</td><td>" + Limits(r) + "</td></tr>";
    Html += Scrolled(Table + "</tbody></table>");

    if (Detail) {
        Table = "<table class=\"lines\"><thead><tr><th scope=\"col\">#</th><th scope=\"col\">Message</th>"
                "<th scope=\"col\">Status</th><th scope=\"col\">Acknowledged</th><th scope=\"col\">Wait (ms)</th>"
                "</tr></thead><tbody>";
        for (size_t l = 0; l < Detail->Lines.size(); l++) {
            const RunLine& L = Detail->Lines[l];
            Table += "<tr><td class=\"num\">" + std::to_string(l + 1) + "</td><td>" + Escape(L.Message) +
                     "</td><td>" +
                     (L.Error ? "<span class=\"badge fail\">ERROR</span>" : "<span class=\"badge pass\">OK</span>") +
                     "</td><td>" + (L.Acknowledged ? "yes" : "no") + "</td><td class=\"num\">" +
                     Integer(L.Wait_ms) + "</td></tr>\n";
        }
        Html += "<h2>Lines</h2>" + Scrolled(Table + "</tbody></table>");
        if (Detail->LinesNotKept > 0)
            Html += "<p class=\"note\">" + std::to_string(Detail->LinesNotKept) +
                    " later lines were counted but not kept by the record.</p>\n";
        Table = "<table><thead><tr><th scope=\"col\">Setting</th><th scope=\"col\">Value</th></tr></thead><tbody>";
        for (const auto& Setting : Detail->Settings)
            Table += "<tr><th scope=\"row\"><code>" + Escape(Setting.first) + "</code></th><td><code>" +
                     Escape(Setting.second) + "</code></td></tr>";
        Html += "<h2>Settings</h2>" + Scrolled(Table + "</tbody></table>");
    }

    std::string Pictures;
    for (const Capture* C : Position < R.Runs.size() ? CapturesAfter(R, Position) : std::vector<const Capture*>())
        Pictures += Thumbnails(*C, PageDirectory);
    if (!Pictures.empty())
        Html += "<h2>Pictures</h2><p class=\"note\">Captures of this robot taken after this run and before its "
                "next.</p>\n" + Pictures;
    return Page(RobotName(R.Known, R.Number) + ", run of " + Shown(Run.Start), "../../", Html, false);
}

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
    errno = 0;
    while (Got < Text.size()) {
        const ssize_t N = read(Fd, &Text[Got], Text.size() - Got);
        if (N < 0 && errno == EINTR)
            continue;
        if (N <= 0)
            break;
        Got += static_cast<size_t>(N);
    }
    const int ReadError = errno;
    close(Fd);
    if (Got != Text.size()) {
        *Reason = ReadError != 0 ? strerror(ReadError) : "shorter than when looked at";
        return false;
    }
    if (!RunRecordReader::ReadDetail(Text, Detail, Reason))
        return false;
    Detail->Summary.Path = Run.Path;
    return true;
}

// A robot's run pages and its own pages; what could not be read again is added to Notices.
bool HtmlReport::WriteRobot(const Robot& R, ReportDirectory* Out, DetailReader Read, void* Context,
                            std::string* Notices) const
{
    bool Complete = true;
    const std::string Slug = RobotSlug(R.Known, R.Number);
    std::error_code Ec;
    const std::string AbsolutePages = fs::absolute(Out->Path() + "/" + RunPages + "/" + Slug, Ec).string();
    const bool LatestOutside = R.Latest != NoRun && std::find(R.Runs.begin(), R.Runs.end(), R.Latest) == R.Runs.end();
    for (size_t k = 0; k < R.Runs.size() + LatestOutside && !Out->Failed(); k++) {
        const size_t i = k < R.Runs.size() ? R.Runs[k] : R.Latest;
        if (Pages[i].empty())
            continue;
        RunDetail Detail;
        std::string Reason;
        const bool Detailed = Read(Runs[i], &Detail, &Reason, Context);
        Complete = Complete && Detailed;
        if (!Detailed)
            *Notices += "talvorn-history: " + TextEscape::Printable(Runs[i].Path) + ": " +
                        TextEscape::Printable(Reason) + ", its page shows the summary only\n";
        Out->Write(Pages[i], RunPage(R, k, Detailed ? &Detail : nullptr, Reason, AbsolutePages));
    }

    const std::vector<size_t>& Rows = R.NewestFirst;
    const size_t PageCount = std::max<size_t>(1, (Rows.size() + RunsPerPage - 1) / RunsPerPage);
    const std::string Head =
        "<h1>" + RobotName(R.Known, R.Number) + "</h1><ul class=\"cards\">" + Card(R, "") + "</ul>\n";
    std::string Pictures;
    const std::vector<const Capture*> Taken = CapturesAfter(R, AllCaptures);
    for (auto C = Taken.rbegin(); C != Taken.rend(); ++C)
        Pictures += Thumbnails(**C, fs::absolute(Out->Path(), Ec).string());
    if (!Pictures.empty())
        Pictures = "<h2>Pictures</h2><p class=\"note\">Captures of this robot, newest first.</p>\n" + Pictures;
    for (size_t p = 1; p <= PageCount && !Out->Failed(); p++) {
        const std::string Body = Head + (p == 1 ? Charts(R) + Pictures : "") + "<h2>Runs</h2>" +
                                 PageList(Slug, p, PageCount) + RunsTable(Rows, (p - 1) * RunsPerPage, RunsPerPage, "");
        const std::string Name = Slug + (p == 1 ? "" : "-" + std::to_string(p)) + ".html";
        Out->Write(Name, Page(RobotName(R.Known, R.Number), "", Body));
    }
    return Complete;
}

// A record's path within the data root it was found under.
std::string HtmlReport::RecordName(const std::string& Path) const
{
    for (const std::string& Root : Roots) {
        const std::string Relative = fs::path(Path).lexically_relative(Root).string();
        if (!Relative.empty() && Relative.compare(0, 2, "..") != 0)
            return Roots.size() == 1 ? Relative : fs::path(Root).filename().string() + "/" + Relative;
    }
    return Path;
}

std::string HtmlReport::UnreadPage() const
{
    std::string Rows;
    for (const UnreadRecord& U : Fleet.Unread())
        Rows += "<tr><th scope=\"row\"><code>" + Escape(TextEscape::Printable(U.Path)) + "</code></th><td>" +
                Escape(TextEscape::Printable(U.Reason)) + "</td></tr>\n";
    return Page("Records not read", "",
                "<h1>Records not read</h1><p class=\"note\">" + Counted(Fleet.Unread().size(), "record") +
                    " or folder could not be read: the robots' states leave them out.</p>" +
                    Scrolled("<table class=\"unread\"><thead><tr><th scope=\"col\">Path</th><th scope=\"col\">"
                             "Reason</th></tr></thead><tbody>\n" + Rows + "</tbody></table>"));
}

std::string HtmlReport::IndexBody(size_t NotPassed) const
{
    std::string Attention, Tiles;
    size_t Waiting = 0, Well = 0;
    for (const Robot& R : Robots) {
        if (FleetModel::Look(R.Status->State).Attention) {
            Attention += AttentionRow(R);
            Waiting++;
        } else {
            Tiles += Tile(R);
            Well++;
        }
    }
    std::string States;
    for (const StateLook& L : FleetModel::Looks) {
        const size_t In = Fleet.CountIn(L.State);
        if (In > 0)
            States += (States.empty() ? "" : ", ") + std::to_string(In) + " " + L.Word;
    }
    std::string Html = "<h1>Talvorn fleet check-ups</h1><p class=\"note\">" + Counted(Robots.size(), "robot") + " (" +
                       States + "), " + Counted(Fleet.Window().size(), "run") + " shown of " +
                       std::to_string(Runs.size()) + " read. Report made " + ZonedTime(Now) + ".</p>\n";
    const size_t Unread = Fleet.UnreadCount();
    if (Unread > 0)
        Html += "<p class=\"banner\" role=\"alert\"><strong>" + Counted(Unread, "record") +
                " could not be read</strong>: the robots' states leave them out. <a href=\"unread.html\">Which, and "
                "why</a>.</p>\n";
    if (Waiting > 0)
        Html += "<h2 id=\"attention\">Needs attention</h2>" +
                Scrolled("<table class=\"attention\"><thead><tr><th scope=\"col\">Robot</th><th scope=\"col\">State"
                         "</th><th scope=\"col\">What</th><th scope=\"col\">Since</th><th scope=\"col\">Power battery"
                         "</th><th scope=\"col\">Latest run</th></tr></thead><tbody>\n" +
                         Attention + "</tbody></table>");
    if (Well > 0)
        Html += "<h2 id=\"healthy\">Healthy</h2><p class=\"note\">" + Counted(Well, "robot") +
                " whose latest run passed, with the age of that run and its power battery over the newest " +
                std::to_string(SvgChart::SparkRuns) + " runs.</p><ul class=\"tiles\">\n" + Tiles + "</ul>\n";
    return Html + "<h2>Newest runs</h2><p><a href=\"runs.html\">" + Counted(NotPassed, "run") +
           " that did not pass</a>, each with a page of its own; a robot's page lists all its runs.</p>\n" +
           RunsTable(Newest, 0, IndexRuns, "");
}

bool HtmlReport::Write(const std::string& Directory, DetailReader Read, void* Context, FILE* Errors)
{
    ReportDirectory Out;
    if (!Out.Open(Directory, Errors))
        return false;
    Out.Write(StyleSheet, PageStyle());

    // Robots are written side by side; what could not be read is told in the robots' order.
    std::vector<std::string> Notices(Robots.size());
    std::vector<char> Detailed(Robots.size(), 1);
    WorkerPool::Run(Robots.size(), 1, WorkerPool::Threads(Robots.size()), [&](unsigned, size_t r) {
        if (!Out.Failed())
            Detailed[r] = WriteRobot(Robots[r], &Out, Read, Context, &Notices[r]);
    });
    bool Complete = true;
    for (size_t r = 0; r < Robots.size(); r++) {
        fputs(Notices[r].c_str(), Errors);
        Complete = Complete && Detailed[r];
    }

    std::vector<size_t> NotPassed;
    for (size_t i : Newest) {
        if (!Pages[i].empty())
            NotPassed.push_back(i);
    }
    const size_t PageCount = std::max<size_t>(1, (NotPassed.size() + RunsPerPage - 1) / RunsPerPage);
    for (size_t p = 1; p <= PageCount && !Out.Failed(); p++) {
        const std::string Body = "<h1>Runs that did not pass</h1>" + PageList("runs", p, PageCount) +
                                 RunsTable(NotPassed, (p - 1) * RunsPerPage, RunsPerPage, "");
        const std::string Name = "runs" + (p == 1 ? std::string() : "-" + std::to_string(p)) + ".html";
        Out.Write(Name, Page("Runs that did not pass", "", Body));
    }
    if (!Fleet.Unread().empty() && !Out.Failed())
        Out.Write("unread.html", UnreadPage());
    // The index last: a reader never finds one that points at pages not yet written.
    if (!Out.Failed())
        Out.Write(IndexPage, Page("Talvorn fleet check-ups", "", IndexBody(NotPassed.size())));
    return Out.Finish(Errors) && Complete;
}
