#include "RunHistory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QImage>
#include <QPainter>
#include <QPen>
#include <QString>

namespace {

// Plot geometry, in pixels.
const int MarginLeft = 90;
const int MarginRight = 30;
const int MarginTop = 40;
const int PanelGap = 60;
const int MarginBottom = 60;
const int PointRadius = 3;
const int ValueTicks = 5;
const int MaxDateLabels = 6;
const double RangePadding = 0.08; // of the span, above and below
const QRgb Background = 0xffffffff;
const QRgb Ink = 0xff303030;
const QRgb Grid = 0xffe0e0e0;

// The span of the limits and of every value shown, with some room around it.
void SpanOf(PlotPanel* Panel, double Low, double High, const std::vector<double>& Values)
{
    double Min = Low;
    double Max = High;
    for (double V : Values) {
        if (std::isfinite(V)) {
            Min = std::min(Min, V);
            Max = std::max(Max, V);
        }
    }
    const double Pad = (Max - Min) * RangePadding;
    Panel->Min = Min - Pad;
    Panel->Max = Max + Pad;
}

struct Series
{
    const char* Name;
    QRgb Colour;
    double RunSummary::*Field;
};

void DrawPanel(QPainter* Painter, const RunHistory& History, const PlotPanel& Panel, const char* Title,
               int Decimals, double Low, double High, const Series* Lines, size_t LineCount)
{
    const QRect& A = Panel.Area;
    Painter->setPen(QPen(QColor(Grid), 1));
    for (int i = 0; i <= ValueTicks; i++) {
        const double V = Panel.Min + (Panel.Max - Panel.Min) * i / ValueTicks;
        const int Y = Panel.Y(V);
        Painter->drawLine(A.left(), Y, A.right(), Y);
        Painter->setPen(QPen(QColor(Ink), 1));
        Painter->drawText(QRect(0, Y - 10, MarginLeft - 8, 20), Qt::AlignRight | Qt::AlignVCenter,
                          QString::number(V, 'f', Decimals));
        Painter->setPen(QPen(QColor(Grid), 1));
    }
    Painter->setPen(QPen(QColor(Ink), 1));
    Painter->setBrush(Qt::NoBrush);
    Painter->drawRect(A);
    Painter->drawText(A.left(), A.top() - 8, QString::fromUtf8(Title));

    QPen Limit(QColor(RunHistory::LimitColour), 1, Qt::DashLine);
    Painter->setPen(Limit);
    for (double L : {Low, High}) {
        Painter->drawLine(A.left() + 1, Panel.Y(L), A.right() - 1, Panel.Y(L));
        Painter->drawText(A.right() - 60, Panel.Y(L) - 4, QString::number(L, 'f', Decimals));
    }

    const std::vector<RunSummary>& Runs = History.Runs();
    int LegendX = A.left() + 200;
    for (size_t s = 0; s < LineCount; s++) {
        const QColor Colour(Lines[s].Colour);
        Painter->setPen(QPen(Colour, 2));
        Painter->setBrush(Colour);
        bool HasPrevious = false;
        QPoint Previous;
        for (size_t r = 0; r < Runs.size(); r++) {
            const double V = Runs[r].*(Lines[s].Field);
            if (!std::isfinite(V)) {
                HasPrevious = false;
                continue;
            }
            const QPoint P(History.X(Panel, r), Panel.Y(V));
            if (HasPrevious)
                Painter->drawLine(Previous, P);
            Painter->drawEllipse(P, PointRadius, PointRadius);
            Previous = P;
            HasPrevious = true;
        }
        Painter->drawText(LegendX, A.top() - 8, QString::fromUtf8(Lines[s].Name));
        LegendX += 140;
    }
    Painter->setBrush(Qt::NoBrush);
}

} // namespace

int PlotPanel::Y(double Value) const
{
    const double Fraction = (Value - Min) / (Max - Min);
    return Area.bottom() - static_cast<int>(std::lround(Fraction * (Area.height() - 1)));
}

void RunHistory::Layout(PlotPanel* Batteries, PlotPanel* Inclination) const
{
    const int Width = PlotWidth - MarginLeft - MarginRight;
    const int Height = (PlotHeight - MarginTop - PanelGap - MarginBottom) / 2;
    Batteries->Area = QRect(MarginLeft, MarginTop, Width, Height);
    Inclination->Area = QRect(MarginLeft, MarginTop + Height + PanelGap, Width, Height);

    std::vector<double> Volts;
    std::vector<double> Radians;
    for (const RunSummary& Run : Loaded) {
        Volts.push_back(Run.BatteryElectronics_V);
        Volts.push_back(Run.BatteryPower_V);
        Radians.push_back(Run.Roll_rad);
        Radians.push_back(Run.Pitch_rad);
    }
    SpanOf(Batteries, BatteryMin_V, BatteryMax_V, Volts);
    SpanOf(Inclination, -RollPitchLimit_rad, RollPitchLimit_rad, Radians);
}

// Runs evenly spaced, oldest at the left.
int RunHistory::X(const PlotPanel& Panel, size_t Run) const
{
    const double Step = static_cast<double>(Panel.Area.width()) / std::max<size_t>(Loaded.size(), 1);
    return Panel.Area.left() + static_cast<int>((Run + 0.5) * Step);
}

bool RunHistory::Plot(const char* File) const
{
    QImage Image(PlotWidth, PlotHeight, QImage::Format_RGB32);
    Image.fill(Background);
    QPainter Painter(&Image);

    PlotPanel Batteries;
    PlotPanel Inclination;
    Layout(&Batteries, &Inclination);
    const Series BatteryLines[] = {{"electronics", ElectronicsColour, &RunSummary::BatteryElectronics_V},
                                   {"power", PowerColour, &RunSummary::BatteryPower_V}};
    const Series TiltLines[] = {{"roll", RollColour, &RunSummary::Roll_rad},
                                {"pitch", PitchColour, &RunSummary::Pitch_rad}};
    DrawPanel(&Painter, *this, Batteries, "Batteries (V)", 2, BatteryMin_V, BatteryMax_V, BatteryLines, 2);
    DrawPanel(&Painter, *this, Inclination, "Roll and pitch (rad)", 3, -RollPitchLimit_rad, RollPitchLimit_rad,
              TiltLines, 2);

    Painter.setPen(QPen(QColor(Ink), 1));
    const size_t Count = Loaded.size();
    const size_t Every = Count > MaxDateLabels ? (Count + MaxDateLabels - 1) / MaxDateLabels : 1;
    const QRect& Bottom = Inclination.Area;
    for (size_t r = 0; r < Count; r += Every) {
        std::string When = Loaded[r].Start.substr(0, 16);
        std::replace(When.begin(), When.end(), 'T', ' ');
        const QString Date = QString::fromStdString(When);
        Painter.drawText(QRect(X(Inclination, r) - 70, Bottom.bottom() + 8, 140, 20), Qt::AlignHCenter, Date);
    }
    Painter.end();
    return Image.save(QString::fromLocal8Bit(File), "PNG");
}
