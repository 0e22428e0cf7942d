#pragma once
// The library's date and time record (eight u32 fields, as stored in records),
// its seconds count since 1992-01-01 and back, and the local time zone's bias.

#include "win32/time_records.h"
#include "win32/types.h"

#include <cstdint>
#include <type_traits>

struct VXLX_date_time {
    std::uint32_t year = 1992;
    std::uint32_t month = 1;  // 1-12
    std::uint32_t day = 1;
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::uint32_t second = 0;
    std::uint32_t milliseconds = 0;
    std::uint32_t day_of_week = 3;  // 0 = Sunday; 1992-01-01 was a Wednesday

    // 1992-01-01 00:00:00.000.
    VXLX_date_time() = default;
    // The fields of `time`; a year before 1992 gives the default instead.
    explicit VXLX_date_time(const SYSTEMTIME& time);
    // The local time now (GetLocalTime), with the same rule.
    static VXLX_date_time from_local_time();

    // Seconds since 1992-01-01 00:00:00, counting every year divisible by 4 as
    // a leap year and ignoring milliseconds; wraps modulo 2^32. A month outside
    // 1-12 (a damaged record) adds no days for the months before it.
    std::uint32_t to_seconds() const;

    // The moment `seconds` after 1992-01-01 00:00:00, by the same day rule,
    // with milliseconds 0 and the day of week set; 0 gives the default. A
    // moment in 2060 or later throws 0xE0000010 (the record is then the
    // default again).
    void from_seconds(std::uint32_t seconds);
    // Day of week from the date, 0 being Sunday.
    void set_day_of_week();
    // The fields as a SYSTEMTIME (each cut to 16 bits).
    SYSTEMTIME to_system_time() const;
};

// from_seconds past the last year the encoding serves.
inline constexpr std::uint32_t VXLX_ERROR_DATE_OUT_OF_RANGE = 0xE0000010;
static_assert(sizeof(VXLX_date_time) == 32);
static_assert(std::is_trivially_copyable_v<VXLX_date_time>);

// Signed seconds to add to local time to get UTC, for the zone's standard or
// daylight time as in force now; 0 when the zone cannot be read.
std::int32_t time_zone_bias();
