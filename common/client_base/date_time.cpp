// Day arithmetic follows the stored format's own rule (every fourth year is a
// leap year), not the Gregorian calendar, so that counts match stored ones.

#include "util/date_time.h"

#include "vxlx/error.h"
#include "win32/time.h"

namespace {

constexpr std::uint32_t first_year = 1992;
constexpr std::uint32_t end_year = 2060;  // the first year from_seconds refuses
constexpr std::uint32_t seconds_per_day = 86400;
constexpr std::uint32_t days_before_month[12] = {0, 31, 59, 90, 120, 151,
                                                 181, 212, 243, 273, 304, 334};

bool is_known_month(std::uint32_t month) {
    return month >= 1 && month <= 12;
}

std::uint32_t days_since_1992(const VXLX_date_time& time) {
    // Unsigned subtraction needs a year of at least 1992, since an earlier one would wrap to a
    // huge count.
    const std::uint32_t years = time.year - first_year;
    // (years + 3) / 4 counts the leap days of the years already finished: 0 for 1992, 1 for 1993
    // to 1996, 2 for 1997.
    std::uint32_t days = 365 * years + (years + 3) / 4 + (time.day - 1);
    // A month outside 1 to 12 adds no days, which keeps the table index in range.
    if (is_known_month(time.month)) {
        days += days_before_month[time.month - 1];
        // The leap day counts from March on: 1 March 1992 gives 59 + 1 = 60.
        if (time.year % 4 == 0 && time.month > 2) ++days;
    }
    return days;
}

}  // namespace

VXLX_date_time::VXLX_date_time(const SYSTEMTIME& time) {
    if (time.wYear < first_year) return;
    year = time.wYear;
    month = time.wMonth;
    day = time.wDay;
    hour = time.wHour;
    minute = time.wMinute;
    second = time.wSecond;
    milliseconds = time.wMilliseconds;
    day_of_week = time.wDayOfWeek;
}

VXLX_date_time VXLX_date_time::from_local_time() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return VXLX_date_time(now);
}

std::uint32_t VXLX_date_time::to_seconds() const {
    return ((days_since_1992(*this) * 24 + hour) * 60 + minute) * 60 + second;
}

void VXLX_date_time::from_seconds(std::uint32_t seconds) {
    *this = VXLX_date_time();
    if (seconds == 0) return;
    VXLX_date_time next;
    for (;;) {
        next.year = year + 1;
        if (next.to_seconds() > seconds) break;
        // The object is reset before the throw, so a caller that catches the error does not see a
        // half-advanced year.
        if (next.year >= end_year) {
            *this = VXLX_date_time();
            VXLX_throw(VXLX_ERROR_DATE_OUT_OF_RANGE);
        }
        year = next.year;
    }
    // The year loop leaves next one year ahead, so it must come back before months are compared.
    next.year = year;
    for (; month < 12; ++month) {
        next.month = month + 1;
        if (next.to_seconds() > seconds) break;
    }
    // Only year and month have moved so far, so the difference is the offset into the month. An
    // offset of 90061 becomes day 2, 01:01:01.
    const std::uint32_t rest = seconds - to_seconds();
    second = rest % 60;
    minute = rest / 60 % 60;
    hour = rest / 3600 % 24;
    day = rest / seconds_per_day + 1;
    set_day_of_week();
}

void VXLX_date_time::set_day_of_week() {
    // Day 0, 1 January 1992, was a Wednesday, which is 3 when Sunday is 0.
    day_of_week = (to_seconds() / seconds_per_day + 3) % 7;
}

SYSTEMTIME VXLX_date_time::to_system_time() const {
    SYSTEMTIME time{};
    time.wYear = WORD(year);
    time.wMonth = WORD(month);
    time.wDayOfWeek = WORD(day_of_week);
    time.wDay = WORD(day);
    time.wHour = WORD(hour);
    time.wMinute = WORD(minute);
    time.wSecond = WORD(second);
    time.wMilliseconds = WORD(milliseconds);
    return time;
}

// Windows gives minutes to add to local time to reach UTC; the result is in seconds. One hour
// ahead of UTC gives -3600, and a failed call gives 0, the same as UTC itself.
std::int32_t time_zone_bias() {
    TIME_ZONE_INFORMATION zone{};
    switch (GetTimeZoneInformation(&zone)) {
    case TIME_ZONE_ID_STANDARD:
        return (zone.Bias + zone.StandardBias) * 60;
    case TIME_ZONE_ID_DAYLIGHT:
        return (zone.Bias + zone.DaylightBias) * 60;
    case TIME_ZONE_ID_UNKNOWN:
        return zone.Bias * 60;
    default:
        return 0;
    }
}
