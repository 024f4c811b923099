// The plot of the history: batteries, roll and pitch over real time, one colour per robot.
#include "RunHistory.h"
#include "RunPlot.h"
#include "AxisTicks.h"
#include "DurableFile.h"
#include "FleetModel.h"
#include "ReadingChecks.h"
#include "RunRecordFormat.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include <strings.h>

#include <QBuffer>
#include <QPainterPath>

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QString>

namespace {

// Geometry, in pixels, from the top.
const int MarginLeft = 110;
const int MarginRight = 30;
const int TitleTop = 8;
const int TitleHeight = 24;
const int LegendTop = 40;
const int LegendHeight = 18;
const int PanelsTop = 96;
const int PanelHeight = 150;
const int PanelGap = 36;
const int StripGap = 14;
const int StripHeight = 22;
const int TickLabelGap = 6;
const int TickLabelHeight = 16;
const int AxisTitleGap = 4;
const int PointRadius = 3;
const int DensePointRadius = 1;
const int TickLength = 4;
const int PassMark = 8; // of the strip's height
const int LegendSwatch = 5;
const int LegendSpacing = 18;
const int TitlePixels = 16;
const int TextPixels = 12;

// Layout adds this share at both ends after widening a short span: 60 s gives 1.8, cut to 1 s a
// side.
const double TimePadding = 0.03;  // of the span, left and right
const long MinTimeSpan_s = 60; // runs closer than that (a rehearsal): a minute around them
const int MaxTimeTicks = 8;
const size_t MaxTitleRobots = 8;
// Layout compares the number of runs of known time with the plot width divided by this. A width of
// 900 would turn dense from 301 runs on.
const int DenseColumnsPerRun = 3; // fewer pixels per run: no rings, no lines, small points

const QRgb Background = 0xffffffff;
const QRgb Ink = 0xff303030;
const QRgb Grid = 0xffe6e6e6;
const QRgb BandColour = 0xffc9d6e8;  // the fleet's 5th to 95th percentile
const QRgb MedianColour = 0xff3b4a5e;
const QRgb PassShare = 0xffd8dee4;   // of the strip's bins

// Past this many robots the fleet is a band, and only the robots that leave it are drawn.
const size_t BandAfterRobots = 8;
const int BandColumn = 8;          // pixels of time, at the least, between two points of the band
const size_t MinBandRuns = 20;     // of a bin of the band, for percentiles worth drawing
const int MinOutsideRuns = 3;      // of a robot, outside the band, to be drawn
const size_t MaxNamedOutliers = 6; // per panel; the rest counted in its title
const int StripBin = 4;            // pixels of time a dense strip's shares are taken over
const int DenseFailedRadius = 2;
const int LimitLabelWidth = 160; // at the right of a panel

// A robot's colour from its number, the same in every plot: robots whose numbers differ
// by less than the palette's length differ in colour; none is the limits' red.
const QRgb Palette[] = {0xff1f77b4, 0xffff7f0e, 0xff2ca02c, 0xff9467bd, 0xff8c564b, 0xffe377c2,
                        0xff7f7f7f, 0xffbcbd22, 0xff17becf, 0xff393b79, 0xff637939, 0xff7b4173};

typedef RunReadings::Kind PanelKind;
const PanelKind* const Panels = RunReadings::Table;
static_assert(RunReadings::Count == PlotLayout::PanelCount, "a panel per reading");

bool FailedOn(const RunSummary& Run, const PanelKind& Kind)
{
    return ReadingChecks::FailedOn(Run, static_cast<size_t>(&Kind - Panels));
}

QString Utf8(const std::string& Text)
{
    return QString::fromUtf8(Text.data(), static_cast<int>(Text.size()));
}

// A robot's name with its state when that is not "passed", in the model's word.
std::string NameAndState(const RobotSummary& Robot, const FleetModel* Fleet)
{
    std::string Name = Robot.RobotKnown ? "robot " + std::to_string(Robot.Robot) : "robot ?";
    const RobotStatus* S = Fleet != nullptr ? Fleet->Find(Robot.RobotKnown, Robot.Robot) : nullptr;
    if (S != nullptr && S->State != RobotState::Passed)
        Name += std::string(" (") + FleetModel::Look(S->State).Word + ")";
    return Name;
}

std::string RobotName(const RobotSummary& Robot)
{
    return Robot.RobotKnown ? "robot " + std::to_string(Robot.Robot) : "robot ?";
}

// "robots 3, 7", or "100 robots, 1 to 100" when there are many.
std::string RobotsText(const std::vector<std::pair<RobotSummary, QRgb>>& Robots)
{
    if (Robots.size() == 1)
        return RobotName(Robots.front().first);
    std::string Text;
    if (Robots.size() <= MaxTitleRobots) {
        Text = "robots ";
        for (size_t i = 0; i < Robots.size(); i++) {
            Text += i > 0 ? ", " : "";
            Text += Robots[i].first.RobotKnown ? std::to_string(Robots[i].first.Robot) : "?";
        }
        return Text;
    }
    Text = std::to_string(Robots.size()) + " robots";
    if (Robots.front().first.RobotKnown) {
        // The unknown robot sorts last and has no number, so the range then ends at the entry
        // before it. This relies on at most one unknown entry. Size minus 2 is valid here because
        // more than MaxTitleRobots entries are present.
        const RobotSummary& Last = (Robots.back().first.RobotKnown ? Robots.back() : Robots[Robots.size() - 2]).first;
        Text += ", " + std::to_string(Robots.front().first.Robot) + " to " + std::to_string(Last.Robot);
    }
    return Text;
}

void DrawPanel(QPainter* Painter, const PlotPanel& Panel, const PanelKind& Kind)
{
    const QRect& A = Panel.Area;
    // The decimals come from the step, not from each value, so all labels of one axis have the
    // same number of places.
    const int Places = AxisTicks::Decimals(Panel.Step);
    std::vector<double> Ticks;
    AxisTicks::Values({Panel.Min, Panel.Max, Panel.Step}, &Ticks);
    for (const double V : Ticks) {
        const int Y = Panel.Y(V);
        Painter->setPen(QPen(QColor(Grid), 1));
        Painter->drawLine(A.left() + 1, Y, A.right() - 1, Y);
        Painter->setPen(QPen(QColor(Ink), 1));
        Painter->drawLine(A.left() - TickLength, Y, A.left(), Y);
        // The box runs from the image's left edge to 4 pixels short of the tick and is centred on
        // Y, so labels of different lengths line up at the right.
        Painter->drawText(QRect(0, Y - TickLabelHeight / 2, A.left() - TickLength - 4, TickLabelHeight),
                          Qt::AlignRight | Qt::AlignVCenter, Utf8(AxisTicks::Number(V, Places)));
    }
    Painter->setPen(QPen(QColor(Ink), 1));
    Painter->drawText(A.left(), A.top() - 6, QString::fromUtf8(Kind.Title) + " (" + Kind.Unit + ")");
    // The axis title, turned along the axis.
    Painter->save();
    // After the move and the turn the origin lies at the middle of the panel's height, near the
    // image's left edge, and text runs upwards. The rectangle is centred on that origin, with the
    // panel's height as its width. Without the restore below, all later drawing would be turned
    // too.
    Painter->translate(14, A.center().y());
    Painter->rotate(-90);
    Painter->drawText(QRect(-A.height() / 2, -8, A.height(), 16), Qt::AlignCenter,
                      QString::fromUtf8(Kind.Unit[0] == 'V' ? "volts" : "radians"));
    Painter->restore();
}

void DrawLimits(QPainter* Painter, const PlotPanel& Panel, const PanelKind& Kind)
{
    const QRect& A = Panel.Area;
    const int Places = std::max(AxisTicks::Decimals(Panel.Step), Kind.High < 1 ? 3 : 0);
    Painter->setPen(QPen(QColor(RunHistory::LimitColour), 1, Qt::DashLine));
    // Labels inside the panel, between the two lines.
    const struct
    {
        double Value;
        const char* Name;
        int Top; // of the label, from the line
    } Limits[] = {{Kind.High, "max ", 2}, {Kind.Low, "min ", -TickLabelHeight - 1}};
    for (const auto& L : Limits) {
        const int Y = Panel.Y(L.Value);
        Painter->drawLine(A.left() + 1, Y, A.right() - 1, Y);
        Painter->drawText(QRect(A.right() - LimitLabelWidth, Y + L.Top, LimitLabelWidth - 6, TickLabelHeight),
                          Qt::AlignRight | Qt::AlignVCenter,
                          Utf8(L.Name + AxisTicks::Number(L.Value, Places) + " " + Kind.Unit));
    }
}

// One line per robot from run to run.
void DrawLines(QPainter* Painter, const std::vector<RunSummary>& Runs, const PlotLayout& L, const PlotPanel& Panel,
               const PanelKind& Kind, const std::vector<char>* Drawn)
{
    std::vector<std::pair<bool, QPoint>> Previous(L.Robots.size(), {false, QPoint()});
    for (const RunSummary& Run : Runs) {
        const double V = Run.*Kind.Field;
        const size_t Index = L.IndexOf(Run);
        if (!Run.StartKnown || !std::isfinite(V) || (Drawn != nullptr && !(*Drawn)[Index]))
            continue;
        const QPoint P(L.Time.X(Run.StartUtc), Panel.Y(V));
        if (Previous[Index].first) {
            Painter->setPen(QPen(QColor(L.Robots[Index].second), 1));
            Painter->drawLine(Previous[Index].second, P);
        }
        Previous[Index] = {true, P};
    }
}

// The runs' points; Drawn, when given, says which robots (by index) are drawn.
void DrawPoints(QPainter* Painter, const std::vector<RunSummary>& Runs, const PlotLayout& L, const PlotPanel& Panel,
                const PanelKind& Kind, const std::vector<char>* Drawn)
{
    const int Radius = L.Dense ? DensePointRadius : PointRadius;
    for (const RunSummary& Run : Runs) {
        const double V = Run.*Kind.Field;
        const size_t Index = L.IndexOf(Run);
        if (!Run.StartKnown || !std::isfinite(V) || (Drawn != nullptr && !(*Drawn)[Index]))
            continue;
        const QPoint P(L.Time.X(Run.StartUtc), Panel.Y(V));
        const QColor Colour(L.Robots[Index].second);
        Painter->setPen(QPen(Colour, 1));
        Painter->setBrush(Colour);
        Painter->drawEllipse(P, Radius, Radius);
    }
    Painter->setBrush(Qt::NoBrush);
}

// A run that failed the check of this panel's reading, marked here and on no other panel.
void DrawFailed(QPainter* Painter, const std::vector<RunSummary>& Runs, const PlotLayout& L, const PlotPanel& Panel,
                const PanelKind& Kind)
{
    for (const RunSummary& Run : Runs) {
        const double V = Run.*Kind.Field;
        if (!Run.StartKnown || !std::isfinite(V) || !FailedOn(Run, Kind))
            continue;
        const QPoint P(L.Time.X(Run.StartUtc), Panel.Y(V));
        if (L.Dense) {
            Painter->setPen(QPen(QColor(RunHistory::LimitColour), 1));
            Painter->setBrush(QColor(RunHistory::LimitColour));
            Painter->drawEllipse(P, DenseFailedRadius, DenseFailedRadius);
            Painter->setBrush(Qt::NoBrush);
        } else {
            Painter->setPen(QPen(QColor(RunHistory::LimitColour), 2));
            Painter->drawEllipse(P, RunHistory::MarkRadius, RunHistory::MarkRadius);
        }
    }
}

// The fleet over time: the runs in order of time cut into bins of as many runs each
// (at most one per BandColumn pixels, at least MinBandRuns runs), and per bin, at the
// median of its times, the median and the 5th and 95th percentiles of the reading.
struct Band
{
    std::vector<int> X;
    std::vector<double> Low, Median, High;
    std::vector<size_t> BinOf; // per run of Runs with the reading, in their order of time; the others SIZE_MAX
};

double Percentile(std::vector<double>* Values, double Share)
{
    const size_t At = static_cast<size_t>(std::lround(Share * static_cast<double>(Values->size() - 1)));
    std::nth_element(Values->begin(), Values->begin() + static_cast<long>(At), Values->end());
    return (*Values)[At];
}

Band FleetBand(const std::vector<RunSummary>& Runs, const PlotLayout& L, const PanelKind& Kind)
{
    std::vector<size_t> Order;
    for (size_t i = 0; i < Runs.size(); i++) {
        if (Runs[i].StartKnown && std::isfinite(Runs[i].*Kind.Field))
            Order.push_back(i);
    }
    std::stable_sort(Order.begin(), Order.end(),
                     [&](size_t A, size_t B) { return Runs[A].StartUtc < Runs[B].StartUtc; });
    Band B;
    B.BinOf.assign(Runs.size(), SIZE_MAX);
    const size_t MostBins = static_cast<size_t>(std::max(1, L.Time.Width / BandColumn));
    const size_t PerBin = std::max<size_t>(MinBandRuns, (Order.size() + MostBins - 1) / MostBins);
    std::vector<double> Values;
    for (size_t First = 0; First + MinBandRuns <= Order.size(); First += PerBin) {
        // The last bin takes what a full one would leave over.
        const size_t End = Order.size() - First < 2 * PerBin ? Order.size() : First + PerBin;
        Values.clear();
        for (size_t k = First; k < End; k++) {
            Values.push_back(Runs[Order[k]].*Kind.Field);
            B.BinOf[Order[k]] = B.X.size();
        }
        B.X.push_back(L.Time.X(Runs[Order[First + (End - First) / 2]].StartUtc));
        B.Low.push_back(Percentile(&Values, 0.05));
        B.Median.push_back(Percentile(&Values, 0.5));
        B.High.push_back(Percentile(&Values, 0.95));
        if (End == Order.size())
            break;
    }
    // From the first run to the last, at the values of the bins at either end.
    if (!B.X.empty()) {
        B.X.front() = L.Time.X(Runs[Order.front()].StartUtc);
        B.X.back() = L.Time.X(Runs[Order.back()].StartUtc);
    }
    return B;
}

void DrawBand(QPainter* Painter, const PlotPanel& Panel, const Band& B)
{
    if (B.X.empty())
        return;
    Painter->setRenderHint(QPainter::Antialiasing, true);
    QPainterPath Area, Median;
    for (size_t k = 0; k < B.X.size(); k++) {
        const QPointF Top(B.X[k], Panel.Y(B.High[k])), Middle(B.X[k], Panel.Y(B.Median[k]));
        if (k == 0) {
            Area.moveTo(Top);
            Median.moveTo(Middle);
        } else {
            Area.lineTo(Top);
            Median.lineTo(Middle);
        }
    }
    for (size_t k = B.X.size(); k-- > 0;)
        Area.lineTo(QPointF(B.X[k], Panel.Y(B.Low[k])));
    Area.closeSubpath();
    Painter->setPen(QPen(QColor(BandColour), 1));
    Painter->setBrush(QColor(BandColour));
    Painter->drawPath(Area);
    Painter->setBrush(Qt::NoBrush);
    Painter->setPen(QPen(QColor(MedianColour), 1.5));
    Painter->drawPath(Median);
    Painter->setRenderHint(QPainter::Antialiasing, false);
}

// The robots that leave the band: at least MinOutsideRuns of their runs, and half of
// them, outside their bin's percentiles or failing the panel's check; most often first,
// by index.
std::vector<size_t> Outliers(const std::vector<RunSummary>& Runs, const PlotLayout& L, const PanelKind& Kind,
                             const Band& B)
{
    std::vector<int> Outside(L.Robots.size(), 0), Shown(L.Robots.size(), 0);
    for (size_t i = 0; i < Runs.size(); i++) {
        const size_t Bin = B.BinOf[i];
        if (Bin == SIZE_MAX)
            continue;
        const double V = Runs[i].*Kind.Field;
        const size_t Index = L.IndexOf(Runs[i]);
        Shown[Index]++;
        Outside[Index] += V < B.Low[Bin] || V > B.High[Bin] || FailedOn(Runs[i], Kind);
    }
    std::vector<size_t> Found;
    for (size_t r = 0; r < L.Robots.size(); r++) {
        if (Outside[r] >= MinOutsideRuns && 2 * Outside[r] >= Shown[r])
            Found.push_back(r);
    }
    std::stable_sort(Found.begin(), Found.end(), [&](size_t A, size_t C) { return Outside[A] > Outside[C]; });
    return Found;
}

// Each robot drawn named above its first point, inside the panel and clear of the
// limits' labels at its right.
void NameRobots(QPainter* Painter, const std::vector<RunSummary>& Runs, const PlotLayout& L, const PlotPanel& Panel,
                const PanelKind& Kind, const std::vector<char>& Drawn, const FleetModel* Fleet)
{
    std::vector<QPoint> First(L.Robots.size());
    std::vector<char> Seen(L.Robots.size(), 0);
    for (const RunSummary& Run : Runs) {
        const double V = Run.*Kind.Field;
        const size_t Index = L.IndexOf(Run);
        if (!Run.StartKnown || !std::isfinite(V) || !Drawn[Index])
            continue;
        const QPoint P(L.Time.X(Run.StartUtc), Panel.Y(V));
        if (!Seen[Index] || P.x() < First[Index].x())
            First[Index] = P;
        Seen[Index] = 1;
    }
    const QFontMetrics Metrics(Painter->font());
    const QRect& A = Panel.Area;
    std::vector<QRect> Placed;
    for (size_t r = 0; r < L.Robots.size(); r++) {
        if (!Seen[r])
            continue;
        const QString Name = Utf8(NameAndState(L.Robots[r].first, Fleet));
        const int Width = Metrics.horizontalAdvance(Name) + 1;
        int X = std::clamp(First[r].x() - Width / 2, A.left() + 2, A.right() - LimitLabelWidth - Width);
        int Y = First[r].y() - PointRadius - 2 - TickLabelHeight;
        if (Y < A.top() + 2)
            Y = First[r].y() + PointRadius + 2;
        Y = std::min(Y, A.bottom() - TickLabelHeight - 1);
        // Beside the names already placed, never over one.
        QRect Box(X, Y, Width, TickLabelHeight);
        for (size_t Tries = 0; Tries < Placed.size() + 1; Tries++) {
            const auto Over = std::find_if(Placed.begin(), Placed.end(), [&](const QRect& P) { return P.intersects(Box); });
            if (Over == Placed.end())
                break;
            Box.moveLeft(Over->right() + 6);
        }
        Placed.push_back(Box);
        Painter->setPen(QPen(QColor(L.Robots[r].second), 1));
        Painter->drawText(Box, Qt::AlignLeft | Qt::AlignVCenter, Name);
    }
}

// The first and the latest start of the runs of known time; false when there is none.
bool TimeSpan(const std::vector<RunSummary>& Runs, time_t* First, time_t* Latest)
{
    bool Any = false;
    for (const RunSummary& Run : Runs) {
        if (!Run.StartKnown)
            continue;
        *First = Any ? std::min(*First, Run.StartUtc) : Run.StartUtc;
        *Latest = Any ? std::max(*Latest, Run.StartUtc) : Run.StartUtc;
        Any = true;
    }
    return Any;
}

struct StripColumn
{
    int Runs = 0;
    int Failed = 0;
    int Aborted = 0;
    size_t Robot = 0;
    bool OneRobot = true;
};

// Every run of known time, with or without readings, counted per column of Width pixels.
std::vector<StripColumn> StripColumns(const std::vector<RunSummary>& Runs, const PlotLayout& L, int Width)
{
    std::vector<StripColumn> Columns(static_cast<size_t>(L.Time.Width / Width + 1));
    for (const RunSummary& Run : Runs) {
        if (!Run.StartKnown)
            continue;
        StripColumn& C = Columns[static_cast<size_t>((L.Time.X(Run.StartUtc) - L.Time.Left) / Width)];
        const size_t Robot = L.IndexOf(Run);
        C.OneRobot = C.OneRobot && (C.Runs == 0 || C.Robot == Robot);
        C.Robot = Robot;
        C.Runs++;
        C.Failed += Run.Verdict == RecordFormat::VerdictFail;
        C.Aborted += Run.Verdict == RecordFormat::VerdictAborted;
    }
    return Columns;
}

// Few runs: a short mark per column whose runs all passed (in the robot's colour when
// they are of one robot), a full one in the colour of a run that did not.
void DrawSparseStrip(QPainter* Painter, const std::vector<RunSummary>& Runs, const PlotLayout& L)
{
    const QRect& S = L.Strip;
    const std::vector<StripColumn> Columns = StripColumns(Runs, L, 1);
    for (size_t i = 0; i < Columns.size(); i++) {
        const StripColumn& C = Columns[i];
        if (C.Runs == 0)
            continue;
        const int X = L.Time.Left + static_cast<int>(i);
        if (C.Failed + C.Aborted == 0) {
            Painter->setPen(QPen(QColor(C.OneRobot ? L.Robots[C.Robot].second : Ink), 1));
            Painter->drawLine(X, S.center().y() - PassMark / 2, X, S.center().y() + PassMark / 2);
            continue;
        }
        Painter->setPen(QPen(QColor(C.Failed > 0 ? RunHistory::LimitColour : RunHistory::AbortedColour), 1));
        Painter->drawLine(X, S.top() + 2, X, S.bottom() - 2);
    }
}

// Many runs: per bin of StripBin pixels, the shares of failed (from the bottom), aborted
// and passed runs as heights true to them, partial pixels blended: the strip's ink of
// each colour is its share of the runs.
void DrawDenseStrip(QPainter* Painter, const std::vector<RunSummary>& Runs, const PlotLayout& L)
{
    const QRect& S = L.Strip;
    const double Bottom = S.bottom();
    const double Height = S.height() - 1;
    const std::vector<StripColumn> Columns = StripColumns(Runs, L, StripBin);
    Painter->setRenderHint(QPainter::Antialiasing, true);
    for (size_t i = 0; i < Columns.size(); i++) {
        const StripColumn& C = Columns[i];
        if (C.Runs == 0)
            continue;
        const double X = L.Time.Left + static_cast<double>(i) * StripBin;
        const double W = std::min<double>(StripBin, L.Time.Left + L.Time.Width - X);
        const double Failed = Height * C.Failed / C.Runs;
        const double Aborted = Height * C.Aborted / C.Runs;
        Painter->fillRect(QRectF(X, S.top() + 1, W, Height - Failed - Aborted), QColor(PassShare));
        Painter->fillRect(QRectF(X, Bottom - Failed - Aborted, W, Aborted), QColor(RunHistory::AbortedColour));
        Painter->fillRect(QRectF(X, Bottom - Failed, W, Failed), QColor(RunHistory::LimitColour));
    }
    Painter->setRenderHint(QPainter::Antialiasing, false);
}

void DrawStrip(QPainter* Painter, const std::vector<RunSummary>& Runs, const PlotLayout& L)
{
    const QRect& S = L.Strip;
    Painter->setPen(QPen(QColor(Ink), 1));
    Painter->drawText(QRect(0, S.top(), S.left() - TickLength - 4, S.height()), Qt::AlignRight | Qt::AlignVCenter,
                      "runs");
    if (L.Dense)
        DrawDenseStrip(Painter, Runs, L);
    else
        DrawSparseStrip(Painter, Runs, L);
    Painter->setPen(QPen(QColor(Ink), 1));
    Painter->drawRect(S);
}

// Plot calls this before it draws any readings, so the vertical grid lines lie beneath lines,
// limits and points. Labels stand only below the strip, while each panel gets its own tick at its
// lower edge.
void DrawTimeAxis(QPainter* Painter, const PlotLayout& L)
{
    Painter->setPen(QPen(QColor(Ink), 1));
    const int Top = L.Strip.bottom() + TickLabelGap;
    for (const TimeTick& T : L.Ticks) {
        const int X = L.Time.X(T.At);
        Painter->drawLine(X, L.Strip.bottom(), X, L.Strip.bottom() + TickLength);
        Painter->drawText(QRect(X - 80, Top, 160, TickLabelHeight), Qt::AlignHCenter | Qt::AlignTop, Utf8(T.Label));
        for (const PlotPanel& Panel : L.Panels) {
            Painter->setPen(QPen(QColor(Grid), 1));
            Painter->drawLine(X, Panel.Area.top() + 1, X, Panel.Area.bottom() - 1);
            Painter->setPen(QPen(QColor(Ink), 1));
            Painter->drawLine(X, Panel.Area.bottom() - TickLength, X, Panel.Area.bottom());
        }
    }
    Painter->drawText(QRect(L.Time.Left, Top + TickLabelHeight + AxisTitleGap, L.Time.Width, TickLabelHeight),
                      Qt::AlignHCenter, Utf8(AxisTicks::TimeAxisTitle()));
}

std::string Share(int Count, int Of)
{
    return std::to_string(Count) + " (" + AxisTicks::Number(Of > 0 ? 100.0 * Count / Of : 0.0, 1) + " %)";
}

// The marks, the verdicts' counts, the band when there is one, then as many robots
// (Robots: indices into L.Robots) as the width holds.
void DrawLegend(QPainter* Painter, const PlotLayout& L, const std::vector<RunSummary>& Runs, bool Banded,
                const std::vector<size_t>& Robots, const FleetModel* Fleet)
{
    const QFontMetrics Metrics(Painter->font());
    int X = MarginLeft;
    const int Y = LegendTop + LegendHeight / 2;
    const int Right = RunHistory::PlotWidth - MarginRight;
    const int Swatch = 2 * RunHistory::MarkRadius;
    const auto Width = [&](const QString& Text) { return Swatch + 4 + Metrics.horizontalAdvance(Text) + LegendSpacing; };
    const auto Label = [&](const QString& Text) {
        Painter->setBrush(Qt::NoBrush);
        Painter->setPen(QPen(QColor(Ink), 1));
        Painter->drawText(X + Swatch + 4, Y + Metrics.ascent() / 2 - 1, Text);
        X += Width(Text);
    };
    const auto Dot = [&](QRgb Colour, int Radius, const QString& Text) {
        Painter->setPen(QPen(QColor(Colour), 1));
        Painter->setBrush(QColor(Colour));
        Painter->drawEllipse(QPoint(X + RunHistory::MarkRadius, Y), Radius, Radius);
        Label(Text);
    };
    const auto Box = [&](QRgb Colour, const QString& Text) {
        Painter->fillRect(QRect(X, Y - 5, Swatch, 10), QColor(Colour));
        Label(Text);
    };
    if (L.Dense) {
        Dot(RunHistory::LimitColour, DenseFailedRadius, "failed its panel's check");
    } else {
        Painter->setPen(QPen(QColor(RunHistory::LimitColour), 2));
        Painter->drawEllipse(QPoint(X + RunHistory::MarkRadius, Y), RunHistory::MarkRadius, RunHistory::MarkRadius);
        Label("failed its panel's check");
    }
    int Known = 0, Failed = 0, Aborted = 0;
    for (const RunSummary& Run : Runs) {
        Known += Run.StartKnown;
        Failed += Run.StartKnown && Run.Verdict == RecordFormat::VerdictFail;
        Aborted += Run.StartKnown && Run.Verdict == RecordFormat::VerdictAborted;
    }
    Box(RunHistory::LimitColour, Utf8("failed " + Share(Failed, Known)));
    Box(RunHistory::AbortedColour, Utf8("aborted " + Share(Aborted, Known)));
    if (Banded) {
        Box(BandColour, "fleet 5th to 95th percentile");
        Painter->setPen(QPen(QColor(MedianColour), 2));
        Painter->drawLine(X, Y, X + Swatch, Y);
        Label("median");
    }
    X += LegendSpacing;
    const QString MoreRoom = "+00000 more robots";
    for (size_t i = 0; i < Robots.size(); i++) {
        const QString Name = Utf8(NameAndState(L.Robots[Robots[i]].first, Fleet));
        const bool LastOne = i + 1 == Robots.size();
        if (X + Width(Name) + (LastOne ? 0 : Metrics.horizontalAdvance(MoreRoom)) > Right) {
            Painter->setPen(QPen(QColor(Ink), 1));
            Painter->drawText(X, Y + Metrics.ascent() / 2 - 1,
                              Utf8("+" + std::to_string(Robots.size() - i) + " more robots"));
            break;
        }
        Dot(L.Robots[Robots[i]].second, LegendSwatch, Name);
    }
}

} // namespace

// Min falls on Area.bottom() and Max on Area.top(), as pixels count downwards. With a height of
// 150, the middle value gives 0.5 * 149 = 74.5, rounded to 75 pixels above the bottom. Max must
// differ from Min, and callers filter out readings that are not finite.
int PlotPanel::Y(double Value) const
{
    const double Fraction = (Value - Min) / (Max - Min);
    return Area.bottom() - static_cast<int>(std::lround(Fraction * (Area.height() - 1)));
}

// From maps to Left and To to the last column, Left + Width - 1. To must be later than From, which
// the minimum span in Layout ensures.
int TimeAxis::X(time_t Time) const
{
    const double Fraction = static_cast<double>(Time - From) / static_cast<double>(To - From);
    return Left + static_cast<int>(std::lround(Fraction * (Width - 1)));
}

// Robots are in the order of RunHistory::Robots(): known ones by number, then the unknown.
size_t PlotLayout::IndexOf(const RunSummary& Run) const
{
    // Orders a robot against a run by the same rule as the list. Two unknown ones count as equal,
    // whatever their number fields hold.
    const auto Before = [](const std::pair<RobotSummary, QRgb>& R, const RunSummary& Run) {
        if (R.first.RobotKnown != Run.RobotKnown)
            return R.first.RobotKnown;
        return Run.RobotKnown && R.first.Robot < Run.Robot;
    };
    // A binary search, so it needs that order. It yields the first robot not before the run's and
    // does not check for a match, so the run's robot has to be in the list. Past the end it falls
    // back to index 0, which callers may use only when the list is not empty.
    const auto Found = std::lower_bound(Robots.begin(), Robots.end(), Run, Before);
    return Found == Robots.end() ? 0 : static_cast<size_t>(Found - Robots.begin());
}

QRgb PlotLayout::ColourOf(const RunSummary& Run) const
{
    return Robots.empty() ? Ink : Robots[IndexOf(Run)].second;
}

QRgb RunHistory::RobotColour(size_t Number)
{
    return Palette[Number % (sizeof Palette / sizeof Palette[0])];
}

void RunHistory::Layout(PlotLayout* L) const
{
    const int Width = PlotWidth - MarginLeft - MarginRight;
    for (size_t p = 0; p < PlotLayout::PanelCount; p++) {
        PlotPanel& Panel = L->Panels[p];
        const PanelKind& Kind = Panels[p];
        Panel.Area = QRect(MarginLeft, PanelsTop + static_cast<int>(p) * (PanelHeight + PanelGap), Width, PanelHeight);
        double Min = Kind.Low;
        double Max = Kind.High;
        for (const RunSummary& Run : Loaded) {
            const double V = Run.*Kind.Field;
            if (Run.StartKnown && std::isfinite(V)) {
                Min = std::min(Min, V);
                Max = std::max(Max, V);
            }
        }
        const ValueScale Scale = AxisTicks::Scale(Min, Max);
        Panel.Min = Scale.Min;
        Panel.Max = Scale.Max;
        Panel.Step = Scale.Step;
    }
    const QRect& Last = L->Panels[PlotLayout::PanelCount - 1].Area;
    L->Strip = QRect(MarginLeft, Last.bottom() + StripGap, Width, StripHeight);

    time_t First = 0;
    time_t Latest = 0;
    if (!TimeSpan(Loaded, &First, &Latest)) {
        const time_t Now = time(nullptr);
        First = Latest = Now != static_cast<time_t>(-1) ? Now : 0; // any axis will do for no run
    }
    if (Latest - First < MinTimeSpan_s) {
        const time_t Middle = First + (Latest - First) / 2;
        First = Middle - MinTimeSpan_s / 2;
        Latest = Middle + MinTimeSpan_s / 2;
    }
    const time_t Pad = static_cast<time_t>(static_cast<double>(Latest - First) * TimePadding);
    L->Time.From = First - Pad;
    L->Time.To = Latest + Pad;
    L->Time.Left = MarginLeft;
    L->Time.Width = Width;
    AxisTicks::Times(L->Time.From, L->Time.To, MaxTimeTicks, &L->Ticks);

    size_t Shown = 0;
    for (const RunSummary& Run : Loaded)
        Shown += Run.StartKnown;
    L->Dense = Shown > static_cast<size_t>(Width) / DenseColumnsPerRun;

    L->Robots.clear();
    for (const RobotSummary& R : Robots())
        L->Robots.emplace_back(R, R.RobotKnown ? RobotColour(static_cast<size_t>(R.Robot)) : Ink);
}

namespace {

struct PictureFormat
{
    const char* Extension;
    const char* Format; // Qt's name of it
};
const PictureFormat PictureFormats[] = {{".png", "PNG"}, {".jpg", "JPEG"}, {".jpeg", "JPEG"}};

// The format a file's name asks for, by its extension in any case; null for none known.
const char* FormatOf(const char* File)
{
    const char* Dot = strrchr(File, '.');
    for (const PictureFormat& F : PictureFormats) {
        if (Dot != nullptr && strcasecmp(Dot, F.Extension) == 0 && Dot[-1] != '/')
            return F.Format;
    }
    return nullptr;
}

// The panels' content: in many robots' plots the fleet as a band, and only the robots that leave it.
void DrawRuns(QPainter* Painter, const std::vector<RunSummary>& Runs, const PlotLayout& L, bool Banded,
              const FleetModel* Fleet, std::vector<size_t>* Named)
{
    std::vector<char> InLegend(L.Robots.size(), 0);
    for (size_t p = 0; p < PlotLayout::PanelCount; p++) {
        const PlotPanel& Panel = L.Panels[p];
        const PanelKind& Kind = Panels[p];
        std::vector<char> Drawn(L.Robots.size(), Banded ? 0 : 1);
        size_t NotNamed = 0;
        if (Banded) {
            const Band B = FleetBand(Runs, L, Kind);
            DrawBand(Painter, Panel, B);
            const std::vector<size_t> Out = Outliers(Runs, L, Kind, B);
            for (size_t k = 0; k < Out.size() && k < MaxNamedOutliers; k++)
                Drawn[Out[k]] = 1;
            NotNamed = Out.size() > MaxNamedOutliers ? Out.size() - MaxNamedOutliers : 0;
        }
        // The runs' points above the limits, the limits above the lines between them.
        if (!L.Dense || Banded)
            DrawLines(Painter, Runs, L, Panel, Kind, &Drawn);
        DrawLimits(Painter, Panel, Kind);
        DrawPoints(Painter, Runs, L, Panel, Kind, &Drawn);
        DrawFailed(Painter, Runs, L, Panel, Kind);
        if (Banded) {
            NameRobots(Painter, Runs, L, Panel, Kind, Drawn, Fleet);
            Painter->setPen(QPen(QColor(Ink), 1));
            const std::string Outside =
                NotNamed > 0 ? "+" + std::to_string(NotNamed) + " more robots outside the band, not drawn" : "";
            Painter->drawText(QRect(Panel.Area.left(), Panel.Area.top() - TickLabelHeight - 2, Panel.Area.width(),
                                    TickLabelHeight),
                              Qt::AlignRight | Qt::AlignVCenter, Utf8(Outside));
            for (size_t r = 0; r < Drawn.size(); r++) {
                if (Drawn[r] && !InLegend[r]) {
                    InLegend[r] = 1;
                    Named->push_back(r);
                }
            }
        }
        Painter->setPen(QPen(QColor(Ink), 1));
        Painter->drawRect(Panel.Area);
    }
    if (!Banded) {
        for (size_t r = 0; r < L.Robots.size(); r++)
            Named->push_back(r);
    }
}

} // namespace

bool RunHistory::Plot(const char* File, const FleetModel* Fleet, std::string* Reason) const
{
    const char* Format = FormatOf(File);
    if (Format == nullptr) {
        *Reason = "a plot is a .png, .jpg or .jpeg file";
        return false;
    }
    QImage Image(PlotWidth, PlotHeight, QImage::Format_RGB32);
    Image.fill(Background);
    QPainter Painter(&Image);
    QFont Font = Painter.font();
    Font.setPixelSize(TextPixels);
    Painter.setFont(Font);

    PlotLayout L;
    Layout(&L);
    for (size_t p = 0; p < PlotLayout::PanelCount; p++)
        DrawPanel(&Painter, L.Panels[p], Panels[p]);
    DrawTimeAxis(&Painter, L);
    const bool Banded = L.Robots.size() > BandAfterRobots;
    std::vector<size_t> Named;
    DrawRuns(&Painter, Loaded, L, Banded, Fleet, &Named);
    DrawStrip(&Painter, Loaded, L);
    DrawLegend(&Painter, L, Loaded, Banded, Named, Fleet);

    QFont Title = Font;
    Title.setPixelSize(TitlePixels);
    Title.setBold(true);
    Painter.setFont(Title);
    Painter.setPen(QPen(QColor(Ink), 1));
    std::string Heading = "Check-ups of " + (L.Robots.empty() ? std::string("no robot") : RobotsText(L.Robots));
    size_t Shown = 0;
    for (const RunSummary& Run : Loaded)
        Shown += Run.StartKnown;
    Heading += ": " + std::to_string(Shown) + (Shown == 1 ? " run" : " runs");
    time_t First = 0;
    time_t Latest = 0;
    if (TimeSpan(Loaded, &First, &Latest))
        Heading += ", " + AxisTicks::SpanText(First, Latest) + " " + AxisTicks::Zone;
    Painter.drawText(QRect(MarginLeft, TitleTop, PlotWidth - MarginLeft - MarginRight, TitleHeight),
                     Qt::AlignLeft | Qt::AlignVCenter, Utf8(Heading));
    Painter.end();

    QByteArray Encoded;
    QBuffer Buffer(&Encoded);
    if (!Buffer.open(QIODevice::WriteOnly) || !Image.save(&Buffer, Format)) {
        *Reason = std::string("Qt cannot write ") + Format + " here";
        return false;
    }
    // Whole or not at all: a reader never finds half a picture.
    const int Failure = DurableFile::Write(File, Encoded.constData(), static_cast<size_t>(Encoded.size()), 0644);
    if (Failure != 0)
        *Reason = strerror(Failure);
    return Failure == 0;
}
