#pragma once
// One entry of the drive crypt table: which drive letter is to be converted
// and how far. The table is 26 entries; it travels in the machine record and
// in the pipe's crypt letters reply, so the entry is a packed 5-byte record.

#include <cstddef>
#include <cstdint>

#include "win32/types.h"

// Crypt modes; any other value encrypts nothing.
inline constexpr DWORD VXLX_CRYPT_MODE_NONE = 0;
inline constexpr DWORD VXLX_CRYPT_MODE_FIRST_TENTH = 1;
inline constexpr DWORD VXLX_CRYPT_MODE_WHOLE = 2;

inline constexpr std::size_t VXLX_CRYPT_LETTER_COUNT = 26;

#pragma pack(push, 1)
struct VXLX_crypt_letter {
    BYTE drive_letter;  // either case; 0 marks an unused entry
    DWORD crypt_mode;
};
#pragma pack(pop)
static_assert(sizeof(VXLX_crypt_letter) == 5);
static_assert(offsetof(VXLX_crypt_letter, crypt_mode) == 1);
