#pragma once
// The key container: a token key inside a payload of typed entries. The
// protected form (part 1 of the token record) carries a salt and the
// payload encrypted under a key the host derives from the user's password;
// the plain form (kept on a card) is the payload itself.
//
// Protected blob, little-endian: 2 bytes not read, u32 salt length S, the
// salt, u32 payload length P, the encrypted payload; anything behind it is
// ignored. Payload: version byte 1, a byte not read, u16 entry count (at
// most 32), then entries of {type, byte not read, u16 length L, L bytes}.

#include <cstdint>
#include <span>

#include "vxlx/secure.h"
#include "win32/types.h"

class VXTOK_host;

inline constexpr DWORD VXLX_KEY_CONTAINER_ITERATIONS = 1000;
inline constexpr DWORD VXLX_KEY_CONTAINER_MAX_ENTRIES = 32;
inline constexpr DWORD VXLX_KEY_CONTAINER_MAX_KEY = 64;

class VXLX_key_container {
public:
    // Copies the blob. A protected blob under 10 bytes, or whose salt or
    // payload would end past it, throws 0xE0010004 and keeps nothing. The
    // host is borrowed.
    VXLX_key_container(VXTOK_host* host, const BYTE* blob, DWORD length, bool protected_form);

    bool is_protected() const noexcept { return protected_; }

    // The key entry of the payload decrypted with `password`; empty when the
    // payload counts no key entry. Protected form only, else 0xE0010000.
    vxlx::SecureBytes unwrap_key(const WCHAR* password) const;
    // The key entry of the plain payload. Plain form only, else 0xE0010000.
    vxlx::SecureBytes get_key() const;
    // The whole payload decrypted with `password`, unchecked.
    vxlx::SecureBytes decrypt_payload(const WCHAR* password) const;

    // The key entry of a payload (see above): a 44-byte entry yields its last
    // 32 bytes, any other its whole data; empty when the counted entries hold
    // none. A payload breaking a rule throws 0xE0010004.
    static vxlx::SecureBytes find_key(std::span<const std::uint8_t> payload);

private:
    VXTOK_host* host_;
    bool protected_;
    vxlx::SecureBytes salt_;
    vxlx::SecureBytes encrypted_;
    vxlx::SecureBytes plain_;
};
