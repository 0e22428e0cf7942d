// System time, local time, tick count and sleep, all read from the current
// clock, and the conversions between SYSTEMTIME and FILETIME (proleptic
// Gregorian calendar, as the platform counts it).

#include "win32/time.h"

#include <ctime>

#include "time_calendar.h"
#include "win32/clock.h"

namespace {

using win32::calendar::civil_from_days;
using win32::calendar::days_from_civil;
using win32::calendar::days_in_month;

// Turns counts of 100-nanosecond intervals since 1601 into calendar fields and back, with
// win32::current_clock() as the source for the time, tick and sleep calls. Counts are broken up by
// from_filetime and built from fields that valid has accepted; local time comes from passing Unix
// seconds to localtime_r. The getters that fill a structure ignore a null pointer, while the
// converters return FALSE for one.
constexpr std::uint64_t intervals_per_second = 10000000;
constexpr std::uint64_t intervals_per_day = intervals_per_second * 86400;
// Days from 1601-01-01 to 1970-01-01; 1601-01-01 was a Monday.
const std::int64_t days_1601 = days_from_civil(1601, 1, 1);
// Exclusive bound: counts from here up do not fit a signed 64-bit integer.
constexpr std::uint64_t max_filetime = 0x8000000000000000ULL;

// The month is tested before days_in_month, which indexes a table with it, so month 0 or 13 never
// gets there. wDayOfWeek is not looked at, and a wrong weekday passes.
bool valid(const SYSTEMTIME& t) {
    return t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
           t.wDay <= days_in_month(t.wYear, t.wMonth) && t.wHour < 24 && t.wMinute < 60 &&
           t.wSecond < 60 && t.wMilliseconds < 1000;
}

void split(std::uint64_t value, FILETIME& out) {
    out.dwLowDateTime = static_cast<DWORD>(value);
    out.dwHighDateTime = static_cast<DWORD>(value >> 32);
}

SYSTEMTIME from_filetime(std::uint64_t value) {
    const auto days = static_cast<std::int64_t>(value / intervals_per_day);
    const std::uint64_t rest = value % intervals_per_day;
    const win32::calendar::Civil date = civil_from_days(days + days_1601);
    const std::uint64_t seconds = rest / intervals_per_second;
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(date.year);
    t.wMonth = static_cast<WORD>(date.month);
    t.wDay = static_cast<WORD>(date.day);
    // Day 0 is a Monday and Sunday counts as 0, hence the added 1: 1970-01-01 is day 134774, and
    // 134775 % 7 = 4, a Thursday.
    t.wDayOfWeek = static_cast<WORD>((days + 1) % 7);
    t.wHour = static_cast<WORD>(seconds / 3600);
    t.wMinute = static_cast<WORD>(seconds / 60 % 60);
    t.wSecond = static_cast<WORD>(seconds % 60);
    // A millisecond is 10000 intervals; anything finer is dropped.
    t.wMilliseconds = static_cast<WORD>(rest / 10000 % 1000);
    return t;
}

}  // namespace

void GetSystemTimeAsFileTime(FILETIME* utc) {
    if (utc != nullptr) split(win32::current_clock().now_filetime(), *utc);
}

void GetSystemTime(SYSTEMTIME* utc) {
    if (utc != nullptr) *utc = from_filetime(win32::current_clock().now_filetime());
}

void GetLocalTime(SYSTEMTIME* local) {
    if (local == nullptr) return;
    const std::uint64_t now = win32::current_clock().now_filetime();
    const std::time_t seconds = win32::calendar::unix_seconds(now);
    std::tm parts{};
    if (localtime_r(&seconds, &parts) == nullptr) {
        *local = from_filetime(now);  // out of the C library's range: report UTC
        return;
    }
    local->wYear = static_cast<WORD>(parts.tm_year + 1900);
    local->wMonth = static_cast<WORD>(parts.tm_mon + 1);
    local->wDayOfWeek = static_cast<WORD>(parts.tm_wday);
    local->wDay = static_cast<WORD>(parts.tm_mday);
    local->wHour = static_cast<WORD>(parts.tm_hour);
    local->wMinute = static_cast<WORD>(parts.tm_min);
    local->wSecond = static_cast<WORD>(parts.tm_sec);
    // The C library sees whole seconds only, so the milliseconds come from the UTC count.
    local->wMilliseconds = static_cast<WORD>(now / 10000 % 1000);
}

// The cast keeps the low 32 bits, so the count starts again at 0 after 2^32 ms, about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(win32::current_clock().tick_ms()); }

void Sleep(DWORD milliseconds) { win32::current_clock().sleep(milliseconds); }

BOOL FileTimeToSystemTime(const FILETIME* file_time, SYSTEMTIME* system_time) {
    if (file_time == nullptr || system_time == nullptr) return FALSE;
    const std::uint64_t value =
        (std::uint64_t{file_time->dwHighDateTime} << 32) | file_time->dwLowDateTime;
    if (value >= max_filetime) return FALSE;
    *system_time = from_filetime(value);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* system_time, FILETIME* file_time) {
    if (system_time == nullptr || file_time == nullptr || !valid(*system_time)) return FALSE;
    const SYSTEMTIME& t = *system_time;
    // The difference is not negative, as valid admits no year before 1601, so the unsigned cast
    // loses nothing.
    const auto days = static_cast<std::uint64_t>(days_from_civil(t.wYear, t.wMonth, t.wDay) - days_1601);
    const std::uint64_t seconds = ((days * 24 + t.wHour) * 60 + t.wMinute) * 60 + t.wSecond;
    // 1601-01-01 00:00:01.500 gives 1 * 10000000 + 500 * 10000 = 15000000.
    split(seconds * intervals_per_second + std::uint64_t{t.wMilliseconds} * 10000, *file_time);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
    if (utc == nullptr || local == nullptr) return FALSE;
    const std::uint64_t value = (std::uint64_t{utc->dwHighDateTime} << 32) | utc->dwLowDateTime;
    if (value >= max_filetime) return FALSE;
    // The offset is looked up for the converted instant, not for the current time, so a January
    // time gets its winter offset even in July.
    const std::time_t seconds = win32::calendar::unix_seconds(value);
    std::tm parts{};
    // Out of the C library's range: no zone is known there, the time stays.
    const long offset = localtime_r(&seconds, &parts) != nullptr ? parts.tm_gmtoff : 0;
    const std::int64_t shift = std::int64_t{offset} * std::int64_t{intervals_per_second};
    const std::int64_t shifted = static_cast<std::int64_t>(value) + shift;
    // A zone west of UTC can push an early time below zero, which the unsigned FILETIME cannot
    // express.
    if (shifted < 0) return FALSE;
    split(static_cast<std::uint64_t>(shifted), *local);
    return TRUE;
}
