/*
 * Converts dates to day counts and back in integer arithmetic by starting the year in March, which
 * puts the leap day at its end. Days are grouped into eras of 400 years or 146097 days, and the
 * era is rounded down so that negative years and days work too. The date functions do not check
 * their input.
 */
#pragma once
// Calendar arithmetic shared by the time calls: days since 1970-01-01 in the
// proleptic Gregorian calendar and back, and file time to Unix seconds.

#include <cstdint>
#include <ctime>

#include "win32/clock.h"

namespace win32::calendar {

struct Civil {
    int year;
    unsigned month;  // 1-12
    unsigned day;    // 1-31
};

// Days from 1970-01-01 (negative before it).
constexpr std::int64_t days_from_civil(int year, unsigned month, unsigned day) {
    // January and February belong to the year before: 2024-02-29 is the last day of year 2023
    // here.
    year -= month <= 2;
    const int era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    // March 1 gives 0, and February 29 gives (153 * 11 + 2) / 5 + 29 - 1 = 365.
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return std::int64_t{era} * 146097 + day_of_era - 719468;
}

constexpr Civil civil_from_days(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    // Leap days are taken out before the division, so day 146096, the last of an era, gives year
    // 399 and not 400.
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned mp = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const auto year = static_cast<int>(static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2));
    return {year, month, day};
}

constexpr bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table unchecked.
constexpr unsigned days_in_month(int year, unsigned month) {
    constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// Whole Unix seconds of a file time (rounded down).
inline std::time_t unix_seconds(std::uint64_t filetime) {
    // Before 1970 the unsigned subtraction wraps, and the cast turns the result into a negative
    // count.
    const auto intervals = static_cast<std::int64_t>(filetime - filetime_unix_epoch);
    // Division truncates toward zero, so a negative remainder takes off one more second: -1
    // interval gives 0 - 1 = -1.
    const std::int64_t seconds = intervals / 10000000 - (intervals % 10000000 < 0 ? 1 : 0);
    return static_cast<std::time_t>(seconds);
}

}  // namespace win32::calendar
