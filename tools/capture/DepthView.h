#ifndef DEPTHVIEW_H
#define DEPTHVIEW_H

#include <QImage>
#include <XnOpenNI.h>

// A depth map as a picture people can read: near to far in viridis, pixels with
// no reading in white, and below the map a scale in metres. The range follows
// the frame, rounded out to a whole number of scale steps, so the scale is only
// redrawn when the scene's range changes. Pixels are a member sized once.
class DepthView
{
public:
    static const int Width = 640;
    static const int MaxMapHeight = 480;
    static const int LegendHeight = 56;

    DepthView();
    DepthView(const DepthView&) = delete;
    DepthView& operator=(const DepthView&) = delete;

    // False when the map is wider or taller than the camera's 640 x 480.
    bool Render(const XnDepthPixel* Depth, XnUInt32 MapWidth, XnUInt32 MapHeight);
    const QImage& Picture() const { return Canvas; }
    int Near_mm() const { return Near; }
    int Far_mm() const { return Far; }

private:
    void ChooseRange(const XnDepthPixel* Depth, size_t Count);
    void Shape(XnUInt32 MapWidth, XnUInt32 MapHeight);
    void DrawLegend();

    unsigned char Pixels[Width * (MaxMapHeight + LegendHeight) * 3];
    unsigned char Colours[256][3];
    QImage Canvas; // over Pixels: the map's rows, then the legend
    XnUInt32 ShownWidth, ShownHeight;
    int Near, Far, Step;                 // millimetres
    int LegendNear, LegendFar;           // what the legend shows now
};

#endif
