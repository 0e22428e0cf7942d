#pragma once
// VXLX_wizard_serializer: the drive-selection page's copy of the activation
// options record (vxlx/activation_options.h) and its DOPT text. The page only
// ever writes 8-byte records, and reads back only what it could have written:
// a stored text must decode to exactly 8 bytes (the domain service's reader
// takes longer records too). Not thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "vxlx/activation_options.h"

// The layout the record names until the page reads the active one (US).
inline constexpr std::uint16_t VXLX_DEFAULT_KEYBOARD_LAYOUT = 1033;

class VXLX_wizard_serializer : public VXLX_drive_set {
public:
    // Every drive, no recovery drive, layout 1033.
    VXLX_wizard_serializer() noexcept;

    // The mask from scratch: bit (upper-cased c - 'A') & 31 for each
    // character c, so characters outside A-Z still land on some bit.
    void set_drives(std::u16string_view letters);
    // 'A' + n for each set bit n, bits 0 to 31 in order.
    std::u16string get_drives() const { return drive_letters(); }
    // The character code of the recovery drive's letter, 0 for none.
    void set_recovery_drive(WCHAR letter) noexcept { record_.recovery_drive = letter; }
    WCHAR get_recovery_drive() const noexcept { return record_.recovery_drive; }
    void set_keyboard_layout(std::uint16_t layout) noexcept { record_.keyboard_id = layout; }
    std::uint16_t get_keyboard_layout() const noexcept { return record_.keyboard_id; }

    // The 8 record bytes, little-endian, in Base64: 12 characters.
    std::u16string serialize() const;
    // Takes the record from a DOPT text. Over 100 characters (null counts as
    // empty), or anything but 8 decoded bytes ("Size mismatch. Expected %d,
    // got %d" traced): VXLX_ERROR_OPTIONS_SIZE, the record unchanged.
    void deserialize(const WCHAR* text);
};
