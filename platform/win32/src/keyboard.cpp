// The keyboard layout from the machine's configuration.

#include "win32/keyboard.h"

#include <cstdint>
#include <cstdio>

#include "machine/machine.h"
#include "win32/errors.h"

// Both calls read the configured layout number afresh: one writes it as eight hexadecimal digits
// and a terminator, the other packs it into a handle whose low half is the language.
BOOL GetKeyboardLayoutNameW(LPWSTR name) {
    if (!name) return win32::fail(ERROR_INVALID_PARAMETER);
    char text[KL_NAMELENGTH] = {};
    std::snprintf(text, sizeof text, "%08X",
                  static_cast<unsigned>(machine::current_config().keyboard_layout));
    for (int i = 0; i < KL_NAMELENGTH; ++i) name[i] = static_cast<WCHAR>(text[i]);
    return TRUE;
}

HKL GetKeyboardLayout(DWORD) {
    const std::uint32_t layout = machine::current_config().keyboard_layout;
    const std::uint32_t language = layout & 0xFFFF;
    const std::uint32_t variant = layout >> 16;
    // Variant zero repeats the language, so 0x0409 gives 0x04090409; layout 0x00010409 gives
    // 0xF0010409.
    const std::uint32_t high = variant == 0 ? language : 0xF000 | (variant & 0x0FFF);
    return reinterpret_cast<HKL>(static_cast<std::uintptr_t>((high << 16) | language));
}
