#ifndef HISTORYTIME_H
#define HISTORYTIME_H

#include <ctime>
#include <string>

// The times the history reads: a record's start, and the bounds and durations a
// user gives.
class HistoryTime
{
public:
    static constexpr long SecondsPerMinute = 60;
    static constexpr long SecondsPerHour = 3600;
    static constexpr long SecondsPerDay = 86400;

    // A record's time: date, time and UTC offset, e.g. 2024-05-01T10:03:07+02:00.
    static bool ParseRecordTime(const std::string& Text, time_t* Utc);
    // A bound given by the user: a date, or a date and time (T or a space between,
    // seconds optional), local or with its UTC offset (Z or +HH:MM). A start is its
    // first second; an end (Until) the last second of the day, minute or second named.
    // Also relative to Now: a duration ago (7d, 12h, 30min, 2w, 90s), "today" and
    // "yesterday" (local days; as an end, their last second).
    static bool ParseBound(const std::string& Text, bool Until, time_t Now, time_t* Utc);
    // A duration: a whole number and its unit, s, min, h, d or w (7d, 36h); more
    // than zero and at most MaxDuration_s.
    static constexpr long long MaxDuration_s = 100LL * 366 * SecondsPerDay;
    static bool ParseDuration(const std::string& Text, long long* Seconds);
    // A duration for people, in its largest whole unit when exact (7 days, 36 h).
    static std::string DurationText(long long Seconds);
};

#endif
