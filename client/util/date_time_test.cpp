// The date and time record: its seconds count, its construction from system
// time, and the zone bias under real zone rules on a fake clock.

#include "util/date_time.h"

#include "win32/clock_test_hooks.h"

#include <gtest/gtest.h>

namespace {

// These tests build system times by hand and check the seconds count, the fallback for early years
// and the zone bias. The zone test fixes the clock and the zone rules for each case, so its
// results do not depend on the host's settings. This helper leaves seconds, milliseconds and
// weekday at zero, and tests that need them set them afterwards.
SYSTEMTIME system_time(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0) {
    SYSTEMTIME time{};
    time.wYear = year;
    time.wMonth = month;
    time.wDay = day;
    time.wHour = hour;
    time.wMinute = minute;
    return time;
}

TEST(DateTime, ToSeconds) {
    struct Case { const char* name; SYSTEMTIME time; std::uint32_t seconds; };
    // For 1 March 2000 the eight full years give 8 * 365 days plus 2 leap days, for 1992 and 1996.
    // January and February add 59, and the leap day of 2000 itself adds 1.
    const Case cases[] = {
        {"epoch", system_time(1992, 1, 1), 0},
        {"after leap February", system_time(1992, 3, 1), 60 * 86400},
        {"a leap year later", system_time(1993, 1, 1), 366 * 86400},
        {"time of day", system_time(1992, 1, 2, 1, 2), 86400 + 3600 + 120},
        {"2000 counts as leap", system_time(2000, 3, 1), (8 * 365 + 2 + 59 + 1) * 86400},
        {"damaged month adds no month days", system_time(1992, 13, 1), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VXLX_date_time(c.time).to_seconds(), c.seconds);
    }
}

TEST(DateTime, YearsBefore1992GiveTheDefault) {
    SYSTEMTIME old = system_time(1991, 12, 31, 23, 59);
    old.wDayOfWeek = 2;
    const VXLX_date_time date(old);
    EXPECT_EQ(date.year, 1992u);
    // The weekday is 3, the default, and not the 2 passed in, so nothing of the early time was
    // taken over.
    EXPECT_EQ(date.day_of_week, 3u);
    EXPECT_EQ(date.to_seconds(), 0u);

    SYSTEMTIME recent = system_time(2024, 2, 29, 13, 14);
    recent.wSecond = 15;
    recent.wMilliseconds = 16;
    recent.wDayOfWeek = 4;
    const VXLX_date_time copied(recent);
    EXPECT_EQ(copied.month, 2u);
    EXPECT_EQ(copied.milliseconds, 16u);
    EXPECT_EQ(copied.day_of_week, 4u);
}

TEST(DateTime, LocalTimeAndBiasFollowTheZone) {
    struct Case { const char* name; const char* zone; SYSTEMTIME utc; std::int32_t bias; WORD hour; };
    // The zone strings use the POSIX sign, where CET-1 lies one hour east of UTC. The bias has the
    // same sign: -3600 in winter and -7200 in summer.
    const Case cases[] = {
        {"CET in January", "CET-1CEST,M3.5.0,M10.5.0/3", system_time(2024, 1, 15, 10), -3600, 11},
        {"CEST in July", "CET-1CEST,M3.5.0,M10.5.0/3", system_time(2024, 7, 15, 10), -7200, 12},
        {"India", "IST-5:30", system_time(2024, 7, 15, 10), -19800, 15},
        {"UTC", "UTC0", system_time(2024, 7, 15, 10), 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake clock is declared before the object that installs it, so it is destroyed last
        // and stays valid while in use.
        win32::FakeClock clock(c.utc);
        win32::ScopedClock use_clock(clock);
        win32::ScopedTimeZone zone(c.zone);
        EXPECT_EQ(time_zone_bias(), c.bias);
        const VXLX_date_time local = VXLX_date_time::from_local_time();
        EXPECT_EQ(local.hour, c.hour);
        // The cast makes the sum signed before a negative bias is added. For India, 15:30 is 55800
        // seconds, and 55800 - 19800 is 36000, which is 10:00 UTC.
        EXPECT_EQ(static_cast<std::int64_t>(local.hour * 3600 + local.minute * 60) + c.bias,
                  10 * 3600) << "local time plus the bias is UTC";
    }
}

}  // namespace
