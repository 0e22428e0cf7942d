// The record's date encoding: seconds since 1992-01-01 and back, the last
// moment the encoding serves, a leap day and known weekdays.

#include "util/date_time.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/call_outcome.h"

namespace {

VXLX_date_time date(std::uint32_t year, std::uint32_t month, std::uint32_t day,
                    std::uint32_t hour = 0, std::uint32_t minute = 0, std::uint32_t second = 0) {
    VXLX_date_time time;
    time.year = year;
    time.month = month;
    time.day = day;
    time.hour = hour;
    time.minute = minute;
    time.second = second;
    // Has to follow the year, month and day, from which the weekday is worked out; the round trip
    // compares it too.
    time.set_day_of_week();
    return time;
}

TEST(TokenDates, SecondsAndBack) {
    struct Case { const char* name; VXLX_date_time time; std::uint32_t seconds; };
    // The counts can be checked by hand: 366 days of 86400 seconds give 31622400, and 31 + 29 days
    // give 5184000. The 2024 row is 11747 days plus 45015 seconds for 12:30:15. The last row is
    // 24837 days less one second.
    const Case cases[] = {
        {"the epoch", date(1992, 1, 1), 0},
        {"1992 has 366 days", date(1993, 1, 1), 31622400},
        {"after the leap day", date(1992, 3, 1), 5184000},
        {"a leap day", date(2024, 2, 29, 12, 30, 15), 1014985815},
        {"the last moment served", date(2059, 12, 31, 23, 59, 59), 2145916799},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.time.to_seconds(), c.seconds);
        VXLX_date_time back;
        back.from_seconds(c.seconds);
        EXPECT_EQ(back.to_seconds(), c.seconds);
        EXPECT_EQ(back.year, c.time.year);
        EXPECT_EQ(back.month, c.time.month);
        EXPECT_EQ(back.day, c.time.day);
        EXPECT_EQ(back.hour, c.time.hour);
        EXPECT_EQ(back.minute, c.time.minute);
        EXPECT_EQ(back.second, c.time.second);
        EXPECT_EQ(back.day_of_week, c.time.day_of_week);
        // The encoding counts whole seconds, so milliseconds come back as 0.
        EXPECT_EQ(back.milliseconds, 0u);
    }
}

TEST(TokenDates, ZeroIsTheDefaultAnd2060IsRefused) {
    // Starts from another date, so the 1992 values below must have been written by the call and
    // not left from construction.
    VXLX_date_time time = date(2000, 5, 6, 7, 8, 9);
    time.from_seconds(0);
    EXPECT_EQ(time.year, 1992u);
    EXPECT_EQ(time.month, 1u);
    EXPECT_EQ(time.day, 1u);
    EXPECT_EQ(time.day_of_week, 3u);

    // The conversion to seconds still accepts 2060 and gives 2145916800, one more than the last
    // moment served; only the way back refuses it.
    const std::uint32_t start_of_2060 = date(2060, 1, 1).to_seconds();
    EXPECT_EQ(thrown([&] { time.from_seconds(start_of_2060); }), 0xE0000010u);
    EXPECT_EQ(thrown([&] { time.from_seconds(0xFFFFFFFF); }), 0xE0000010u);
}

TEST(TokenDates, KnownWeekdays) {
    struct Case { const char* name; VXLX_date_time time; std::uint32_t weekday; };
    // Weekdays are numbered as in SYSTEMTIME, with Sunday as 0, so Monday is 1 and Saturday 6.
    const Case cases[] = {
        {"1992-01-01 was a Wednesday", date(1992, 1, 1), 3},
        {"2000-01-01 was a Saturday", date(2000, 1, 1), 6},
        {"2024-02-29 was a Thursday", date(2024, 2, 29), 4},
        {"2026-12-14 is a Monday", date(2026, 12, 14), 1},
        {"2059-12-31 is a Wednesday", date(2059, 12, 31), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.time.day_of_week, c.weekday);
    }
}

TEST(TokenDates, SystemTimeKeepsTheFieldsInWindowsOrder) {
    VXLX_date_time time = date(2024, 2, 29, 12, 30, 15);
    time.milliseconds = 250;
    const SYSTEMTIME system = time.to_system_time();
    // SYSTEMTIME keeps the weekday between month and day, hence 4 for Thursday before 29. Its
    // eight WORDs have no padding, so a byte comparison is exact.
    const WORD expected[8] = {2024, 2, 4, 29, 12, 30, 15, 250};
    EXPECT_EQ(std::memcmp(&system, expected, sizeof expected), 0);
}

}  // namespace
