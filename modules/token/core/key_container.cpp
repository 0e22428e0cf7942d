/*
 * Takes a stored key container apart and returns the key inside it. The constructor copies the
 * blob, either whole as a plain payload or split into salt and encrypted payload. For the
 * protected form, unwrap_key derives a key from password and salt, decrypts a copy of the payload
 * and searches it; for the plain form, get_key searches the stored bytes directly. Both end in
 * find_key, and calling the method of the other form throws.
 */
#include "core/key_container.h"

#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxlx/host.h"

namespace {

// The first code is for a method that does not fit the container's form, the second for malformed
// bytes. A wrong password can also surface as the second, when the decrypted bytes do not parse.
constexpr DWORD error_unsupported_form = 0xE0010000;
constexpr DWORD error_bad_container = 0xE0010004;

constexpr std::uint8_t payload_version = 1;
constexpr std::uint8_t entry_key = 1;
constexpr std::uint8_t entry_other_0 = 0;
constexpr std::uint8_t entry_other_2 = 2;
// Version in byte 0 and entry count in bytes 2 and 3. An entry header has the same shape, with
// type and data length; byte 1 is not read in either.
constexpr std::size_t payload_header = 4;
constexpr std::size_t entry_header = 4;
// A 44-byte key entry carries 12 bytes of its own before the 32-byte key.
constexpr std::size_t long_key_entry = 44;
constexpr std::size_t long_key_skip = 12;

// Low byte first, so 2C 00 is 44. The caller must have checked that both bytes exist.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint16_t(b[at] | b[at + 1] << 8);
}

// Each byte is widened before its shift; as a plain int, a top byte of 80 or more would reach the
// sign bit.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

vxlx::SecureBytes copy_of(std::span<const std::uint8_t> bytes) {
    return vxlx::SecureBytes(bytes.begin(), bytes.end());
}

}  // namespace

VXLX_key_container::VXLX_key_container(VXTOK_host* host, const BYTE* blob, DWORD length,
                                       bool protected_form)
    : host_(host), protected_(protected_form) {
    // Null with length 0 passes here. The plain form then fails in find_key, the protected one at
    // the length check below.
    if (blob == nullptr && length != 0) VXLX_throw(error_bad_container);
    std::span<const std::uint8_t> bytes(blob, length);
    if (!protected_form) {
        plain_ = copy_of(bytes);
        return;
    }
    // The lengths come from stored data: every sum is taken in 64 bits and
    // checked against the blob before a byte behind them is read.
    constexpr std::uint64_t salt_at = 6;
    // Ten bytes cover the salt length at 2 and, with an empty salt, the payload length at 6.
    if (length < salt_at + 4) VXLX_throw(error_bad_container);
    const std::uint64_t salt_length = u32_at(bytes, 2);
    const std::uint64_t payload_length_at = salt_at + salt_length;
    if (payload_length_at + 4 > length) VXLX_throw(error_bad_container);
    const std::uint64_t payload_length = u32_at(bytes, std::size_t(payload_length_at));
    const std::uint64_t payload_at = payload_length_at + 4;
    // With a 16-byte salt the payload length is at 22 and the payload at 26, so 64 payload bytes
    // need a blob of at least 90. Extra bytes behind them are accepted.
    if (payload_at + payload_length > length) VXLX_throw(error_bad_container);
    salt_ = copy_of(bytes.subspan(salt_at, std::size_t(salt_length)));
    encrypted_ = copy_of(bytes.subspan(std::size_t(payload_at), std::size_t(payload_length)));
}

vxlx::SecureBytes VXLX_key_container::unwrap_key(const WCHAR* password) const {
    if (!protected_) VXLX_throw(error_unsupported_form);
    return find_key(decrypt_payload(password));
}

vxlx::SecureBytes VXLX_key_container::get_key() const {
    if (protected_) VXLX_throw(error_unsupported_form);
    return find_key(plain_);
}

vxlx::SecureBytes VXLX_key_container::decrypt_payload(const WCHAR* password) const {
    if (!protected_) VXLX_throw(error_unsupported_form);
    static constexpr WCHAR no_password[] = u"";
    VXLX_auth_data key;
    host_->derive_key(password != nullptr ? password : no_password, salt_.data(),
                      DWORD(salt_.size()), VXLX_KEY_CONTAINER_ITERATIONS, &key);
    // Decryption works in place, so it gets a copy; encrypted_ stays intact for another call.
    vxlx::SecureBytes payload = encrypted_;
    host_->crypt_with_default_algorithm(0, 0, &key, payload.data(), DWORD(payload.size()));
    return payload;
}

// Returns the first key entry and ignores what follows it. With no key entry the result is empty
// and nothing is thrown, so callers must check for that.
vxlx::SecureBytes VXLX_key_container::find_key(std::span<const std::uint8_t> payload) {
    const std::size_t n = payload.size();
    if (n < payload_header || payload[0] != payload_version) VXLX_throw(error_bad_container);
    const std::size_t count = u16_at(payload, 2);
    if (count > VXLX_KEY_CONTAINER_MAX_ENTRIES) VXLX_throw(error_bad_container);
    std::size_t at = payload_header;
    for (std::size_t i = 0; i < count; ++i) {
        if (at + entry_header > n) VXLX_throw(error_bad_container);
        const std::uint8_t type = payload[at];
        const std::size_t data_length = u16_at(payload, at + 2);
        const std::size_t data_at = at + entry_header;
        if (type == entry_key) {
            if (data_length > VXLX_KEY_CONTAINER_MAX_KEY || data_at + data_length > n)
                VXLX_throw(error_bad_container);
            auto key = payload.subspan(data_at, data_length);
            // 44 - 12 leaves the 32-byte key; other lengths are returned whole.
            if (data_length == long_key_entry) key = key.subspan(long_key_skip);
            return copy_of(key);
        }
        if (type != entry_other_0 && type != entry_other_2) VXLX_throw(error_bad_container);
        // The next entry must start inside the payload, even behind the last
        // counted one.
        at = data_at + data_length;
        // In a 20-byte payload, a single skipped entry with 12 data bytes ends at 4 + 4 + 12 = 20
        // and is refused.
        if (at >= n) VXLX_throw(error_bad_container);
    }
    return {};
}
