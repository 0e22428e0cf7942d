// AES-256 key expansion into the shared schedule form, and the equivalent
// inverse cipher's decryption schedule derived from it.

#include "core/aes_key.h"

#include <cstring>

#include <openssl/crypto.h>

#include "core/aes_tables.h"

namespace vxalg {
namespace {

// Key setup runs one way: the key bytes become sixty big-endian words, these are stored as the
// encryption schedule, and the decryption schedule is computed from that stored form. Nothing is
// kept between calls.
constexpr std::size_t kKeyWords = 8;
constexpr std::size_t kScheduleWords = 4 * (AES_ROUNDS + 1);  // 60

std::uint32_t sub_word(std::uint32_t w) {
    const auto& s = aes_tables.te4;
    return (std::uint32_t(s[w >> 24]) << 24) | (std::uint32_t(s[(w >> 16) & 0xFF]) << 16) |
           (std::uint32_t(s[(w >> 8) & 0xFF]) << 8) | s[w & 0xFF];
}


// The factors of a row XOR to 1 (14 ^ 11 ^ 13 ^ 9), so four equal bytes come out unchanged. Inputs
// are copied first, so both pointers may name one column.
void inv_mix_column(const std::uint8_t* in, std::uint8_t* out) {
    const std::uint8_t a0 = in[0], a1 = in[1], a2 = in[2], a3 = in[3];
    out[0] = gf_mul(a0, 14) ^ gf_mul(a1, 11) ^ gf_mul(a2, 13) ^ gf_mul(a3, 9);
    out[1] = gf_mul(a0, 9) ^ gf_mul(a1, 14) ^ gf_mul(a2, 11) ^ gf_mul(a3, 13);
    out[2] = gf_mul(a0, 13) ^ gf_mul(a1, 9) ^ gf_mul(a2, 14) ^ gf_mul(a3, 11);
    out[3] = gf_mul(a0, 11) ^ gf_mul(a1, 13) ^ gf_mul(a2, 9) ^ gf_mul(a3, 14);
}

void expand_encryption(std::uint8_t* schedule, const std::uint8_t* key) {
    std::uint32_t w[kScheduleWords];
    for (std::size_t i = 0; i < kKeyWords; ++i) w[i] = load_be(key + 4 * i);
    std::uint32_t rcon = 0x01;
    for (std::size_t i = kKeyWords; i < kScheduleWords; ++i) {
        std::uint32_t temp = w[i - 1];
        if (i % kKeyWords == 0) {
            // The rotation turns 0x01020304 into 0x02030401. The constant enters the top byte only
            // and is used seven times, for words 8 to 56, running from 0x01 to 0x40.
            temp = sub_word((temp << 8) | (temp >> 24)) ^ (rcon << 24);
            rcon = gf_mul(static_cast<std::uint8_t>(rcon), 2);
        } else if (i % kKeyWords == 4) {
            temp = sub_word(temp);
        }
        w[i] = w[i - kKeyWords] ^ temp;
    }
    std::memset(schedule, 0, AES_SCHEDULE_BYTES);
    for (std::size_t i = 0; i < kScheduleWords; ++i) store_be(schedule + 4 * i, w[i]);
    // The first eight words are the key itself.
    OPENSSL_cleanse(w, sizeof w);
}

// Round keys in reverse order, InvMixColumns on all but the outer two.
void derive_decryption(std::uint8_t* out, const std::uint8_t* encrypt_schedule) {
    std::memset(out, 0, AES_SCHEDULE_BYTES);
    for (std::size_t round = 0; round <= AES_ROUNDS; ++round) {
        // Round 1, for example, reads encryption round key 13, at offset 208.
        const std::uint8_t* from = encrypt_schedule + AES_BLOCK_BYTES * (AES_ROUNDS - round);
        std::uint8_t* to = out + AES_BLOCK_BYTES * round;
        // The outer keys are XORed in where the inverse cipher has no column mixing to move them
        // past.
        if (round == 0 || round == AES_ROUNDS) {
            std::memcpy(to, from, AES_BLOCK_BYTES);
            continue;
        }
        for (std::size_t column = 0; column < 4; ++column) {
            inv_mix_column(from + 4 * column, to + 4 * column);
        }
    }
}

}  // namespace

void aes_set_keys(std::uint8_t* encrypt_schedule, std::uint8_t* decrypt_schedule,
                  const std::uint8_t* key) {
    expand_encryption(encrypt_schedule, key);
    // Must come second, as it reads the finished encryption schedule; the two areas must not
    // overlap.
    derive_decryption(decrypt_schedule, encrypt_schedule);
}

}  // namespace vxalg
