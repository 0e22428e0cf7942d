#pragma once
// The console's texts by string id. Until the console's resource module is
// built, the ids the progress text uses are answered from a built-in table;
// callers reach the texts only through this function, so the table can give
// way to the resources without touching them.

#include <string>

#include "win32/types.h"

inline constexpr UINT VXLX_IDS_ENCRYPTING = 3124;
inline constexpr UINT VXLX_IDS_DECRYPTING = 3125;

// The text of `id` (\t a tab); empty for an id the console lacks.
std::u16string VXLX_console_string(UINT id);

// Where the progress text takes its strings from (tests give their own).
using VXLX_string_source = std::u16string (*)(UINT id);
