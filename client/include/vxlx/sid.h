#pragma once
// The SID holder: one Windows SID in its binary and its string form, as the
// client manager uses it to name users, compare them and carry a SID in a
// pipe request. SIDs from outside bytes are checked against their length.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "win32/security.h"

class VXLX_byte_buffer;

// No SID, an invalid one, or an empty holder asked for a form.
inline constexpr std::uint32_t VXLX_ERROR_INVALID_SID = 0xE0800004;
// A SID in a payload that holds fewer bytes than its length field says.
inline constexpr std::uint32_t VXLX_ERROR_SID_PAYLOAD_SHORT = 0xE080000E;

// Not thread-safe. Every set first empties the holder, and a set that throws
// leaves it empty. Copies are independent holders.
class VXLX_sid {
public:
    VXLX_sid() noexcept = default;
    // set_sid.
    VXLX_sid(const void* sid, std::size_t length);
    // set_string_sid.
    explicit VXLX_sid(const WCHAR* text);
    // The SID of a TOKEN_USER record inside a block of `size` bytes, as
    // GetTokenInformation fills it: the SID must lie whole inside the block.
    VXLX_sid(const TOKEN_USER* user, std::size_t size);

    // `length` bytes at `sid`: they must be exactly one SID (at least 8 bytes,
    // revision 1, at most 15 sub-authorities, 8 + 4 per sub-authority), else
    // 0xE0800004. A failed conversion to text throws its Win32 error code.
    void set_sid(const void* sid, std::size_t length);
    // An "S-1-..." text; a null or malformed text throws 0xE0800004. The
    // string form is the given text as it stands.
    void set_string_sid(const WCHAR* text);
    // The user SID of the running process's token; the Win32 error code of a
    // failed token query is thrown.
    void set_process_user_sid();

    // Borrowed; valid until the next set or free. Empty holder: 0xE0800004.
    PSID get_sid() const;
    DWORD get_sid_length() const;
    const WCHAR* get_string_sid() const;
    // EqualSid of both binary forms; either holder empty: 0xE0800004.
    bool sid_equals(const VXLX_sid& other) const;
    void free_sid() noexcept;

    // Appends the length as u32 little-endian, then the SID's bytes (the
    // form inside pipe requests). Empty holder: 0xE0800004.
    void write_sid(VXLX_byte_buffer& buffer) const;
    // Reads that form at `cursor` of `payload` and advances the cursor past
    // it. Fewer bytes than the length field or the field itself need:
    // 0xE080000E; bytes that are no SID: 0xE0800004. On failure the cursor
    // stays and the holder is empty.
    void read_sid(std::span<const std::uint8_t> payload, std::size_t& cursor);

    // Whether `length` bytes at `sid` are exactly one valid SID.
    static bool is_valid_sid(const void* sid, std::size_t length) noexcept;

private:
    std::vector<BYTE> sid_;    // empty: no SID
    std::u16string text_;
};
