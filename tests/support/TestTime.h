#pragma once
// Points in local time for tests that check formatted dates.

#include <ctime>

// The local time of the date and clock time given (month 1 to 12), daylight saving as it falls.
inline std::time_t localTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::mktime(&t);
}
