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

using RoundTable = std::array<std::uint32_t, 256>;
using Box = std::array<std::uint8_t, 256>;

// One direction of the cipher: its four round tables and its last-round box.
// Row k of output column j comes from input column j + Step * k (mod 4):
// Step 1 for encryption, -1 for decryption, whose rows shift the other way.
template <int Step>
void crypt_block(const RoundTable& t0, const RoundTable& t1, const RoundTable& t2,
                 const RoundTable& t3, const Box& box, const std::uint8_t* schedule,
                 const std::uint8_t* in, std::uint8_t* out) {
    constexpr auto col = [](int j, int k) { return (j + Step * k) & 3; };
    const std::uint8_t* rk = schedule;
    // The column loops are unrolled so that the state stays in registers:
    // left as loops, the cipher ran at 40 % of the written-out rounds' speed.
    std::uint32_t s[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) s[j] = load_be(in + 4 * j) ^ load_be(rk + 4 * j);
    for (std::size_t round = 1; round < AES_ROUNDS; ++round) {
        rk += AES_BLOCK_BYTES;
        std::uint32_t t[4];
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            t[j] = t0[b0(s[col(j, 0)])] ^ t1[b1(s[col(j, 1)])] ^ t2[b2(s[col(j, 2)])] ^
                   t3[b3(s[col(j, 3)])] ^ load_be(rk + 4 * j);
        }
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) s[j] = t[j];
    }
    rk += AES_BLOCK_BYTES;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const std::uint32_t word = (std::uint32_t(box[b0(s[col(j, 0)])]) << 24) |
                                   (std::uint32_t(box[b1(s[col(j, 1)])]) << 16) |
                                   (std::uint32_t(box[b2(s[col(j, 2)])]) << 8) |
                                   box[b3(s[col(j, 3)])];
        store_be(out + 4 * j, word ^ load_be(rk + 4 * j));
    }
}

void encrypt_block(const std::uint8_t* schedule, const std::uint8_t* in, std::uint8_t* out) {
    const auto& t = aes_tables;
    crypt_block<1>(t.te0, t.te1, t.te2, t.te3, t.te4, schedule, in, out);
}

void decrypt_block(const std::uint8_t* schedule, const std::uint8_t* in, std::uint8_t* out) {
    const auto& t = aes_tables;
    crypt_block<-1>(t.td0, t.td1, t.td2, t.td3, t.td4, schedule, in, out);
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
