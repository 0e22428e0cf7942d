#pragma once
// Key containers for tests: payloads of typed entries, and protected blobs
// sealed the way the suite writes them (the host derives the key from the
// password and salt and encrypts the payload with its default algorithm).

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/key_container.h"
#include "vxlx/alg.h"
#include "vxlx/auth_data.h"
#include "vxlx/host.h"

namespace token_test {

using Bytes = std::vector<std::uint8_t>;

inline void put_u16(Bytes& out, std::uint32_t v) {
    const std::size_t at = out.size();
    out.resize(at + 2);
    out[at] = std::uint8_t(v);
    out[at + 1] = std::uint8_t(v >> 8);
}

inline void put_u32(Bytes& out, std::uint32_t v) {
    put_u16(out, v);
    put_u16(out, v >> 16);
}

struct Entry {
    Entry(std::uint8_t t, Bytes d, std::optional<std::uint32_t> l = {})
        : type(t), data(std::move(d)), length(l) {}
    std::uint8_t type;
    Bytes data;
    std::optional<std::uint32_t> length;  // the header's L, when it lies
};

// Version byte, a second byte, the count (the entries' number unless given).
inline Bytes payload(const std::vector<Entry>& entries, std::optional<std::uint16_t> count = {},
                     std::uint8_t version = 1, std::uint8_t second = 0) {
    Bytes out{version, second};
    put_u16(out, count.value_or(std::uint16_t(entries.size())));
    for (const Entry& e : entries) {
        out.push_back(e.type);
        out.push_back(0x5A);
        put_u16(out, e.length.value_or(std::uint32_t(e.data.size())));
        out.insert(out.end(), e.data.begin(), e.data.end());
    }
    return out;
}

inline Bytes key_bytes(std::size_t size, std::uint8_t first = 0x40) {
    Bytes key(size);
    for (std::size_t i = 0; i < size; ++i) key[i] = std::uint8_t(first + i);
    return key;
}

inline Bytes protected_blob(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> encrypted) {
    Bytes out{0xC1, 0xC2};
    put_u32(out, std::uint32_t(salt.size()));
    out.insert(out.end(), salt.begin(), salt.end());
    put_u32(out, std::uint32_t(encrypted.size()));
    out.insert(out.end(), encrypted.begin(), encrypted.end());
    return out;
}

// `plain` encrypted under the key `host` derives from password and salt.
inline Bytes sealed_container(VXTOK_host& host, const WCHAR* password,
                              std::span<const std::uint8_t> salt, Bytes plain) {
    VXLX_auth_data key;
    host.derive_key(password, salt.data(), DWORD(salt.size()), VXLX_KEY_CONTAINER_ITERATIONS, &key);
    host.crypt_with_default_algorithm(VXALG_MODE_ENCRYPT, 0, &key, plain.data(), DWORD(plain.size()));
    return protected_blob(salt, plain);
}

}  // namespace token_test
