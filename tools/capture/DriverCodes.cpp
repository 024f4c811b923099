/*
 * Turns a driver operation's name and result code into a line of text for people. A single
 * constant table holds the known pairs, Find searches it, and Describe_Code formats what was
 * found, or says that the code is unknown. The operation is part of the key because the same
 * number means different things: -1 is a failed request for GetDistanceIntensity but a missing
 * frame for Acquire.
 */
#include "DriverCodes.h"

#include <cstdio>
#include <cstring>

namespace CaptureTool {

namespace {

struct Code_Meaning
{
    const char* Operation;
    int Code;
    const char* Meaning;
    bool System_Call; // the code reports a failed call whose errno is worth showing
};

// As RangeScanner.h and DepthRig.h document them.
const Code_Meaning Meanings[] = {
    {"Open", -1, "the device cannot be opened", true},
    {"Open", -2, "no SCIP 2.0 answer to the switch request", false},
    {"Open", -3, "the laser could not be switched on", false},
    {"GetDistanceIntensity", -1, "the request could not be sent", true},
    {"GetDistanceIntensity", -2, "no reply, or a reply line that is not the expected one, in time", false},
    {"GetDistanceIntensity", -3, "the scan was refused (its status is not 00; the laser may be off)", false},
    {"GetDistanceIntensity", -4, "a damaged reply: bad time stamp or check sum", false},
    {"GetDistanceIntensity", -5, "more values than the requested steps", false},
    {"GetDistanceIntensity", -6, "steps outside 0 to 9999", false},
    {"Init", -1, "no memory for the frame arrays, or OpenNI could not allocate its error list", false},
    {"Init", -2, "OpenNI could not start from the XML file", false},
    {"Init", -3, "no depth generator", false},
    {"Init", -4, "no image generator", false},
    {"Init", -5, "the depth generator refuses the image generator's view point", false},
    {"Init", -6, "no tilt motor device (USB 045e:02b0), or it cannot be opened", false},
    {"Init", -7, "the LED could not be set", false},
    {"Acquire", -1, "no new frame from OpenNI", false},
    {"SetTiltAngle", -1, "no tilt motor device", false},
    {"SetTiltAngle", -2, "the tilt request was not accepted", false},
    {"SetTiltAngle", -3, "the motor did not stop moving in time", false},
    {"SetTiltAngle", -4, "the motor reports a failed move", false},
    {"SaveImage", -1, "the picture could not be written", true},
    {"SaveDepth", -3, "the file cannot be created", true},
    {"SaveDepth", -4, "a write failed", true},
    {"SaveCloud", -3, "the file cannot be created", true},
    {"SaveCloud", -4, "a write failed", true},
};

// Compares the number first and the name only when the number fits. The first matching entry wins,
// so a pair entered twice would show only its earlier text. A pair not in the table gives nullptr.
const Code_Meaning* Find(const char* Operation, int Code)
{
    for (const Code_Meaning& Entry : Meanings)
        if (Entry.Code == Code && strcmp(Entry.Operation, Operation) == 0)
            return &Entry;
    return nullptr;
}

} // namespace

// Returns Text itself, so the call can stand directly in a print statement's arguments. Output
// longer than Size is cut, still with its terminator. For SaveDepth, -4 and ENOSPC the result
// reads "SaveDepth error -4 (a write failed: No space left on device)"; with Errno 0 the part from
// the colon on is left out.
const char* Describe_Code(char* Text, size_t Size, const char* Operation, int Code, int Errno)
{
    const Code_Meaning* Entry = Find(Operation, Code);
    if (Entry == nullptr)
        snprintf(Text, Size, "%s error %d (a code the driver does not document)", Operation, Code);
    else if (Entry->System_Call && Errno != 0)
        snprintf(Text, Size, "%s error %d (%s: %s)", Operation, Code, Entry->Meaning, strerror(Errno));
    else
        snprintf(Text, Size, "%s error %d (%s)", Operation, Code, Entry->Meaning);
    return Text;
}

} // namespace CaptureTool
