/*
 * Parses a bounded decimal integer, writing the result only on success.
 */
#include "OptionText.h"

#include <cerrno>
#include <cstdlib>

bool Parse_Int(const char* Text, int Min, int Max, int* Value)
{
    char* End = nullptr;
    // strtol leaves errno alone on success, so a stale value would look like an overflow.
    errno = 0;
    const long Parsed = strtol(Text, &End, 10);
    if (errno != 0 || End == Text || *End != '\0' || Parsed < Min || Parsed > Max)
        return false;
    *Value = static_cast<int>(Parsed);
    return true;
}
