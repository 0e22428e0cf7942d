// The state texts of drive rows.

#include "drive_rows.h"


namespace {

// Works out what a drive's row shows from its target setting and its reported state. Both row
// builders start from a default based on VXLX_is_targeted and let VXLX_conversion_text replace the
// text when the drive has a state entry. The page's builder also gives a running conversion
// precedence over both.
char16_t upper(char16_t letter) {
    return letter >= u'a' && letter <= u'z' ? static_cast<char16_t>(letter - u'a' + u'A') : letter;
}

const VXLX_crypt_drive_entry* drive_state_of(const VXLX_crypt_status& block, char16_t letter,
                                             bool any_case) {
    for (const VXLX_crypt_drive_entry& entry : block.drives) {
        // A zero letter marks an unused entry. The result points into the caller's block and is
        // valid only as long as that is.
        if (!entry.letter) continue;
        const char16_t listed = entry.letter;
        if (listed == letter || (any_case && upper(listed) == upper(letter))) return &entry;
    }
    return nullptr;
}

}  // namespace

// The first entry for the letter decides, whatever its case; later duplicates are not looked at.
bool VXLX_is_targeted(const VXLX_crypt_letter_table& table, char16_t letter) {
    for (const VXLX_crypt_letter& entry : table)
        if (entry.drive_letter && upper(entry.drive_letter) == upper(letter))
            return entry.crypt_mode != VXLX_CRYPT_MODE_NONE;
    return false;
}

// Empty when the state already agrees with the target, and for unknown states; the callers then
// keep their default text.
std::optional<UINT> VXLX_conversion_text(std::uint32_t drive_state, bool targeted) {
    switch (drive_state) {
    case VXLX_DRIVE_PARTLY_ENCRYPTED: return targeted ? VXLX_IDS_ENCRYPTING : VXLX_IDS_DECRYPTING;
    case VXLX_DRIVE_NOT_ENCRYPTED:
        if (targeted) return VXLX_IDS_ENCRYPTING;
        return std::nullopt;
    case VXLX_DRIVE_FIRST_TENTH_ENCRYPTED:
    case VXLX_DRIVE_ENCRYPTED:
    case VXLX_DRIVE_OTHER_KEY:
        if (!targeted) return VXLX_IDS_DECRYPTING;
        return std::nullopt;
    default: return std::nullopt;
    }
}

VXLX_drive_row VXLX_page_drive_row(char16_t letter, const VXLX_crypt_letter_table& table,
                                   const VXLX_crypt_status& block, std::uint8_t converting,
                                   bool encrypt) {
    // Decided before the table is read: a drive being decrypted shows unchecked even while its
    // entry still targets it.
    if (converting && upper(converting) == upper(letter))
        return {encrypt ? VXLX_IDS_ENCRYPTING : VXLX_IDS_DECRYPTING, encrypt, true};
    const bool targeted = VXLX_is_targeted(table, letter);
    VXLX_drive_row row{targeted ? VXLX_IDS_ENCRYPTED : VXLX_IDS_NOT_ENCRYPTED, targeted, false};
    if (const VXLX_crypt_drive_entry* state = drive_state_of(block, letter, true)) {
        row.text = VXLX_conversion_text(state->state, targeted).value_or(row.text);
        // A clear but targeted drive reads Encrypting without being busy.
        row.busy = state->state == VXLX_DRIVE_PARTLY_ENCRYPTED;
    }
    return row;
}

VXLX_drive_row VXLX_dialog_drive_row(char16_t letter, const VXLX_crypt_letter_table& table,
                                     const VXLX_crypt_status& block) {
    const bool targeted = VXLX_is_targeted(table, letter);
    VXLX_drive_row row{VXLX_IDS_READY, targeted, false};
    // Unlike the page's row, this matches the state entry's letter in its exact case.
    if (const VXLX_crypt_drive_entry* state = drive_state_of(block, letter, false)) {
        row.text = VXLX_conversion_text(state->state, targeted).value_or(row.text);
        row.busy = state->state == VXLX_DRIVE_PARTLY_ENCRYPTED;
    }
    return row;
}
