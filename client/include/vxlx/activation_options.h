#pragma once
// The administrator's activation choices from the setup wizard: which drives
// to encrypt, the recovery drive and the pre-boot keyboard layout, stored as
// the Base64 text of an 8-byte record in the registry value "DOPT" (REG_SZ,
// HKLM "Software\Lorexa\Drive Encryption for LX Guardwell").

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "win32/types.h"

#pragma pack(push, 1)
struct VXLX_activation_options {
    std::uint32_t drive_mask;      // bit n: the drive 'A' + n is to be encrypted
    std::uint16_t recovery_drive;  // one UTF-16 letter, 0 for none
    std::uint16_t keyboard_id;     // layout id as the keyboard layout name gives it
};
#pragma pack(pop)

static_assert(std::endian::native == std::endian::little, "records are stored little-endian");
static_assert(sizeof(VXLX_activation_options) == 8);
static_assert(offsetof(VXLX_activation_options, recovery_drive) == 4);
static_assert(offsetof(VXLX_activation_options, keyboard_id) == 6);

// Where the DOPT text lives: HKLM, native view.
inline constexpr WCHAR VXLX_OPTIONS_KEY[] = u"Software\\Lorexa\\Drive Encryption for LX Guardwell";
inline constexpr WCHAR VXLX_OPTIONS_VALUE[] = u"DOPT";
// DOPT missing, unreadable, too long or not REG_SZ (the service's reader), or
// its key or value not writable (the setup wizard's page).
inline constexpr std::uint32_t VXLX_ERROR_NO_OPTIONS = 0xE0800027;

// A DOPT text over 100 characters, or one that decodes to fewer than 8 bytes.
inline constexpr std::uint32_t VXLX_ERROR_OPTIONS_SIZE = 0xE080000E;
// The longest DOPT text accepted, in characters.
inline constexpr std::size_t VXLX_DOPT_MAX_TEXT = 100;
// What one DOPT text is decoded into, in bytes.
inline constexpr std::size_t VXLX_DOPT_DECODE_BYTES = 100;

// Decodes a DOPT text into `out` (VXLX_DOPT_DECODE_BYTES bytes) and returns
// the number of bytes. A text over VXLX_DOPT_MAX_TEXT characters (null counts
// as empty) throws VXLX_ERROR_OPTIONS_SIZE. The readers judge the size.
std::size_t VXLX_decode_options_text(const WCHAR* text, std::uint8_t* out);

// The record's drive-mask side. Not thread-safe.
// The stored DOPT text: a REG_SZ value of at most 2048 bytes, cut at its
// first terminator (a text stored without one is taken whole). None when the
// key or value is missing, of another type or longer.
std::optional<std::u16string> VXLX_read_options_text();

class VXLX_drive_set {
public:
    // Every drive, no recovery drive, keyboard 0.
    VXLX_drive_set() noexcept;

    // 'A' + n for each set bit n of the mask, from bit 0 to bit 31: the
    // default mask gives the 26 letters and the six characters after 'Z'.
    std::u16string drive_letters() const;
    static std::u16string append_char(std::u16string text, WCHAR character);

    const VXLX_activation_options& options() const noexcept { return record_; }

protected:
    VXLX_activation_options record_;
};

class CVxLxActivationOptionsSerialiser : public VXLX_drive_set {
public:
    // Fills the record from a DOPT text: at least 8 decoded bytes, the first
    // 8 taken, the rest ignored. 0xE080000E for a text over 100 characters
    // (null counts as empty) or fewer than 8 bytes; the record is then
    // unchanged.
    void deserialize(const WCHAR* text);
    std::uint16_t get_keyboard_id() const noexcept { return record_.keyboard_id; }
};
