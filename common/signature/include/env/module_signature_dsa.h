#pragma once
// DSA verification of a module signature: a 1024-bit public key given as
// big-endian p, q, g and y, and the signature as 40 raw bytes (r then s,
// 20 bytes each, big-endian) over a 20-byte SHA-1 digest.

#include <cstdint>
#include <span>

// Borrowed views of the key's numbers; sizes must be 128, 20, 128, 128.
struct VXLX_dsa_public_key {
    std::span<const std::uint8_t> p;
    std::span<const std::uint8_t> q;
    std::span<const std::uint8_t> g;
    std::span<const std::uint8_t> y;
};

inline constexpr std::size_t VXLX_DSA_PRIME_SIZE = 128;
inline constexpr std::size_t VXLX_DSA_ORDER_SIZE = 20;
inline constexpr std::size_t VXLX_SHA1_DIGEST_SIZE = 20;

// True when the signature verifies over the digest with the key. A key of
// the wrong sizes, r or s of zero or not below q, and any OpenSSL failure
// answer false. Leaves the calling thread's OpenSSL error queue as it was.
bool verify_dsa_sha1_digest(const VXLX_dsa_public_key& key,
                            std::span<const std::uint8_t, VXLX_SHA1_DIGEST_SIZE> digest,
                            std::span<const std::uint8_t, 40> signature) noexcept;
