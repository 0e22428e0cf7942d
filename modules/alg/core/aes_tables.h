#pragma once
// The lookup tables of the table-driven AES block functions: four round
// tables and an S-box per direction. They follow from the field arithmetic
// of the standard, so they are computed at compile time rather than listed.

#include <array>
#include <cstdint>

namespace vxalg {

struct AesTables {
    std::array<std::uint32_t, 256> te0, te1, te2, te3;  // SubBytes + MixColumns, per byte lane
    std::array<std::uint8_t, 256> te4;                  // S-box (last round, key expansion)
    std::array<std::uint32_t, 256> td0, td1, td2, td3;  // InvSubBytes + InvMixColumns
    std::array<std::uint8_t, 256> td4;                  // inverse S-box (last round)
};

extern const AesTables aes_tables;

// Round keys and states are kept as big-endian words, the standard's byte
// order, so one schedule serves the table and the instruction paths.
inline std::uint32_t load_be(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           p[3];
}

inline void store_be(std::uint8_t* p, std::uint32_t w) {
    p[0] = std::uint8_t(w >> 24);
    p[1] = std::uint8_t(w >> 16);
    p[2] = std::uint8_t(w >> 8);
    p[3] = std::uint8_t(w);
}

// GF(2^8) product modulo the AES polynomial; used for InvMixColumns of the
// decryption schedule.
constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t product = 0;
    while (b != 0) {
        if (b & 1) product ^= a;
        a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
        b >>= 1;
    }
    return product;
}

}  // namespace vxalg
