#include "CaptureMessages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace CaptureTool {

const char Program[] = "talvorn-capture";

void Complain(const char* Format, ...)
{
    fflush(stdout);
    va_list Arguments;
    va_start(Arguments, Format);
    fprintf(stderr, "%s: ", Program);
    vfprintf(stderr, Format, Arguments);
    fputc('\n', stderr);
    va_end(Arguments);
}

int UsageError(const char* Format, const char* Argument)
{
    fprintf(stderr, "%s: ", Program);
    fprintf(stderr, Format, Argument);
    fprintf(stderr, " (see --help)\n");
    return ExitUsage;
}

CaptureExports& Run_Exports()
{
    static CaptureExports Exports; // fixed buffers of the whole run: nothing is allocated per frame
    return Exports;
}

// Exports vanish whole on failure, so the message can say nothing was left.
bool Exported(char Result, const char* Path)
{
    if (Result == CaptureExports::Done)
        return true;
    if (!CaptureExports::HasErrno(Result))
        Complain("%s: %s (nothing written)", Path, CaptureExports::ResultText(Result));
    else
        Complain("%s: %s: %s (nothing written)", Path, CaptureExports::ResultText(Result),
                 strerror(Run_Exports().Error()));
    return false;
}

} // namespace CaptureTool
