#ifndef DEPTHVIEW_H
#define DEPTHVIEW_H

#include <QImage>
#include <XnOpenNI.h>

// A depth map as a picture people can read: near to far in viridis, pixels with
// no reading in white, and below the map a scale in metres. The range follows
// the frame, rounded out to a whole number of scale steps, so the scale is only
// redrawn when the scene's range changes. The picture is a palette image, one
// byte per pixel, a third of what a PNG encoder must compress for colour.
// Buffers are members sized once.
class DepthView
{
public:
    static const int Width = 640;
    static const int MaxMapHeight = 480;
    static const int LegendHeight = 56;
    static const int PaletteSize = 256;

    DepthView();
    DepthView(const DepthView&) = delete;
    DepthView& operator=(const DepthView&) = delete;

    // False when the map is wider or taller than the camera's 640 x 480.
    bool Render(const XnDepthPixel* Depth, XnUInt32 MapWidth, XnUInt32 MapHeight);
    // Width x Rows() palette indices, rows of Width bytes.
    const unsigned char* Indices() const { return Pixels; }
    int Rows() const { return static_cast<int>(ShownHeight) + LegendHeight; }
    const unsigned char* Palette() const { return &Colours[0][0]; }
    int Near_mm() const { return Near; }
    int Far_mm() const { return Far; }

private:
    void ChooseRange(const XnDepthPixel* Depth, size_t Count);
    void Shape(XnUInt32 MapWidth, XnUInt32 MapHeight);
    void DrawLegend();

    unsigned char Pixels[Width * (MaxMapHeight + LegendHeight)];
    unsigned char Colours[PaletteSize][3];
    QImage Lettering; // the scale's ticks and labels as coverage, drawn by Qt
    XnUInt32 ShownWidth, ShownHeight;
    int Near, Far, Step;       // millimetres
    int LegendNear, LegendFar; // what the legend shows now
};

#endif
