#ifndef CAPTURESESSION_H
#define CAPTURESESSION_H

#include "CaptureOptions.h"

namespace CaptureTool {

// Loads the configuration, opens the devices the run needs and writes the
// frames and the scan. Returns talvorn-capture's exit status.
int Capture(const Options& Run);

} // namespace CaptureTool

#endif
