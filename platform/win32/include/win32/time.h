#pragma once
// Time records and calls of the platform: system and local time, the tick
// count, the time-zone description and sleeping. Every call reads the one
// replaceable clock (win32/clock.h); local time follows the C library's zone
// rules (the TZ environment variable). All calls are thread-safe.

#include "win32/time_records.h"
#include "win32/types.h"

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
