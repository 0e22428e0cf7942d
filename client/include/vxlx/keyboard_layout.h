#pragma once
// The id of the active keyboard layout, as the pre-boot keyboard and the
// activation options record it.

#include "win32/types.h"

// `name` read as a layout name: exactly eight hexadecimal digits and the
// terminator. False (and `id` untouched) for anything else.
bool VXLX_parse_keyboard_layout_name(const WCHAR* name, DWORD& id);

// The active layout's name (GetKeyboardLayoutNameW) read as above, else the
// language in the low word of the active layout's handle.
DWORD VXLX_active_keyboard_layout();
