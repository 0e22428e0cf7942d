// The active keyboard layout's id from its name, or from its handle.

#include "vxlx/keyboard_layout.h"

#include <cstdint>

#include "win32/keyboard.h"

namespace {

// Reads the eight hex digits of the active layout's name into an id, so that "00000409" gives
// 0x409, and falls back on the low 16 bits of the layout handle when the name cannot be had or
// parsed.
int hex_digit(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

}  // namespace

bool VXLX_parse_keyboard_layout_name(const WCHAR* name, DWORD& id) {
    if (!name) return false;
    DWORD value = 0;
    for (int i = 0; i < KL_NAMELENGTH - 1; ++i) {
        const int digit = hex_digit(name[i]);
        if (digit < 0) return false;
        value = value << 4 | static_cast<DWORD>(digit);
    }
    // A longer name is refused; id is written only after every check has passed.
    if (name[KL_NAMELENGTH - 1] != 0) return false;
    id = value;
    return true;
}

DWORD VXLX_active_keyboard_layout() {
    WCHAR name[KL_NAMELENGTH] = {};
    DWORD id = 0;
    if (GetKeyboardLayoutNameW(name) && VXLX_parse_keyboard_layout_name(name, id)) return id;
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(GetKeyboardLayout(0)) & 0xFFFF);
}
