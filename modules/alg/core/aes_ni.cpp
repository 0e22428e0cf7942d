// The AES-NI block layer. Its functions carry their own target attribute,
// so the rest of the build needs no special flags and the layer is only
// ever entered after CPUID said the instructions exist (aes_engine.cpp).
// CBC decryption keeps eight blocks in flight, since each block's
// decryption is independent of the others.

#include <immintrin.h>

#include "core/aes_engine.h"
#include "core/aes_key.h"

#define VXALG_AESNI __attribute__((target("aes,sse2")))

namespace vxalg {
namespace {

constexpr std::size_t kInFlight = 8;

struct RoundKeys {
    __m128i k[AES_ROUNDS + 1];
};

VXALG_AESNI inline void load_keys(const std::uint8_t* schedule, RoundKeys& keys) {
    for (std::size_t r = 0; r <= AES_ROUNDS; ++r) {
        keys.k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule + 16 * r));
    }
}

VXALG_AESNI inline __m128i encrypt(const RoundKeys& keys, __m128i block) {
    block = _mm_xor_si128(block, keys.k[0]);
    for (std::size_t r = 1; r < AES_ROUNDS; ++r) block = _mm_aesenc_si128(block, keys.k[r]);
    return _mm_aesenclast_si128(block, keys.k[AES_ROUNDS]);
}

VXALG_AESNI inline __m128i decrypt(const RoundKeys& keys, __m128i block) {
    block = _mm_xor_si128(block, keys.k[0]);
    for (std::size_t r = 1; r < AES_ROUNDS; ++r) block = _mm_aesdec_si128(block, keys.k[r]);
    return _mm_aesdeclast_si128(block, keys.k[AES_ROUNDS]);
}

VXALG_AESNI inline __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

VXALG_AESNI inline void store(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

VXALG_AESNI void encrypt_block(const std::uint8_t* schedule, const std::uint8_t* in,
                               std::uint8_t* out) {
    RoundKeys keys;
    load_keys(schedule, keys);
    store(out, encrypt(keys, load(in)));
}

VXALG_AESNI void decrypt_block(const std::uint8_t* schedule, const std::uint8_t* in,
                               std::uint8_t* out) {
    RoundKeys keys;
    load_keys(schedule, keys);
    store(out, decrypt(keys, load(in)));
}

VXALG_AESNI void cbc_encrypt(const std::uint8_t* schedule, std::uint8_t* chain,
                             std::uint8_t* buffer, std::size_t blocks) {
    RoundKeys keys;
    load_keys(schedule, keys);
    __m128i c = load(chain);
    for (std::size_t i = 0; i < blocks; ++i, buffer += AES_BLOCK_BYTES) {
        c = encrypt(keys, _mm_xor_si128(load(buffer), c));
        store(buffer, c);
    }
    store(chain, c);
}

// Eight blocks at once: all ciphertext is read before any plaintext is
// written, so the in-place transform keeps the chaining values it needs.
VXALG_AESNI void decrypt_group(const RoundKeys& keys, __m128i& chain, std::uint8_t* buffer) {
    __m128i cipher[kInFlight], state[kInFlight];
    for (std::size_t j = 0; j < kInFlight; ++j) {
        cipher[j] = load(buffer + AES_BLOCK_BYTES * j);
        state[j] = _mm_xor_si128(cipher[j], keys.k[0]);
    }
    for (std::size_t r = 1; r < AES_ROUNDS; ++r) {
        for (std::size_t j = 0; j < kInFlight; ++j) state[j] = _mm_aesdec_si128(state[j], keys.k[r]);
    }
    for (std::size_t j = 0; j < kInFlight; ++j) {
        state[j] = _mm_aesdeclast_si128(state[j], keys.k[AES_ROUNDS]);
        store(buffer + AES_BLOCK_BYTES * j,
              _mm_xor_si128(state[j], j == 0 ? chain : cipher[j - 1]));
    }
    chain = cipher[kInFlight - 1];
}

VXALG_AESNI void cbc_decrypt(const std::uint8_t* schedule, std::uint8_t* chain,
                             std::uint8_t* buffer, std::size_t blocks) {
    RoundKeys keys;
    load_keys(schedule, keys);
    __m128i c = load(chain);
    for (; blocks >= kInFlight; blocks -= kInFlight, buffer += kInFlight * AES_BLOCK_BYTES) {
        decrypt_group(keys, c, buffer);
    }
    for (; blocks > 0; --blocks, buffer += AES_BLOCK_BYTES) {
        const __m128i cipher = load(buffer);
        store(buffer, _mm_xor_si128(decrypt(keys, cipher), c));
        c = cipher;
    }
    store(chain, c);
}

}  // namespace

const AesEngine aes_ni_engine = {"aes-ni", encrypt_block, decrypt_block, cbc_encrypt,
                                 cbc_decrypt};

}  // namespace vxalg
