// The times of the records and of the command line.
#include "HistoryTime.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace {

const long SecondsPerMinute = HistoryTime::SecondsPerMinute;
const long SecondsPerHour = HistoryTime::SecondsPerHour;
const long SecondsPerDay = HistoryTime::SecondsPerDay;

// A date, then optionally a time of day, then optionally its UTC offset:
// YYYY-MM-DD[(T| )HH:MM[:SS]][Z|(+|-)HH:MM].
struct ClockText
{
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    bool HasTime = false;
    bool HasSeconds = false;
    bool HasOffset = false;
    long Offset_s = 0;
};

const int MaxOffsetHours = 14; // the furthest time zones from UTC

// Exactly Count digits at *Text, within [Min, Max].
bool Digits(const char** Text, int Count, int Min, int Max, int* Value)
{
    int V = 0;
    for (int i = 0; i < Count; i++) {
        const char C = (*Text)[i];
        if (C < '0' || C > '9')
            return false;
        V = V * 10 + (C - '0');
    }
    if (V < Min || V > Max)
        return false;
    *Text += Count;
    *Value = V;
    return true;
}

bool Skip(const char** Text, char C)
{
    if (**Text != C)
        return false;
    (*Text)++;
    return true;
}

bool LeapYear(int Year)
{
    return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
}

int DaysInMonth(int Year, int Month)
{
    static const int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return Month == 2 && LeapYear(Year) ? 29 : Days[Month - 1];
}

bool ReadClock(const char* Text, ClockText* C)
{
    if (!Digits(&Text, 4, 0, 9999, &C->Year) || !Skip(&Text, '-') || !Digits(&Text, 2, 1, 12, &C->Month) ||
        !Skip(&Text, '-') || !Digits(&Text, 2, 1, DaysInMonth(C->Year, C->Month), &C->Day))
        return false;
    if (Skip(&Text, 'T') || Skip(&Text, ' ')) {
        C->HasTime = true;
        if (!Digits(&Text, 2, 0, 23, &C->Hour) || !Skip(&Text, ':') || !Digits(&Text, 2, 0, 59, &C->Minute))
            return false;
        // 60: a leap second
        if (Skip(&Text, ':')) {
            C->HasSeconds = true;
            if (!Digits(&Text, 2, 0, 60, &C->Second))
                return false;
        }
        const char Sign = *Text;
        if (Skip(&Text, 'Z')) {
            C->HasOffset = true;
        } else if (Skip(&Text, '+') || Skip(&Text, '-')) {
            int Hours, Minutes;
            if (!Digits(&Text, 2, 0, MaxOffsetHours, &Hours) || !Skip(&Text, ':') ||
                !Digits(&Text, 2, 0, 59, &Minutes))
                return false;
            C->HasOffset = true;
            C->Offset_s = (Sign == '-' ? -1 : 1) * (Hours * SecondsPerHour + Minutes * SecondsPerMinute);
        }
    }
    return *Text == '\0';
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
long long DaysFromCivil(int Year, int Month, int Day)
{
    const int Y = Year - (Month <= 2);
    const long long Era = (Y >= 0 ? Y : Y - 399) / 400;
    const long long YearOfEra = Y - Era * 400;
    const long long DayOfYear = (153 * (Month + (Month > 2 ? -3 : 9)) + 2) / 5 + Day - 1;
    const long long DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
    return Era * 146097 + DayOfEra - 719468;
}

// The instant of a clock reading with its offset; false when time_t cannot hold it.
bool InstantOf(const ClockText& C, time_t* Utc)
{
    const long long Seconds = DaysFromCivil(C.Year, C.Month, C.Day) * SecondsPerDay + C.Hour * SecondsPerHour +
                              C.Minute * SecondsPerMinute + C.Second - C.Offset_s;
    if (Seconds < std::numeric_limits<time_t>::min() || Seconds > std::numeric_limits<time_t>::max())
        return false;
    *Utc = static_cast<time_t>(Seconds);
    return true;
}

// mktime, whose -1 is also the second before 1970: only errno tells a failure.
bool MakeLocal(struct tm* Local, time_t* Utc)
{
    Local->tm_isdst = -1;
    errno = 0;
    const time_t Instant = mktime(Local);
    if (Instant == static_cast<time_t>(-1) && errno != 0)
        return false;
    *Utc = Instant;
    return true;
}

// The instant of a clock reading in the local time zone (mktime carries a day or
// minute past its end over).
bool LocalInstant(const ClockText& C, time_t* Utc)
{
    struct tm Local = {};
    Local.tm_year = C.Year - 1900;
    Local.tm_mon = C.Month - 1;
    Local.tm_mday = C.Day;
    Local.tm_hour = C.Hour;
    Local.tm_min = C.Minute;
    Local.tm_sec = C.Second;
    return MakeLocal(&Local, Utc);
}


struct DurationUnit
{
    const char* Name;
    long long Seconds;
    const char* Singular; // for people
    const char* Plural;
};
// Largest first: a duration for people takes the largest unit that divides it.
const DurationUnit Units[] = {
    {"w", 7 * HistoryTime::SecondsPerDay, "week", "weeks"},
    {"d", HistoryTime::SecondsPerDay, "day", "days"},
    {"h", HistoryTime::SecondsPerHour, "hour", "hours"},
    {"min", HistoryTime::SecondsPerMinute, "minute", "minutes"},
    {"s", 1, "second", "seconds"},
};

const char Today[] = "today";
const char Yesterday[] = "yesterday";

// The local midnight that starts the day DaysBack days before Now's.
bool LocalMidnight(time_t Now, int DaysBack, time_t* Utc)
{
    struct tm Local;
    if (localtime_r(&Now, &Local) == nullptr)
        return false;
    Local.tm_mday -= DaysBack;
    Local.tm_hour = Local.tm_min = Local.tm_sec = 0;
    return MakeLocal(&Local, Utc);
}

// today and yesterday: from their first second, or as an end up to their last.
bool NamedDay(const std::string& Text, bool Until, time_t Now, time_t* Utc)
{
    const int DaysBack = Text == Today ? 0 : Text == Yesterday ? 1 : -1;
    if (DaysBack < 0)
        return false;
    time_t Instant;
    if (!LocalMidnight(Now, Until ? DaysBack - 1 : DaysBack, &Instant))
        return false;
    *Utc = Until ? Instant - 1 : Instant;
    return true;
}

} // namespace

bool HistoryTime::ParseDuration(const std::string& Text, long long* Seconds)
{
    size_t Digits = 0;
    long long Count = 0;
    while (Digits < Text.size() && Text[Digits] >= '0' && Text[Digits] <= '9') {
        Count = Count * 10 + (Text[Digits] - '0');
        if (Count > MaxDuration_s)
            return false;
        Digits++;
    }
    if (Digits == 0 || Count == 0)
        return false;
    const std::string Unit = Text.substr(Digits);
    for (const DurationUnit& U : Units)
        if (Unit == U.Name) {
            if (Count > MaxDuration_s / U.Seconds)
                return false;
            *Seconds = Count * U.Seconds;
            return true;
        }
    return false;
}

std::string HistoryTime::DurationText(long long Seconds)
{
    for (const DurationUnit& U : Units)
        if (Seconds != 0 && Seconds % U.Seconds == 0) {
            const long long Count = Seconds / U.Seconds;
            return std::to_string(Count) + " " + (Count == 1 ? U.Singular : U.Plural);
        }
    return std::to_string(Seconds) + " seconds";
}

bool HistoryTime::ParseRecordTime(const std::string& Text, time_t* Utc)
{
    ClockText C;
    return ReadClock(Text.c_str(), &C) && C.HasSeconds && C.HasOffset && Text.size() == strlen(Text.c_str()) &&
           InstantOf(C, Utc);
}

bool HistoryTime::ParseBound(const std::string& Text, bool Until, time_t Now, time_t* Utc)
{
    if (Text.size() != strlen(Text.c_str()))
        return false;
    if (NamedDay(Text, Until, Now, Utc))
        return true;
    long long Ago;
    if (ParseDuration(Text, &Ago)) {
        // Before what time_t holds (32 bits on the robot): no such bound.
        const long long Instant = static_cast<long long>(Now) - Ago;
        if (Instant < static_cast<long long>(std::numeric_limits<time_t>::min()))
            return false;
        *Utc = static_cast<time_t>(Instant);
        return true;
    }
    ClockText C;
    if (!ReadClock(Text.c_str(), &C))
        return false;
    // An end takes in the whole day, minute or second it names: up to the next one.
    if (Until) {
        if (!C.HasTime)
            C.Day++;
        else if (!C.HasSeconds)
            C.Minute++;
        else
            C.Second++;
    }
    time_t Instant;
    if (!(C.HasOffset ? InstantOf(C, &Instant) : LocalInstant(C, &Instant)))
        return false;
    *Utc = Until ? Instant - 1 : Instant;
    return true;
}
