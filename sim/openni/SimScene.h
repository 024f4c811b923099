#ifndef SIMSCENE_H
#define SIMSCENE_H

// The synthetic scene of the simulated camera. The module renders it and the
// tests recompute it, so both take the formulas from here.
#include <cstdint>

namespace SimScene {

const char* const Vendor = "Talvorn";
const char* const DepthName = "SimKinectDepth";
const char* const ImageName = "SimKinectImage";

const unsigned FullWidth = 640;
const unsigned FullHeight = 480;
const unsigned SmallWidth = 320;
const unsigned SmallHeight = 240;
const unsigned FramesPerSecond = 30;

const double HorizontalFov_rad = 1.0145;
const double VerticalFov_rad = 0.7898;
const uint16_t MaxDepth_mm = 10000;

// Node properties an XML file (or a test) sets to play faults.
const char* const PropBlank = "TalvornSimBlank";                  // 1: no depth reading anywhere
const char* const PropRefuseViewPoint = "TalvornSimRefuseViewPoint"; // 1: SetViewPoint fails
const char* const PropFrameLimit = "TalvornSimFrameLimit";        // N > 0: no new data after N frames

struct Colour {
    uint8_t Red;
    uint8_t Green;
    uint8_t Blue;
};

// Square patches of 8 x 8 pixels carry no reading; the pattern moves with the frame.
inline bool HasReading(unsigned x, unsigned y, uint32_t frame)
{
    return (x / 8 + y / 8 + frame) % 5 != 0;
}

inline uint16_t DepthAt(unsigned x, unsigned y, uint32_t frame, bool blank)
{
    if (blank || !HasReading(x, y, frame))
        return 0;
    return static_cast<uint16_t>(800 + (x * 2 + y * 3 + frame * 7) % 3000);
}

inline Colour ColourAt(unsigned x, unsigned y, uint32_t frame)
{
    return Colour{static_cast<uint8_t>(x + frame), static_cast<uint8_t>(y * 2 + frame),
                  static_cast<uint8_t>(x + y + 3 * frame)};
}

} // namespace SimScene

#endif
