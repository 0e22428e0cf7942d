// GetTimeZoneInformation from the C library's zone rules: the clock's current
// year is sampled day by day to learn the standard and daylight offsets and
// the two transitions, which are then stated the platform's way (month,
// weekday, occurrence, local hour).

#include <ctime>
#include <optional>
#include <string>

#include "time_calendar.h"
#include "win32/clock.h"
#include "win32/text.h"
#include "win32/time.h"

namespace {

using win32::calendar::days_from_civil;
using win32::calendar::days_in_month;

struct Sample {
    long offset = 0;  // seconds east of UTC
    bool daylight = false;
    std::string name;
};

std::optional<Sample> sample(std::time_t when) {
    std::tm parts{};
    if (localtime_r(&when, &parts) == nullptr) return std::nullopt;
    return Sample{parts.tm_gmtoff, parts.tm_isdst > 0, parts.tm_zone ? parts.tm_zone : ""};
}

// First second in (before, after] whose daylight state differs from before's.
std::time_t find_transition(std::time_t before, std::time_t after, bool daylight_before) {
    while (after - before > 1) {
        const std::time_t middle = before + (after - before) / 2;
        const std::optional<Sample> s = sample(middle);
        if (s && s->daylight == daylight_before) {
            before = middle;
        } else {
            after = middle;
        }
    }
    return after;
}

// The transition as the platform states it: wall time just before the change,
// with the day as its occurrence of that weekday in the month (5 = last).
SYSTEMTIME transition_rule(std::time_t when, long offset_before) {
    const std::time_t local = when + offset_before;
    std::tm parts{};
    gmtime_r(&local, &parts);
    SYSTEMTIME rule{};
    rule.wMonth = static_cast<WORD>(parts.tm_mon + 1);
    rule.wDayOfWeek = static_cast<WORD>(parts.tm_wday);
    const int year = parts.tm_year + 1900;
    const bool last = parts.tm_mday + 7 > static_cast<int>(days_in_month(year, rule.wMonth));
    rule.wDay = static_cast<WORD>(last ? 5 : (parts.tm_mday - 1) / 7 + 1);
    rule.wHour = static_cast<WORD>(parts.tm_hour);
    rule.wMinute = static_cast<WORD>(parts.tm_min);
    rule.wSecond = static_cast<WORD>(parts.tm_sec);
    return rule;
}

struct YearRules {
    std::optional<Sample> standard, daylight;
    SYSTEMTIME standard_date{}, daylight_date{};
};

YearRules scan_year(int year) {
    constexpr std::time_t day = 86400;
    YearRules rules;
    const std::time_t start = static_cast<std::time_t>(days_from_civil(year, 1, 1)) * day;
    const std::time_t end = static_cast<std::time_t>(days_from_civil(year + 1, 1, 1)) * day;
    std::optional<Sample> previous;
    for (std::time_t t = start; t <= end; t += day) {
        std::optional<Sample> current = sample(t);
        if (!current) continue;
        std::optional<Sample>& slot = current->daylight ? rules.daylight : rules.standard;
        if (!slot) slot = current;
        if (previous && previous->daylight != current->daylight) {
            const std::time_t change = find_transition(t - day, t, previous->daylight);
            SYSTEMTIME& date = current->daylight ? rules.daylight_date : rules.standard_date;
            date = transition_rule(change, previous->offset);
        }
        previous = current;
    }
    return rules;
}

void set_name(WCHAR (&field)[32], const std::string& name) {
    win32::copy_text(field, 32, win32::utf8_to_utf16(name));
}

}  // namespace

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* zone) {
    if (zone == nullptr) return TIME_ZONE_ID_INVALID;
    const std::time_t now_seconds = win32::calendar::unix_seconds(win32::current_clock().now_filetime());
    const std::optional<Sample> now = sample(now_seconds);
    if (!now) return TIME_ZONE_ID_INVALID;
    std::tm parts{};
    localtime_r(&now_seconds, &parts);
    YearRules rules = scan_year(parts.tm_year + 1900);
    (now->daylight ? rules.daylight : rules.standard) = now;

    *zone = TIME_ZONE_INFORMATION{};
    if (!rules.standard || !rules.daylight) {
        zone->Bias = static_cast<LONG>(-now->offset / 60);
        set_name(zone->StandardName, now->name);
        return TIME_ZONE_ID_UNKNOWN;
    }
    zone->Bias = static_cast<LONG>(-rules.standard->offset / 60);
    zone->StandardBias = 0;
    zone->DaylightBias = static_cast<LONG>(-(rules.daylight->offset - rules.standard->offset) / 60);
    set_name(zone->StandardName, rules.standard->name);
    set_name(zone->DaylightName, rules.daylight->name);
    zone->StandardDate = rules.standard_date;
    zone->DaylightDate = rules.daylight_date;
    return now->daylight ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}
