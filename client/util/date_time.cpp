// Day arithmetic follows the stored format's own rule (every fourth year is a
// leap year), not the Gregorian calendar, so that counts match stored ones.

#include "util/date_time.h"

namespace {

// Turns a system time into a record and the record into seconds since the start of 1992, the
// earliest year it accepts. It also gives the zone's bias in seconds, which added to local time
// yields UTC.
constexpr std::uint32_t first_year = 1992;
constexpr std::uint32_t days_before_month[12] = {0, 31, 59, 90, 120, 151,
                                                 181, 212, 243, 273, 304, 334};

bool is_known_month(std::uint32_t month) {
    return month >= 1 && month <= 12;
}

std::uint32_t days_since_1992(const VXLX_date_time& time) {
    const std::uint32_t years = time.year - first_year;
    // (years + 3) / 4 counts the leap days of the years already over: 0 for 1992, 1 for 1993 and 2
    // for 2000. The current year's own leap day is added below, from March on.
    std::uint32_t days = 365 * years + (years + 3) / 4 + (time.day - 1);
    if (is_known_month(time.month)) {
        days += days_before_month[time.month - 1];
        if (time.year % 4 == 0 && time.month > 2) ++days;
    }
    return days;
}

}  // namespace

VXLX_date_time::VXLX_date_time(const SYSTEMTIME& time) {
    // An earlier year would make the unsigned year difference wrap, so the members keep their
    // defaults instead.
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
    // The unsigned 32-bit count reaches up to February 2128.
    return ((days_since_1992(*this) * 24 + hour) * 60 + minute) * 60 + second;
}

std::int32_t time_zone_bias() {
    TIME_ZONE_INFORMATION zone{};
    // Windows gives biases in minutes, so each result is multiplied by 60. The unknown state means
    // a zone without daylight saving changes, where the base bias is the whole answer; a failed
    // call gives 0.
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
