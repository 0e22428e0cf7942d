#pragma once
// The console's texts by string id, from the plug-in's current resources
// (its language file when one was loaded, else its own; resources/).

#include <string>

#include "win32/types.h"

inline constexpr UINT VXLX_IDS_ENCRYPTING = 3124;
inline constexpr UINT VXLX_IDS_DECRYPTING = 3125;

// The text of `id` (\t a tab); empty for an id the console lacks.
std::u16string VXLX_console_string(UINT id);

// Where the progress text takes its strings from (tests give their own).
using VXLX_string_source = std::u16string (*)(UINT id);
