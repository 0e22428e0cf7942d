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
