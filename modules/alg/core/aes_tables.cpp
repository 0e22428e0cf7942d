// Builds the AES tables once, at compile time, from the S-box definition
// (multiplicative inverse followed by the affine map).

#include "core/aes_tables.h"

namespace vxalg {
namespace {

// Everything is derived from gf_mul in two passes of build_tables. The first calls sbox_of for all
// 256 inputs and fills te4 together with its inverse td4; the second reads both to form the
// round-table words, so it can't be merged into the first, where td4 still has gaps. The work is
// done in constant evaluation, so the tables are ready before any dynamic initialiser runs.
constexpr std::uint8_t rotl8(std::uint8_t x, int n) {
    return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

constexpr std::uint8_t gf_inverse(std::uint8_t a) {
    if (a == 0) return 0;
    // a^254 = a^-1 in GF(2^8).
    std::uint8_t result = 1;
    std::uint8_t base = a;
    // Square and multiply: 254 is 11111110 in binary, so the lowest bit is skipped and result
    // collects a^2, a^4, up to a^128.
    for (int e = 254; e != 0; e >>= 1) {
        if (e & 1) result = gf_mul(result, base);
        base = gf_mul(base, base);
    }
    return result;
}

constexpr std::uint8_t sbox_of(std::uint8_t x) {
    const std::uint8_t b = gf_inverse(x);
    return static_cast<std::uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^
                                     0x63);
}

constexpr std::uint32_t word(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
    return (std::uint32_t(b0) << 24) | (std::uint32_t(b1) << 16) | (std::uint32_t(b2) << 8) | b3;
}

constexpr std::uint32_t rotr32(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

constexpr AesTables build_tables() {
    AesTables t{};
    for (int x = 0; x < 256; ++x) {
        const std::uint8_t s = sbox_of(static_cast<std::uint8_t>(x));
        t.te4[x] = s;
        t.td4[s] = static_cast<std::uint8_t>(x);
    }
    for (int x = 0; x < 256; ++x) {
        const std::uint8_t s = t.te4[x];
        const std::uint32_t e = word(gf_mul(s, 2), s, s, gf_mul(s, 3));
        // For x = 0, s is 0x63 and e is 0xC66363A5; te1 then holds 0xA5C66363, the same column
        // contribution moved down one row.
        t.te0[x] = e;
        t.te1[x] = rotr32(e, 8);
        t.te2[x] = rotr32(e, 16);
        t.te3[x] = rotr32(e, 24);
        const std::uint8_t i = t.td4[x];
        const std::uint32_t d = word(gf_mul(i, 14), gf_mul(i, 9), gf_mul(i, 13), gf_mul(i, 11));
        t.td0[x] = d;
        t.td1[x] = rotr32(d, 8);
        t.td2[x] = rotr32(d, 16);
        t.td3[x] = rotr32(d, 24);
    }
    return t;
}

}  // namespace

constinit const AesTables aes_tables = build_tables();

}  // namespace vxalg
