/*
 * Prints the tool's messages and turns an export's result code into true, or into false with the
 * reason on standard error. Complain and Say both flush what stdio holds for standard output
 * first, so lines come out in the order they were made. Exported takes the system's error from the
 * shared buffers, so it has to follow its export before the next one runs.
 */
#include "CaptureMessages.h"

#include "DurableFile.h"

#include <unistd.h>

#include <climits>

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

void Say(const char* Format, ...)
{
    // Text longer than this is cut: vsnprintf returns the length it wanted, so anything from
    // sizeof Line up is written as sizeof Line - 1 bytes.
    char Line[PATH_MAX * 2 + 64];
    va_list Arguments;
    va_start(Arguments, Format);
    const int Length = vsnprintf(Line, sizeof Line, Format, Arguments);
    va_end(Arguments);
    fflush(stdout);
    if (Length > 0)
        DurableFile::Write_All(STDOUT_FILENO, Line, Length < static_cast<int>(sizeof Line) ? static_cast<size_t>(Length)
                                                                                         : sizeof Line - 1);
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
