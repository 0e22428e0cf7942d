// The portable block layer: the table-driven form of the standard (four
// round tables and an S-box per direction), reading blocks and round keys
// as big-endian words. CBC runs block by block on top of it.

#include <cstring>

#include "core/aes_engine.h"
#include "core/aes_key.h"
#include "core/aes_tables.h"

namespace vxalg {
namespace {

constexpr unsigned b0(std::uint32_t w) { return w >> 24; }
constexpr unsigned b1(std::uint32_t w) { return (w >> 16) & 0xFF; }
constexpr unsigned b2(std::uint32_t w) { return (w >> 8) & 0xFF; }
constexpr unsigned b3(std::uint32_t w) { return w & 0xFF; }

std::uint32_t last_round(const std::array<std::uint8_t, 256>& box, std::uint32_t a,
                         std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t key) {
    return ((std::uint32_t(box[b0(a)]) << 24) | (std::uint32_t(box[b1(b)]) << 16) |
            (std::uint32_t(box[b2(c)]) << 8) | box[b3(d)]) ^
           key;
}

void encrypt_block(const std::uint8_t* schedule, const std::uint8_t* in, std::uint8_t* out) {
    const auto& t = aes_tables;
    const std::uint8_t* rk = schedule;
    std::uint32_t s0 = load_be(in) ^ load_be(rk), s1 = load_be(in + 4) ^ load_be(rk + 4);
    std::uint32_t s2 = load_be(in + 8) ^ load_be(rk + 8), s3 = load_be(in + 12) ^ load_be(rk + 12);
    for (std::size_t round = 1; round < AES_ROUNDS; ++round) {
        rk += AES_BLOCK_BYTES;
        const std::uint32_t t0 =
            t.te0[b0(s0)] ^ t.te1[b1(s1)] ^ t.te2[b2(s2)] ^ t.te3[b3(s3)] ^ load_be(rk);
        const std::uint32_t t1 =
            t.te0[b0(s1)] ^ t.te1[b1(s2)] ^ t.te2[b2(s3)] ^ t.te3[b3(s0)] ^ load_be(rk + 4);
        const std::uint32_t t2 =
            t.te0[b0(s2)] ^ t.te1[b1(s3)] ^ t.te2[b2(s0)] ^ t.te3[b3(s1)] ^ load_be(rk + 8);
        const std::uint32_t t3 =
            t.te0[b0(s3)] ^ t.te1[b1(s0)] ^ t.te2[b2(s1)] ^ t.te3[b3(s2)] ^ load_be(rk + 12);
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += AES_BLOCK_BYTES;
    store_be(out, last_round(t.te4, s0, s1, s2, s3, load_be(rk)));
    store_be(out + 4, last_round(t.te4, s1, s2, s3, s0, load_be(rk + 4)));
    store_be(out + 8, last_round(t.te4, s2, s3, s0, s1, load_be(rk + 8)));
    store_be(out + 12, last_round(t.te4, s3, s0, s1, s2, load_be(rk + 12)));
}

void decrypt_block(const std::uint8_t* schedule, const std::uint8_t* in, std::uint8_t* out) {
    const auto& t = aes_tables;
    const std::uint8_t* rk = schedule;
    std::uint32_t s0 = load_be(in) ^ load_be(rk), s1 = load_be(in + 4) ^ load_be(rk + 4);
    std::uint32_t s2 = load_be(in + 8) ^ load_be(rk + 8), s3 = load_be(in + 12) ^ load_be(rk + 12);
    for (std::size_t round = 1; round < AES_ROUNDS; ++round) {
        rk += AES_BLOCK_BYTES;
        const std::uint32_t t0 =
            t.td0[b0(s0)] ^ t.td1[b1(s3)] ^ t.td2[b2(s2)] ^ t.td3[b3(s1)] ^ load_be(rk);
        const std::uint32_t t1 =
            t.td0[b0(s1)] ^ t.td1[b1(s0)] ^ t.td2[b2(s3)] ^ t.td3[b3(s2)] ^ load_be(rk + 4);
        const std::uint32_t t2 =
            t.td0[b0(s2)] ^ t.td1[b1(s1)] ^ t.td2[b2(s0)] ^ t.td3[b3(s3)] ^ load_be(rk + 8);
        const std::uint32_t t3 =
            t.td0[b0(s3)] ^ t.td1[b1(s2)] ^ t.td2[b2(s1)] ^ t.td3[b3(s0)] ^ load_be(rk + 12);
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += AES_BLOCK_BYTES;
    store_be(out, last_round(t.td4, s0, s3, s2, s1, load_be(rk)));
    store_be(out + 4, last_round(t.td4, s1, s0, s3, s2, load_be(rk + 4)));
    store_be(out + 8, last_round(t.td4, s2, s1, s0, s3, load_be(rk + 8)));
    store_be(out + 12, last_round(t.td4, s3, s2, s1, s0, load_be(rk + 12)));
}

void xor_block(std::uint8_t* to, const std::uint8_t* from) {
    for (std::size_t i = 0; i < AES_BLOCK_BYTES; ++i) to[i] ^= from[i];
}

void cbc_encrypt(const std::uint8_t* schedule, std::uint8_t* chain, std::uint8_t* buffer,
                 std::size_t blocks) {
    for (std::size_t i = 0; i < blocks; ++i, buffer += AES_BLOCK_BYTES) {
        xor_block(buffer, chain);
        encrypt_block(schedule, buffer, buffer);
        std::memcpy(chain, buffer, AES_BLOCK_BYTES);
    }
}

void cbc_decrypt(const std::uint8_t* schedule, std::uint8_t* chain, std::uint8_t* buffer,
                 std::size_t blocks) {
    std::uint8_t cipher[AES_BLOCK_BYTES];
    for (std::size_t i = 0; i < blocks; ++i, buffer += AES_BLOCK_BYTES) {
        std::memcpy(cipher, buffer, AES_BLOCK_BYTES);
        decrypt_block(schedule, buffer, buffer);
        xor_block(buffer, chain);
        std::memcpy(chain, cipher, AES_BLOCK_BYTES);
    }
}

}  // namespace

const AesEngine aes_portable_engine = {"portable",  encrypt_block, decrypt_block,
                                       cbc_encrypt, cbc_decrypt, nullptr};

}  // namespace vxalg
