/*
 * Turns a depth map into one-byte palette indices with a legend below. The constructor computes
 * the colours once; after that each Render lays out the picture, picks a range for the frame,
 * redraws the legend if needed and maps the pixels, in that order, because the legend and the
 * mapping both read the range. Pixels holds nothing defined until the first successful Render,
 * whose size differs from the initial 0 x 0 and so fills it.
 */
#include "DepthView.h"
#include "PictureText.h"

#include <QColor>
#include <QPainter>
#include <QString>

#include <algorithm>
#include <cstring>

namespace {

// Viridis (matplotlib's perceptual map) from its degree-6 polynomial fit:
// one row per power of t, red green blue.
const double Viridis[7][3] = {
    {0.2777273272234177, 0.005407344544966578, 0.3340998053353061},
    {0.1050930431085774, 1.404613529898575, 1.384590162594685},
    {-0.3308618287255563, 0.214847559468213, 0.09509516302823659},
    {-4.634230498983486, -5.799100973351585, -19.33244095627987},
    {6.228269936347081, 14.17993336680509, 56.69055260068105},
    {4.776384997670288, -13.74514537774601, -65.35303263337234},
    {-5.435455855934631, 4.645852612178535, 26.3124352495832},
};

// The palette: viridis from near to far, then white for no depth, then greys
// from the scale's background to its lettering.
const int ViridisLevels = 240;
const unsigned char NoDepth = ViridisLevels;
const unsigned char White[3] = {255, 255, 255};
const int FirstGrey = ViridisLevels + 1;
// 256 - 241 leaves 15 greys, indices 241 to 255.
const int Greys = DepthView::PaletteSize - FirstGrey;
const int BackgroundGrey = 40, LetteringGrey = 235;
const unsigned char Background = FirstGrey;

// Scale steps tried in turn, millimetres; the first that spans the frame in at
// most MaxSteps steps is taken.
const int ScaleSteps_mm[] = {100, 200, 500, 1000, 2000, 5000, 10000, 20000};
const int MaxSteps = 8;
const int MillimetresPerMetre = 1000;

const int BarLeft = 28;
const int BarWidth = 448;
const int BarTop = 8;
const int BarHeight = 16;
const int TickLength = 5;
const int LabelPixels = 12;
const int SwatchLeft = 500;

const int FixedShift = 16; // depth to palette index in 16.16 fixed point

unsigned char Channel(double Value)
{
    // The clamp comes before the cast because converting a negative or too large double to
    // unsigned char is undefined; adding 0.5 rounds to nearest.
    return static_cast<unsigned char>(std::min(255.0, std::max(0.0, Value * 255.0 + 0.5)));
}

QString MetresLabel(int Value_mm, int Step_mm)
{
    // Value_mm is a multiple of Step_mm, so whole-metre steps divide without a remainder: 4000 in
    // steps of 2000 gives "4 m", while 1500 in steps of 500 gives "1.5 m".
    if (Step_mm % MillimetresPerMetre == 0)
        return QString::asprintf("%d m", Value_mm / MillimetresPerMetre);
    return QString::asprintf("%.1f m", Value_mm / double(MillimetresPerMetre));
}
} // namespace

DepthView::DepthView()
    : Lettering(Width, LegendHeight, QImage::Format_Grayscale8), ShownWidth(0), ShownHeight(0), Near(0),
      Far(ScaleSteps_mm[0]), Step(ScaleSteps_mm[0]), LegendNear(-1), LegendFar(-1)
{
    for (int i = 0; i < ViridisLevels; i++) {
        const double t = i / double(ViridisLevels - 1);
        for (int c = 0; c < 3; c++) {
            double Value = 0.0;
            for (int Power = 6; Power >= 0; Power--)
                Value = Value * t + Viridis[Power][c];
            Colours[i][c] = Channel(Value);
        }
    }
    memcpy(Colours[NoDepth], White, 3);
    for (int i = 0; i < Greys; i++)
        memset(Colours[FirstGrey + i], BackgroundGrey + (LetteringGrey - BackgroundGrey) * i / (Greys - 1), 3);
}

void DepthView::ChooseRange(const XnDepthPixel* Depth, size_t Count)
{
    int Nearest = 0, Farthest = 0;
    for (size_t i = 0; i < Count; i++) {
        const int d = Depth[i];
        if (d == 0)
            continue;
        if (Nearest == 0 || d < Nearest)
            Nearest = d;
        if (d > Farthest)
            Farthest = d;
    }
    // Near is rounded down and Far up to the step. Readings from 830 to 3420 give 27 steps of 100
    // and 14 of 200, both too many, then 500 to 3500 in 6 steps of 500.
    for (int Candidate : ScaleSteps_mm) {
        Step = Candidate;
        Near = Nearest / Step * Step;
        Far = (Farthest + Step - 1) / Step * Step;
        // Both ends meet when there are no readings or all sit on one multiple of the step; one
        // more step keeps Far - Near from being a zero divisor.
        if (Far == Near)
            Far += Step;
        if ((Far - Near) / Step <= MaxSteps)
            break;
    }
}

// Map rows at the top, then the legend; room right of a narrow map stays background.
void DepthView::Shape(XnUInt32 MapWidth, XnUInt32 MapHeight)
{
    if (MapWidth == ShownWidth && MapHeight == ShownHeight)
        return;
    ShownWidth = MapWidth;
    ShownHeight = MapHeight;
    memset(Pixels, Background, sizeof Pixels);
    // Near is at least 0, so -1 matches no range and forces DrawLegend to rebuild the legend that
    // the memset erased.
    LegendNear = LegendFar = -1;
}

// Qt letters the scale into a coverage image; its greys pick the palette's.
void DepthView::DrawLegend()
{
    if (LegendNear == Near && LegendFar == Far)
        return;
    LegendNear = Near;
    LegendFar = Far;
    Lettering.fill(0);
    PictureText::Prepare();
    {
        QPainter Painter(&Lettering);
        Painter.setPen(QColor(255, 255, 255));
        Painter.setFont(PictureText::Font(LabelPixels));
        const int TickTop = BarTop + BarHeight;
        for (int Value = Near; Value <= Far; Value += Step) {
            // A range of 500 to 3500 puts 2000 at 28 + 1500 * 447 / 3000 = 251, under the bar
            // pixel with index 119, the one Render gives to 2000 mm.
            const int x = BarLeft + (Value - Near) * (BarWidth - 1) / (Far - Near);
            Painter.drawLine(x, TickTop, x, TickTop + TickLength);
            const QRect Label(x - 40, TickTop + TickLength, 80, LabelPixels + 4);
            Painter.drawText(Label, Qt::AlignHCenter | Qt::AlignTop, MetresLabel(Value, Step));
        }
        Painter.drawText(QPoint(SwatchLeft + BarHeight + 6, BarTop + BarHeight - 3), QStringLiteral("no depth"));
    }
    unsigned char* Legend = Pixels + Width * ShownHeight;
    for (int y = 0; y < LegendHeight; y++) {
        const uchar* Coverage = Lettering.constScanLine(y);
        // Coverage 0 to 255 becomes one of the 15 greys: 0 gives the background, 128 gives index
        // 248, 255 gives the lettering's 255.
        for (int x = 0; x < Width; x++)
            Legend[y * Width + x] = static_cast<unsigned char>(FirstGrey + Coverage[x] * (Greys - 1) / 255);
    }
    for (int y = BarTop; y < BarTop + BarHeight; y++) {
        for (int x = 0; x < BarWidth; x++)
            Legend[y * Width + BarLeft + x] = static_cast<unsigned char>(x * (ViridisLevels - 1) / (BarWidth - 1));
        memset(Legend + y * Width + SwatchLeft, NoDepth, BarHeight);
    }
}

bool DepthView::Render(const XnDepthPixel* Depth, XnUInt32 MapWidth, XnUInt32 MapHeight)
{
    if (MapWidth == 0 || MapHeight == 0 || MapWidth > Width || MapHeight > MaxMapHeight)
        return false;
    Shape(MapWidth, MapHeight);
    ChooseRange(Depth, size_t(MapWidth) * MapHeight);
    DrawLegend();
    // With Far - Near of 3000 the scale is 5221, and 2000 mm becomes 1500 * 5221 >> 16 = 119. A
    // reading lies within Near and Far, so the product stays at or below 239 << 16, which fits 32
    // bits and cannot reach the no-depth index.
    const uint32_t Scale = (uint32_t(ViridisLevels - 1) << FixedShift) / static_cast<uint32_t>(Far - Near);
    for (XnUInt32 y = 0; y < MapHeight; y++) {
        const XnDepthPixel* Row = Depth + y * MapWidth;
        unsigned char* Out = &Pixels[y * Width];
        for (XnUInt32 x = 0; x < MapWidth; x++) {
            const uint32_t d = Row[x];
            Out[x] = d == 0 ? NoDepth : static_cast<unsigned char>(((d - uint32_t(Near)) * Scale) >> FixedShift);
        }
    }
    return true;
}
