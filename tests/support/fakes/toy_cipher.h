#pragma once
// The fake algorithm's cipher: a keyed byte-chaining toy, shared by the fake
// algorithm modules and HostDouble so that both crypt alike. It is no cipher
// at all; it only behaves like the real modules' byte crypt where tests look:
// it is keyed, decryption undoes encryption, and because each pass chains
// forward over a buffer reversed between passes, decrypting only a prefix of
// the ciphertext gives wrong bytes.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace toy_cipher {

inline constexpr std::size_t key_bytes = 32;
using Key = std::array<std::uint8_t, key_bytes>;

// Cut to 32 bytes or zero-padded, as the modules' set_key with flags 0.
inline Key make_key(const std::uint8_t* bytes, std::size_t length) {
    Key key{};
    if (bytes != nullptr) {
        std::memcpy(key.data(), bytes, std::min(length, key_bytes));
    }
    return key;
}

// FNV-1a over the initialisation vector's bytes.
inline std::uint32_t seed_from_iv(const std::uint8_t* iv, std::size_t length) {
    std::uint32_t seed = 2166136261u;
    for (std::size_t i = 0; iv != nullptr && i < length; ++i) {
        seed = (seed ^ iv[i]) * 16777619u;
    }
    return seed;
}

inline std::uint32_t seed_from_value(std::uint32_t value) {
    const std::uint8_t bytes[4] = {std::uint8_t(value), std::uint8_t(value >> 8),
                                   std::uint8_t(value >> 16), std::uint8_t(value >> 24)};
    return seed_from_iv(bytes, sizeof bytes);
}

// The IV of block k of a block crypt: its block number repeated four times.
inline std::uint32_t seed_for_block(std::uint32_t block_number) {
    std::uint8_t iv[16];
    for (int i = 0; i < 16; ++i) {
        iv[i] = std::uint8_t(block_number >> (8 * (i % 4)));
    }
    return seed_from_iv(iv, sizeof iv);
}

namespace detail {

inline std::uint8_t rotl3(std::uint8_t v) { return std::uint8_t((v << 3) | (v >> 5)); }
inline std::uint8_t rotr3(std::uint8_t v) { return std::uint8_t((v >> 3) | (v << 5)); }

inline std::uint8_t chain_start(std::uint32_t seed, int pass) {
    return std::uint8_t((seed >> (8 * pass)) ^ (seed >> 24) ^ (0x3D * (pass + 1)));
}

inline void forward(const Key& key, std::uint32_t seed, int pass, std::uint8_t* b,
                    std::size_t n) {
    std::uint8_t chain = chain_start(seed, pass);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t mixed = b[i] ^ key[(i + pass) % key_bytes] ^ chain;
        b[i] = std::uint8_t(rotl3(mixed) + key[(i * 7 + pass + 1) % key_bytes]);
        chain = b[i];
    }
}

inline void backward(const Key& key, std::uint32_t seed, int pass, std::uint8_t* b,
                     std::size_t n) {
    std::uint8_t chain = chain_start(seed, pass);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t cipher = b[i];
        const std::uint8_t mixed =
            rotr3(std::uint8_t(cipher - key[(i * 7 + pass + 1) % key_bytes]));
        b[i] = mixed ^ key[(i + pass) % key_bytes] ^ chain;
        chain = cipher;
    }
}

}  // namespace detail

// Three passes, the buffer byte-reversed before the second and the third.
inline void crypt(const Key& key, bool encrypt, std::uint32_t seed, void* buffer,
                  std::size_t length) {
    auto* b = static_cast<std::uint8_t*>(buffer);
    if (b == nullptr || length == 0) {
        return;
    }
    if (encrypt) {
        detail::forward(key, seed, 0, b, length);
        std::reverse(b, b + length);
        detail::forward(key, seed, 1, b, length);
        std::reverse(b, b + length);
        detail::forward(key, seed, 2, b, length);
    } else {
        detail::backward(key, seed, 2, b, length);
        std::reverse(b, b + length);
        detail::backward(key, seed, 1, b, length);
        std::reverse(b, b + length);
        detail::backward(key, seed, 0, b, length);
    }
}

}  // namespace toy_cipher
