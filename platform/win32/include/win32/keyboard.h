#pragma once
// The active keyboard layout, as machine.ini's [machine] KeyboardLayout
// names it (eight hex digits, "00000409" by default). The layout belongs to
// the machine, so every thread and process sees the same one.

#include "win32/types.h"

using HKL = void*;

// Characters of a layout name with its terminator.
inline constexpr int KL_NAMELENGTH = 9;

// The layout id as eight upper-case hex digits into `name` (KL_NAMELENGTH
// characters). A null `name`: FALSE with ERROR_INVALID_PARAMETER.
BOOL GetKeyboardLayoutNameW(LPWSTR name);

// The layout handle: its low word is the layout's language (the id's low 16
// bits); its high word is the language again for a primary layout
// ("0000xxxx") and 0xF000 with the variant's low 12 bits for another one.
// `thread` is not looked at.
HKL GetKeyboardLayout(DWORD thread);
