// The plot of the history: batteries, roll and pitch over real time, one colour per robot.
#include "RunHistory.h"
#include "RunPlot.h"
#include "AxisTicks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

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

const double TimePadding = 0.03;  // of the span, left and right
const long MinTimeSpan_s = 60; // runs closer than that (a rehearsal): a minute around them
const int MaxTimeTicks = 8;
const size_t MaxTitleRobots = 8;
const int DenseColumnsPerRun = 3; // fewer pixels per run: no rings, no lines, small points

const QRgb Background = 0xffffffff;
const QRgb Ink = 0xff303030;
const QRgb Grid = 0xffe6e6e6;
const QRgb Palette[] = {0xff1f77b4, 0xffff7f0e, 0xff2ca02c, 0xff9467bd, 0xff8c564b,
                        0xffe377c2, 0xffbcbd22, 0xff17becf, 0xff393b79};

struct PanelKind
{
    const char* Title;
    const char* Unit;
    double RunSummary::*Field;
    double Low;
    double High;
};
const PanelKind Panels[PlotLayout::PanelCount] = {
    {"Electronics battery", "V", &RunSummary::BatteryElectronics_V, RunHistory::BatteryMin_V, RunHistory::BatteryMax_V},
    {"Power battery", "V", &RunSummary::BatteryPower_V, RunHistory::BatteryMin_V, RunHistory::BatteryMax_V},
    {"Roll", "rad", &RunSummary::Roll_rad, -RunHistory::RollPitchLimit_rad, RunHistory::RollPitchLimit_rad},
    {"Pitch", "rad", &RunSummary::Pitch_rad, -RunHistory::RollPitchLimit_rad, RunHistory::RollPitchLimit_rad},
};

QString Utf8(const std::string& Text)
{
    return QString::fromUtf8(Text.data(), static_cast<int>(Text.size()));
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
        const RobotSummary& Last = (Robots.back().first.RobotKnown ? Robots.back() : Robots[Robots.size() - 2]).first;
        Text += ", " + std::to_string(Robots.front().first.Robot) + " to " + std::to_string(Last.Robot);
    }
    return Text;
}

void DrawPanel(QPainter* Painter, const PlotPanel& Panel, const PanelKind& Kind)
{
    const QRect& A = Panel.Area;
    const int Places = AxisTicks::Decimals(Panel.Step);
    std::vector<double> Ticks;
    AxisTicks::Values({Panel.Min, Panel.Max, Panel.Step}, &Ticks);
    for (const double V : Ticks) {
        const int Y = Panel.Y(V);
        Painter->setPen(QPen(QColor(Grid), 1));
        Painter->drawLine(A.left() + 1, Y, A.right() - 1, Y);
        Painter->setPen(QPen(QColor(Ink), 1));
        Painter->drawLine(A.left() - TickLength, Y, A.left(), Y);
        Painter->drawText(QRect(0, Y - TickLabelHeight / 2, A.left() - TickLength - 4, TickLabelHeight),
                          Qt::AlignRight | Qt::AlignVCenter, Utf8(AxisTicks::Number(V, Places)));
    }
    Painter->setPen(QPen(QColor(Ink), 1));
    Painter->drawText(A.left(), A.top() - 6, QString::fromUtf8(Kind.Title) + " (" + Kind.Unit + ")");
    // The axis title, turned along the axis.
    Painter->save();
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
        Painter->drawText(QRect(A.right() - 160, Y + L.Top, 154, TickLabelHeight), Qt::AlignRight | Qt::AlignVCenter,
                          Utf8(L.Name + AxisTicks::Number(L.Value, Places) + " " + Kind.Unit));
    }
}

// The ring around a run that failed or was aborted; a passed run has none.
bool RingColour(const RunSummary& Run, QRgb* Colour)
{
    if (Run.Verdict == RecordFormat::VerdictFail)
        *Colour = RunHistory::LimitColour;
    else if (Run.Verdict == RecordFormat::VerdictAborted)
        *Colour = RunHistory::AbortedColour;
    else
        return false;
    return true;
}

// One line per robot from run to run.
void DrawLines(QPainter* Painter, const std::vector<RunSummary>& Runs, const PlotLayout& L, const PlotPanel& Panel,
               const PanelKind& Kind)
{
    std::vector<std::pair<bool, QPoint>> Previous(L.Robots.size(), {false, QPoint()});
    for (const RunSummary& Run : Runs) {
        const double V = Run.*Kind.Field;
        if (!Run.StartKnown || !std::isfinite(V))
            continue;
        const QPoint P(L.Time.X(Run.StartUtc), Panel.Y(V));
        const size_t Index = L.IndexOf(Run);
        if (Previous[Index].first) {
            Painter->setPen(QPen(QColor(L.Robots[Index].second), 1));
            Painter->drawLine(Previous[Index].second, P);
        }
        Previous[Index] = {true, P};
    }
}

void DrawPoints(QPainter* Painter, const std::vector<RunSummary>& Runs, const PlotLayout& L, const PlotPanel& Panel,
                const PanelKind& Kind)
{
    const int Radius = L.Dense ? DensePointRadius : PointRadius;
    for (const RunSummary& Run : Runs) {
        const double V = Run.*Kind.Field;
        if (!Run.StartKnown || !std::isfinite(V))
            continue;
        const QPoint P(L.Time.X(Run.StartUtc), Panel.Y(V));
        const QColor Colour(L.Robots[L.IndexOf(Run)].second);
        Painter->setPen(QPen(Colour, 1));
        Painter->setBrush(Colour);
        Painter->drawEllipse(P, Radius, Radius);
        QRgb Ring;
        if (!L.Dense && RingColour(Run, &Ring)) {
            Painter->setBrush(Qt::NoBrush);
            Painter->setPen(QPen(QColor(Ring), 2));
            Painter->drawEllipse(P, RunHistory::MarkRadius, RunHistory::MarkRadius);
        }
    }
    Painter->setBrush(Qt::NoBrush);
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

// Every run of known time, with or without readings, per column of pixels: a short
// mark when all its runs passed (in the robot's colour when they are of one robot),
// and bars of the share of failed and aborted runs, from the bottom.
void DrawStrip(QPainter* Painter, const std::vector<RunSummary>& Runs, const PlotLayout& L)
{
    const QRect& S = L.Strip;
    Painter->setPen(QPen(QColor(Ink), 1));
    Painter->drawRect(S);
    Painter->drawText(QRect(0, S.top(), S.left() - TickLength - 4, S.height()), Qt::AlignRight | Qt::AlignVCenter,
                      "runs");
    struct Column
    {
        int Runs = 0;
        int Failed = 0;
        int Aborted = 0;
        size_t Robot = 0;
        bool OneRobot = true;
    };
    std::vector<Column> Columns(static_cast<size_t>(L.Time.Width));
    for (const RunSummary& Run : Runs) {
        if (!Run.StartKnown)
            continue;
        Column& C = Columns[static_cast<size_t>(L.Time.X(Run.StartUtc) - L.Time.Left)];
        const size_t Robot = L.IndexOf(Run);
        C.OneRobot = C.OneRobot && (C.Runs == 0 || C.Robot == Robot);
        C.Robot = Robot;
        C.Runs++;
        C.Failed += Run.Verdict == RecordFormat::VerdictFail;
        C.Aborted += Run.Verdict == RecordFormat::VerdictAborted;
    }
    const int Bottom = S.bottom() - 2;
    const int Height = S.height() - 3;
    for (size_t i = 0; i < Columns.size(); i++) {
        const Column& C = Columns[i];
        if (C.Runs == 0)
            continue;
        const int X = L.Time.Left + static_cast<int>(i);
        const int Failed = (C.Failed * Height + C.Runs - 1) / C.Runs;
        const int Aborted = (C.Aborted * Height + C.Runs - 1) / C.Runs;
        if (Failed + Aborted == 0) {
            Painter->setPen(QPen(QColor(C.OneRobot ? L.Robots[C.Robot].second : Ink), 1));
            Painter->drawLine(X, S.center().y() - PassMark / 2, X, S.center().y() + PassMark / 2);
            continue;
        }
        if (Failed > 0) {
            Painter->setPen(QPen(QColor(RunHistory::LimitColour), 1));
            Painter->drawLine(X, Bottom, X, Bottom - Failed + 1);
        }
        if (Aborted > 0) {
            Painter->setPen(QPen(QColor(RunHistory::AbortedColour), 1));
            Painter->drawLine(X, Bottom - Failed, X, std::max(S.top() + 2, Bottom - Failed - Aborted + 1));
        }
    }
}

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

// The marks of failed and aborted runs, then as many robots as the width holds.
void DrawLegend(QPainter* Painter, const PlotLayout& L)
{
    const QFontMetrics Metrics(Painter->font());
    int X = MarginLeft;
    const int Y = LegendTop + LegendHeight / 2;
    const int Right = RunHistory::PlotWidth - MarginRight;
    const auto Width = [&](const QString& Text) {
        return 2 * RunHistory::MarkRadius + 4 + Metrics.horizontalAdvance(Text) + LegendSpacing;
    };
    const auto Entry = [&](QRgb Colour, bool Ring, const QString& Text) {
        Painter->setPen(QPen(QColor(Colour), Ring ? 2 : 1));
        Painter->setBrush(Ring ? QBrush(Qt::NoBrush) : QBrush(QColor(Colour)));
        const int Radius = Ring ? RunHistory::MarkRadius : LegendSwatch;
        if (Ring && L.Dense) // no rings then: the strip's bars
            Painter->drawLine(X + RunHistory::MarkRadius, Y - Radius, X + RunHistory::MarkRadius, Y + Radius);
        else
            Painter->drawEllipse(QPoint(X + RunHistory::MarkRadius, Y), Radius, Radius);
        Painter->setBrush(Qt::NoBrush);
        Painter->setPen(QPen(QColor(Ink), 1));
        Painter->drawText(X + 2 * RunHistory::MarkRadius + 4, Y + Metrics.ascent() / 2 - 1, Text);
        X += Width(Text);
    };
    Entry(RunHistory::LimitColour, true, L.Dense ? "failed (share per column)" : "failed");
    Entry(RunHistory::AbortedColour, true, L.Dense ? "aborted (share per column)" : "aborted");
    X += LegendSpacing;
    const QString MoreRoom = "+00000 more robots, colours repeat";
    for (size_t i = 0; i < L.Robots.size(); i++) {
        const QString Name = Utf8(RobotName(L.Robots[i].first));
        const bool LastOne = i + 1 == L.Robots.size();
        if (X + Width(Name) + (LastOne ? 0 : Metrics.horizontalAdvance(MoreRoom)) > Right) {
            Painter->drawText(X, Y + Metrics.ascent() / 2 - 1,
                              Utf8("+" + std::to_string(L.Robots.size() - i) + " more robots" +
                                   (L.Robots.size() > sizeof Palette / sizeof Palette[0] ? ", colours repeat" : "")));
            break;
        }
        Entry(L.Robots[i].second, false, Name);
    }
}

} // namespace

int PlotPanel::Y(double Value) const
{
    const double Fraction = (Value - Min) / (Max - Min);
    return Area.bottom() - static_cast<int>(std::lround(Fraction * (Area.height() - 1)));
}

int TimeAxis::X(time_t Time) const
{
    const double Fraction = static_cast<double>(Time - From) / static_cast<double>(To - From);
    return Left + static_cast<int>(std::lround(Fraction * (Width - 1)));
}

// Robots are in the order of RunHistory::Robots(): known ones by number, then the unknown.
size_t PlotLayout::IndexOf(const RunSummary& Run) const
{
    const auto Before = [](const std::pair<RobotSummary, QRgb>& R, const RunSummary& Run) {
        if (R.first.RobotKnown != Run.RobotKnown)
            return R.first.RobotKnown;
        return Run.RobotKnown && R.first.Robot < Run.Robot;
    };
    const auto Found = std::lower_bound(Robots.begin(), Robots.end(), Run, Before);
    return Found == Robots.end() ? 0 : static_cast<size_t>(Found - Robots.begin());
}

QRgb PlotLayout::ColourOf(const RunSummary& Run) const
{
    return Robots.empty() ? Ink : Robots[IndexOf(Run)].second;
}

QRgb RunHistory::RobotColour(size_t Index)
{
    return Palette[Index % (sizeof Palette / sizeof Palette[0])];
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
    if (!TimeSpan(Loaded, &First, &Latest))
        First = Latest = time(nullptr);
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
        L->Robots.emplace_back(R, RobotColour(L->Robots.size()));
}

bool RunHistory::Plot(const char* File) const
{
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
    // The runs' points above the limits, the limits above the lines between them.
    for (size_t p = 0; p < PlotLayout::PanelCount; p++) {
        if (!L.Dense)
            DrawLines(&Painter, Loaded, L, L.Panels[p], Panels[p]);
        DrawLimits(&Painter, L.Panels[p], Panels[p]);
        DrawPoints(&Painter, Loaded, L, L.Panels[p], Panels[p]);
        Painter.setPen(QPen(QColor(Ink), 1));
        Painter.drawRect(L.Panels[p].Area);
    }
    DrawStrip(&Painter, Loaded, L);
    DrawLegend(&Painter, L);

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
    return Image.save(QString::fromLocal8Bit(File), "PNG");
}
