#ifndef CONVERT_H
#define CONVERT_H

namespace CaptureTool {

// talvorn-capture convert: X.ply and X.pcd beside each X.cloud, X-depth.png
// beside each X.depth. Every file is tried; returns the exit status of the
// first failure, or ExitDone.
int Convert(int Count, char** Files);

} // namespace CaptureTool

#endif
