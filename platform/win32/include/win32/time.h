#pragma once
// Time records and calls of the platform: system and local time, the tick
// count, the time-zone description and sleeping. Every call reads the one
// replaceable clock (win32/clock.h); local time follows the C library's zone
// rules (the TZ environment variable). All calls are thread-safe.

#include <cstddef>

#include "win32/types.h"

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;      // 1-12
    WORD wDayOfWeek;  // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

// 100-nanosecond intervals since 1601-01-01 UTC, split in two halves.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);

struct TIME_ZONE_INFORMATION {
    LONG Bias;  // minutes; UTC = local time + Bias
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;  // transition rule: month, occurrence in wDay (5 = last), hour
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;  // wMonth 0 when the zone has no daylight rule
    LONG DaylightBias;
};
static_assert(sizeof(TIME_ZONE_INFORMATION) == 172);
static_assert(offsetof(TIME_ZONE_INFORMATION, StandardDate) == 68);
static_assert(offsetof(TIME_ZONE_INFORMATION, StandardBias) == 84);
static_assert(offsetof(TIME_ZONE_INFORMATION, DaylightName) == 88);
static_assert(offsetof(TIME_ZONE_INFORMATION, DaylightBias) == 168);

inline constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
inline constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
inline constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
inline constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFF;

// A null argument is ignored.
void GetSystemTime(SYSTEMTIME* utc);
void GetLocalTime(SYSTEMTIME* local);
void GetSystemTimeAsFileTime(FILETIME* utc);

// Milliseconds of the clock's tick counter; wraps after 49.7 days.
DWORD GetTickCount();

// Fills the zone of the C library for the clock's current year: Bias is minus
// the standard offset in minutes, StandardBias 0, DaylightBias minus the extra
// daylight offset (e.g. -60). Returns TIME_ZONE_ID_DAYLIGHT or _STANDARD for
// the clock's current instant, TIME_ZONE_ID_UNKNOWN when the zone has no
// daylight rule that year, TIME_ZONE_ID_INVALID for a null argument.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* zone);

// Sleeps on the clock's sleeper; 0 yields, INFINITE never returns.
void Sleep(DWORD milliseconds);

// Conversions; FALSE for a null argument, a field out of range (years
// 1601-30827) or a file time at or above 0x8000000000000000.
// wDayOfWeek is ignored on input and computed on output.
BOOL FileTimeToSystemTime(const FILETIME* file_time, SYSTEMTIME* system_time);
BOOL SystemTimeToFileTime(const SYSTEMTIME* system_time, FILETIME* file_time);

// The file time as local time, by the zone's offset at that instant (the C
// library's rules, as GetLocalTime). FALSE for a null argument, a time at or
// above 0x8000000000000000, or one the offset would take before 1601.
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
