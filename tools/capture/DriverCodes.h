#ifndef DRIVERCODES_H
#define DRIVERCODES_H

#include <cstddef>

// The result codes that talvorn-capture reports, in words: those of the range
// finder (RangeScanner.h) and of the camera (DepthRig.h), one table for both.
namespace CaptureTool {

// "Operation error Code (meaning)" into Text, with the system's error text
// after the meaning when the code comes from a failed system call and
// Errno (taken right after the call) is not 0.
const char* Describe_Code(char* Text, size_t Size, const char* Operation, int Code, int Errno);

} // namespace CaptureTool

#endif
