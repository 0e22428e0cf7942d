#pragma once
// What a drive's row says on the Encryption page and in the Change
// Encryption dialog: its state text and whether it is targeted (to be
// encrypted), from the crypt letter table and the drive states of a crypt
// status block. Pure, so tables of cases can test them.

#include <optional>

#include "console_strings.h"
#include "crypt_status.h"
#include "vxlx/crypt_letter.h"

inline constexpr UINT VXLX_IDS_NOT_ENCRYPTED = 3113;
inline constexpr UINT VXLX_IDS_ENCRYPTED = 3115;
inline constexpr UINT VXLX_IDS_READY = 3129;

// The crypt letter table as the pages read it (26 entries).
using VXLX_crypt_letter_table = VXLX_crypt_letter[VXLX_CRYPT_LETTER_COUNT];

// Whether the first entry of the table with `letter` (either case) has a
// crypt mode; a letter listed twice counts as its first entry says.
bool VXLX_is_targeted(const VXLX_crypt_letter_table& table, char16_t letter);

// What the block's drive state says of a drive: "Encrypting" or
// "Decrypting" while it is partly encrypted, "Encrypting" for a targeted
// drive still clear, "Decrypting" for a drive (partly) encrypted that is no
// longer targeted; nothing (the text stays) otherwise.
std::optional<UINT> VXLX_conversion_text(std::uint32_t drive_state, bool targeted);

struct VXLX_drive_row {
    UINT text;
    bool targeted;
    bool busy;  // partly encrypted: a conversion of it is unfinished
    bool operator==(const VXLX_drive_row&) const = default;
};

// The Encryption page's row of `letter`: the drive being converted
// (`converting`, 0 for none) shows the direction of `encrypt`; any other
// shows "Encrypted" when targeted, else "Not Encrypted", then what its
// drive state says (the block's entry matched in either case).
VXLX_drive_row VXLX_page_drive_row(char16_t letter, const VXLX_crypt_letter_table& table,
                                   const VXLX_crypt_status& block, std::uint8_t converting,
                                   bool encrypt);

// The Change Encryption dialog's row: "Ready", then what the drive state
// says (the block's entry of the same letter).
VXLX_drive_row VXLX_dialog_drive_row(char16_t letter, const VXLX_crypt_letter_table& table,
                                     const VXLX_crypt_status& block);
