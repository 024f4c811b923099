// talvorn-history's reader of a record's start time: every text it takes must
// be a whole date and time of day with seconds and a UTC offset, and give the
// instant the C library's timegm gives for it.
#include "Require.h"
#include "HistoryTime.h"

#include <ctime>
#include <stddef.h>
#include <stdint.h>
#include <string>

namespace
{
// "YYYY-MM-DDTHH:MM:SS" then "Z" or "+HH:MM" / "-HH:MM"; the T may be a space.
const char Shape[] = "dddd-dd-ddTdd:dd:dd";
const size_t ShapeLength = sizeof Shape - 1;
const size_t OffsetLength = 6;
const int MaxOffsetHours = 14; // the furthest time zones from UTC

int Number(const std::string& Text, size_t At, size_t Digits)
{
    return std::stoi(Text.substr(At, Digits));
}

bool Matches(const std::string& Text)
{
    for (size_t i = 0; i < ShapeLength; ++i) {
        const char C = Text[i];
        const bool Ok = Shape[i] == 'd' ? C >= '0' && C <= '9' : Shape[i] == 'T' ? C == 'T' || C == ' ' : C == Shape[i];
        if (!Ok)
            return false;
    }
    if (Text.size() == ShapeLength + 1)
        return Text[ShapeLength] == 'Z';
    const std::string Offset = Text.substr(ShapeLength);
    return Text.size() == ShapeLength + OffsetLength && (Offset[0] == '+' || Offset[0] == '-') && Offset[1] >= '0' &&
           Offset[1] <= '9' && Offset[2] >= '0' && Offset[2] <= '9' && Offset[3] == ':' && Offset[4] >= '0' &&
           Offset[4] <= '9' && Offset[5] >= '0' && Offset[5] <= '9';
}

// The instant by the C library, and whether the fields name a real time.
bool Oracle(const std::string& Text, time_t* Utc)
{
    tm Fields = {};
    Fields.tm_year = Number(Text, 0, 4) - 1900;
    Fields.tm_mon = Number(Text, 5, 2) - 1;
    Fields.tm_mday = Number(Text, 8, 2);
    Fields.tm_hour = Number(Text, 11, 2);
    Fields.tm_min = Number(Text, 14, 2);
    Fields.tm_sec = Number(Text, 17, 2);
    long Offset_s = 0;
    if (Text.size() > ShapeLength + 1) {
        const int Hours = Number(Text, ShapeLength + 1, 2), Minutes = Number(Text, ShapeLength + 4, 2);
        if (Hours > MaxOffsetHours || Minutes > 59)
            return false;
        Offset_s = (Text[ShapeLength] == '-' ? -1 : 1) * (Hours * 3600L + Minutes * 60L);
    }
    const tm Asked = Fields;
    if (Asked.tm_mon > 11 || Asked.tm_mday < 1 || Asked.tm_hour > 23 || Asked.tm_min > 59 || Asked.tm_sec > 60)
        return false;
    // A day past its month's end comes back as a day of the next month.
    tm Day = Asked;
    Day.tm_sec = 0;
    timegm(&Day);
    if (Day.tm_mday != Asked.tm_mday)
        return false;
    const time_t Local = timegm(&Fields);
    *Utc = Local - Offset_s;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    const std::string Text(reinterpret_cast<const char*>(Data), Size);
    time_t Utc = 0;
    const bool Taken = HistoryTime::ParseRecordTime(Text, &Utc);
    Trace("ParseTime", Taken);
    if (!Taken)
        return 0;
    Require(Text.size() >= ShapeLength && Matches(Text), "only a whole date, time and offset");
    time_t Expected = 0;
    Require(Oracle(Text, &Expected), "only a date and time that exist");
    Require(Utc == Expected, "the instant timegm gives");
    return 0;
}
