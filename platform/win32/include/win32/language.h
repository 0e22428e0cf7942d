#pragma once
// Language ids of the user and the system, taken from LANG ("de_DE.UTF-8"
// gives 0x0407). Unset, "C", "POSIX" or an unknown language give US English
// (0x0409).

#include "win32/types.h"

using LANGID = WORD;

LANGID GetUserDefaultLangID();
LANGID GetSystemDefaultLangID();
LANGID GetUserDefaultUILanguage();
LANGID GetSystemDefaultUILanguage();

constexpr WORD PRIMARYLANGID(LANGID id) { return id & 0x3FF; }
constexpr WORD SUBLANGID(LANGID id) { return id >> 10; }
constexpr LANGID MAKELANGID(WORD primary, WORD sub) { return static_cast<LANGID>((sub << 10) | primary); }

using LCID = DWORD;
using LCTYPE = DWORD;

inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
// The long date's order: "0" month-day-year, "1" day-month-year, "2" year-month-day.
inline constexpr LCTYPE LOCALE_ILDATE = 0x00000022;

// Only LOCALE_ILDATE of LOCALE_USER_DEFAULT, from GetUserDefaultLangID():
// US English (and the other month-first languages) "0", the year-first
// languages (Chinese, Japanese, Korean, Hungarian) "2", every other "1".
// Returns the units written with the terminator; size 0 returns the units
// needed. 0 with ERROR_INSUFFICIENT_BUFFER (too small), ERROR_INVALID_FLAGS
// (another LCTYPE) or ERROR_INVALID_PARAMETER (another locale).
int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size);
