// Time calls over a fake clock: conversions, local time and the time-zone
// description under POSIX zone strings, tick count and sleep.

#include "win32/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "win32/clock_test_hooks.h"

namespace {

using win32::FakeClock;
using win32::ScopedClock;
using win32::ScopedTimeZone;

// Runs the time calls against fixed instants and zone strings, so that most expectations do not
// depend on the machine's zone or the present moment. Inputs come from utc, which leaves the
// weekday at 0, and join packs a FILETIME into one number for comparison. A FakeClock is declared
// before the ScopedClock that makes it current and therefore outlives it; the calls then read it
// through win32::current_clock().
SYSTEMTIME utc(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0,
               WORD ms = 0) {
    return SYSTEMTIME{year, month, 0, day, hour, minute, second, ms};
}

std::uint64_t join(const FILETIME& time) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

TEST(Time, SystemTimeAndFileTimeConvertBothWays) {
    struct Case {
        const char* name;
        SYSTEMTIME time;
        std::uint64_t filetime;
        // Expected weekday, counted from Sunday as 0.
        WORD day_of_week;
    };
    // The counts can be checked by hand: 1970-01-01 is 134774 days * 86400 seconds * 10000000 =
    // 116444736000000000.
    const Case cases[] = {
        {"start of the scale, a Monday", utc(1601, 1, 1), 0, 1},
        {"Unix epoch, a Thursday", utc(1970, 1, 1), 116444736000000000ULL, 4},
        {"leap day with milliseconds", utc(2024, 2, 29, 12, 34, 56, 789), 133536836967890000ULL, 4},
        {"last millisecond of 2099", utc(2099, 12, 31, 23, 59, 59, 999), 157469183999990000ULL, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILETIME file{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.time, &file));
        EXPECT_EQ(join(file), c.filetime);
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&file, &back));
        // The way back computes the weekday that the input left at 0, so the expected value needs
        // it before the comparison.
        SYSTEMTIME expected = c.time;
        expected.wDayOfWeek = c.day_of_week;
        // SYSTEMTIME is eight WORDs without padding, so comparing bytes compares all fields.
        EXPECT_EQ(std::memcmp(&back, &expected, sizeof back), 0)
            << back.wYear << "-" << back.wMonth << "-" << back.wDay << " dow " << back.wDayOfWeek;
    }

    // Each entry breaks one rule: a year before 1601, February 29 in a common year, month 13,
    // April 31, hour 24 and 1000 milliseconds.
    const SYSTEMTIME invalid[] = {utc(1600, 12, 31), utc(2023, 2, 29), utc(2024, 13, 1),
                                  utc(2024, 4, 31), utc(2024, 1, 1, 24), utc(2024, 1, 1, 0, 0, 0, 1000)};
    for (const SYSTEMTIME& t : invalid) {
        FILETIME file{};
        EXPECT_FALSE(SystemTimeToFileTime(&t, &file)) << t.wYear << "-" << t.wMonth << "-" << t.wDay;
    }
    // This is the count 0x8000000000000000, the smallest one refused.
    const FILETIME too_large{0, 0x80000000};
    SYSTEMTIME out{};
    EXPECT_FALSE(FileTimeToSystemTime(&too_large, &out));
    EXPECT_FALSE(FileTimeToSystemTime(nullptr, &out));
}

TEST(Time, FakeClockDrivesTimeTickAndSleep) {
    // POSIX offsets count westward, so CET-1 means UTC+1. Daylight time runs from the last Sunday
    // of March to the last Sunday of October, ending at 3:00 local time.
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    FakeClock clock(utc(2024, 7, 1, 10, 0, 0, 250));
    ScopedClock use(clock);

    SYSTEMTIME now{};
    GetSystemTime(&now);
    EXPECT_EQ(now.wHour, 10);
    EXPECT_EQ(now.wMilliseconds, 250);
    GetLocalTime(&now);
    EXPECT_EQ(now.wHour, 12);  // daylight time, UTC+2
    EXPECT_EQ(now.wMilliseconds, 250);
    EXPECT_EQ(now.wDayOfWeek, 1);

    EXPECT_EQ(GetTickCount(), 0u);
    Sleep(1500);
    EXPECT_EQ(GetTickCount(), 1500u);
    GetSystemTime(&now);
    // Sleep moved the fake clock instead of waiting: 0.250 s + 1.500 s = 1.750 s.
    EXPECT_EQ(now.wSecond, 1);
    EXPECT_EQ(now.wMilliseconds, 750);

    clock.set_utc(utc(2024, 12, 31, 23, 30));
    // 23:30 UTC in winter is 00:30 local time, which carries the date into the next year.
    GetLocalTime(&now);
    EXPECT_EQ(now.wYear, 2025);
    EXPECT_EQ(now.wHour, 0);
    EXPECT_EQ(GetTickCount(), 1500u) << "setting the date leaves the tick count alone";

    // The tick count is 32 bits and wraps.
    clock.advance(0x100000000ULL - 1500);
    // 1500 + (2^32 - 1500) = 2^32, whose low 32 bits are 0.
    EXPECT_EQ(GetTickCount(), 0u);
}

TEST(Time, ScopedClockRestoresThePreviousClock) {
    // Kept as a reference so that addresses can be compared: the very same clock object has to
    // come back.
    win32::Clock& real = win32::current_clock();
    {
        FakeClock outer;
        ScopedClock use_outer(outer);
        {
            FakeClock inner(utc(2001, 1, 1));
            ScopedClock use_inner(inner);
            EXPECT_EQ(&win32::current_clock(), &inner);
        }
        EXPECT_EQ(&win32::current_clock(), &outer);
    }
    EXPECT_EQ(&win32::current_clock(), &real);
    // The real clock agrees with the C library's idea of now.
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const auto unix_now = static_cast<std::int64_t>((join(now) - win32::filetime_unix_epoch) / 10000000);
    // The two clocks are read one after the other, so a few seconds of difference are allowed.
    EXPECT_LE(std::abs(unix_now - static_cast<std::int64_t>(std::time(nullptr))), 5);
}

TEST(Time, TimeZoneInformationFollowsTheZoneRules) {
    struct Case {
        const char* name;
        const char* tz;
        SYSTEMTIME when;
        DWORD id;
        // Bias is the minutes to add to local standard time to reach UTC, so zones east of
        // Greenwich are negative: UTC+1 gives -60. The daylight bias is added on top during
        // daylight time.
        LONG bias, daylight_bias;
        const char16_t* standard_name;
        const char16_t* daylight_name;
        // The fields run year, month, weekday, day, hour, so {0, 3, 0, 5, 2, ...} is the last
        // Sunday of March at 2:00. The hour is wall time before the change, which is why the
        // return to CET is stated as 3 and not 2.
        SYSTEMTIME daylight_date, standard_date;  // rule fields only
        WORD local_hour, local_minute;
    };
    // Zones without daylight time report both dates as all zeros.
    const SYSTEMTIME none{};
    const Case cases[] = {
        {"central Europe in January", "CET-1CEST,M3.5.0,M10.5.0/3", utc(2024, 1, 15, 12), TIME_ZONE_ID_STANDARD,
         -60, -60, u"CET", u"CEST", {0, 3, 0, 5, 2, 0, 0, 0}, {0, 10, 0, 5, 3, 0, 0, 0}, 13, 0},
        {"central Europe in July", "CET-1CEST,M3.5.0,M10.5.0/3", utc(2024, 7, 15, 12), TIME_ZONE_ID_DAYLIGHT,
         -60, -60, u"CET", u"CEST", {0, 3, 0, 5, 2, 0, 0, 0}, {0, 10, 0, 5, 3, 0, 0, 0}, 14, 0},
        {"US east: second and first Sunday", "EST5EDT,M3.2.0,M11.1.0", utc(2024, 7, 15, 12),
         TIME_ZONE_ID_DAYLIGHT, 300, -60, u"EST", u"EDT", {0, 3, 0, 2, 2, 0, 0, 0},
         {0, 11, 0, 1, 2, 0, 0, 0}, 8, 0},
        {"India, half-hour offset, no daylight", "IST-5:30", utc(2024, 7, 15, 12), TIME_ZONE_ID_UNKNOWN,
         -330, 0, u"IST", u"", none, none, 17, 30},
        {"UTC", "UTC0", utc(2024, 1, 15, 12), TIME_ZONE_ID_UNKNOWN, 0, 0, u"UTC", u"", none, none, 12, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTimeZone zone(c.tz);
        FakeClock clock(c.when);
        ScopedClock use(clock);
        TIME_ZONE_INFORMATION info;
        // The structure starts full of junk, so a field that the call leaves unwritten cannot pass
        // as a zero date or an empty name.
        std::memset(&info, 0xCC, sizeof info);
        EXPECT_EQ(GetTimeZoneInformation(&info), c.id);
        EXPECT_EQ(info.Bias, c.bias);
        EXPECT_EQ(info.StandardBias, 0);
        EXPECT_EQ(info.DaylightBias, c.daylight_bias);
        EXPECT_EQ(std::u16string(info.StandardName), c.standard_name);
        EXPECT_EQ(std::u16string(info.DaylightName), c.daylight_name);
        EXPECT_EQ(std::memcmp(&info.DaylightDate, &c.daylight_date, sizeof(SYSTEMTIME)), 0)
            << "daylight from month " << info.DaylightDate.wMonth << " occurrence " << info.DaylightDate.wDay
            << " hour " << info.DaylightDate.wHour;
        EXPECT_EQ(std::memcmp(&info.StandardDate, &c.standard_date, sizeof(SYSTEMTIME)), 0)
            << "standard from month " << info.StandardDate.wMonth << " occurrence "
            << info.StandardDate.wDay << " hour " << info.StandardDate.wHour;
        SYSTEMTIME local{};
        GetLocalTime(&local);
        // GetLocalTime has to agree with the same zone and clock: US east in July is 12 - 4 = 8.
        EXPECT_EQ(local.wHour, c.local_hour);
        EXPECT_EQ(local.wMinute, c.local_minute);
    }
    EXPECT_EQ(GetTimeZoneInformation(nullptr), TIME_ZONE_ID_INVALID);
}

TEST(Time, FileTimeToLocalFileTimeTakesTheOffsetOfThatInstant) {
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        const char* name;
        SYSTEMTIME utc_time;
        WORD local_hour;
    };
    const Case cases[] = {
        {"winter: one hour east", utc(2024, 1, 15, 12), 13},
        {"summer: two hours east", utc(2024, 7, 15, 12), 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILETIME file{}, local{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.utc_time, &file));
        ASSERT_TRUE(FileTimeToLocalFileTime(&file, &local));
        SYSTEMTIME shown{};
        ASSERT_TRUE(FileTimeToSystemTime(&local, &shown));
        EXPECT_EQ(shown.wHour, c.local_hour);
        // Noon UTC plus one or two hours stays on the same date.
        EXPECT_EQ(shown.wDay, c.utc_time.wDay);
    }
    FILETIME out{};
    const FILETIME too_large{0, 0x80000000};
    EXPECT_FALSE(FileTimeToLocalFileTime(&too_large, &out));
    EXPECT_FALSE(FileTimeToLocalFileTime(nullptr, &out));
    // Replaces the first zone for the last check, while that zone's scope is still open.
    ScopedTimeZone west("EST5");
    const FILETIME start{0, 0};  // 1601-01-01 00:00 UTC: five hours west lies before the scale
    EXPECT_FALSE(FileTimeToLocalFileTime(&start, &out));
}

}  // namespace
