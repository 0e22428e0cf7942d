// The AES-NI block layer and its 512-bit vector form. Their functions carry
// their own target attributes, so the rest of the build needs no special
// flags and a layer is only ever entered after CPUID said its instructions
// exist (aes_engine.cpp). CBC decryption keeps eight blocks in flight, since
// each block's decryption is independent of the others. CBC encryption is
// one chain, each block waiting for the last, so the sector path runs the
// chains of several sectors side by side, one per lane.

// GCC 12 takes the deliberately undefined start values inside some 512-bit
// intrinsics (broadcast, extract, alignr) for uninitialised reads once they
// are inlined; the warning is about the header's own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "core/aes_engine.h"
#include "core/aes_key.h"

#define VXALG_AESNI __attribute__((target("aes,sse2")))
#define VXALG_VAES __attribute__((target("aes,sse2,avx512f,vaes")))

namespace vxalg {
namespace {

constexpr std::size_t kInFlight = 8;
constexpr std::size_t kLanes = 8;       // sectors side by side on xmm
constexpr std::size_t kWideLanes = 16;  // on zmm, four sectors a register (32 when encrypting)
constexpr std::size_t kWideBlocks = 4;  // blocks in a zmm register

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
        for (std::size_t j = 0; j < kInFlight; ++j)
            state[j] = _mm_aesdec_si128(state[j], keys.k[r]);
    }
    for (std::size_t j = 0; j < kInFlight; ++j) {
        state[j] = _mm_aesdeclast_si128(state[j], keys.k[AES_ROUNDS]);
        store(buffer + AES_BLOCK_BYTES * j,
              _mm_xor_si128(state[j], j == 0 ? chain : cipher[j - 1]));
    }
    chain = cipher[kInFlight - 1];
}

VXALG_AESNI __m128i decrypt_chain(const RoundKeys& keys, __m128i c, std::uint8_t* buffer,
                                  std::size_t blocks) {
    for (; blocks >= kInFlight; blocks -= kInFlight, buffer += kInFlight * AES_BLOCK_BYTES) {
        decrypt_group(keys, c, buffer);
    }
    for (; blocks > 0; --blocks, buffer += AES_BLOCK_BYTES) {
        const __m128i cipher = load(buffer);
        store(buffer, _mm_xor_si128(decrypt(keys, cipher), c));
        c = cipher;
    }
    return c;
}

VXALG_AESNI void cbc_decrypt(const std::uint8_t* schedule, std::uint8_t* chain,
                             std::uint8_t* buffer, std::size_t blocks) {
    RoundKeys keys;
    load_keys(schedule, keys);
    store(chain, decrypt_chain(keys, load(chain), buffer, blocks));
}

// E(iv) of the eight sectors from `first`, all in flight at once.
VXALG_AESNI void sector_ivs(const RoundKeys& keys, std::uint32_t first, __m128i* iv) {
    for (std::size_t j = 0; j < kLanes; ++j) {
        const std::uint32_t number = first + std::uint32_t(j);  // wraps at 2^32
        iv[j] = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(number)), keys.k[0]);
    }
    for (std::size_t r = 1; r < AES_ROUNDS; ++r) {
        for (std::size_t j = 0; j < kLanes; ++j) iv[j] = _mm_aesenc_si128(iv[j], keys.k[r]);
    }
    for (std::size_t j = 0; j < kLanes; ++j)
        iv[j] = _mm_aesenclast_si128(iv[j], keys.k[AES_ROUNDS]);
}

// Block b of each of eight sectors at once, b running through the sector.
VXALG_AESNI void encrypt_lanes(const RoundKeys& keys, __m128i* chain, std::uint8_t* buffer,
                               std::size_t sector_bytes) {
    for (std::size_t at = 0; at < sector_bytes; at += AES_BLOCK_BYTES) {
        __m128i s[kLanes];
        for (std::size_t j = 0; j < kLanes; ++j) {
            s[j] = _mm_xor_si128(_mm_xor_si128(load(buffer + j * sector_bytes + at), chain[j]),
                                 keys.k[0]);
        }
        for (std::size_t r = 1; r < AES_ROUNDS; ++r) {
            for (std::size_t j = 0; j < kLanes; ++j) s[j] = _mm_aesenc_si128(s[j], keys.k[r]);
        }
        for (std::size_t j = 0; j < kLanes; ++j) {
            chain[j] = _mm_aesenclast_si128(s[j], keys.k[AES_ROUNDS]);
            store(buffer + j * sector_bytes + at, chain[j]);
        }
    }
}

VXALG_AESNI std::size_t crypt_sectors(const VXALG_key& key, bool encrypt, std::uint32_t first,
                                      std::size_t sector_bytes, std::size_t count,
                                      std::uint8_t* buffer) {
    RoundKeys ek, dk;
    load_keys(key.encrypt_schedule, ek);
    if (!encrypt) load_keys(key.decrypt_schedule, dk);
    const std::size_t blocks = sector_bytes / AES_BLOCK_BYTES;
    std::size_t done = 0;
    for (; count - done >= kLanes; done += kLanes, buffer += kLanes * sector_bytes) {
        __m128i iv[kLanes];
        sector_ivs(ek, first + std::uint32_t(done), iv);
        if (encrypt) {
            encrypt_lanes(ek, iv, buffer, sector_bytes);
        } else {
            for (std::size_t j = 0; j < kLanes; ++j) {
                decrypt_chain(dk, iv[j], buffer + j * sector_bytes, blocks);
            }
        }
    }
    return done;
}

// The 512-bit form: four blocks a register.

struct WideKeys {
    __m512i k[AES_ROUNDS + 1];
};

VXALG_VAES inline void load_wide_keys(const std::uint8_t* schedule, WideKeys& keys) {
    for (std::size_t r = 0; r <= AES_ROUNDS; ++r) {
        keys.k[r] = _mm512_broadcast_i32x4(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule + 16 * r)));
    }
}

template <std::size_t N>
VXALG_VAES inline void encrypt_wide(const WideKeys& keys, __m512i* s) {
    for (std::size_t j = 0; j < N; ++j) s[j] = _mm512_xor_si512(s[j], keys.k[0]);
    for (std::size_t r = 1; r < AES_ROUNDS; ++r) {
        for (std::size_t j = 0; j < N; ++j) s[j] = _mm512_aesenc_epi128(s[j], keys.k[r]);
    }
    for (std::size_t j = 0; j < N; ++j) s[j] = _mm512_aesenclast_epi128(s[j], keys.k[AES_ROUNDS]);
}

template <std::size_t N>
VXALG_VAES inline void decrypt_wide(const WideKeys& keys, __m512i* s) {
    for (std::size_t j = 0; j < N; ++j) s[j] = _mm512_xor_si512(s[j], keys.k[0]);
    for (std::size_t r = 1; r < AES_ROUNDS; ++r) {
        for (std::size_t j = 0; j < N; ++j) s[j] = _mm512_aesdec_epi128(s[j], keys.k[r]);
    }
    for (std::size_t j = 0; j < N; ++j) s[j] = _mm512_aesdeclast_epi128(s[j], keys.k[AES_ROUNDS]);
}

VXALG_VAES inline __m512i gather_block(const std::uint8_t* p, std::size_t stride) {
    __m512i v = _mm512_castsi128_si512(load(p));
    v = _mm512_inserti32x4(v, load(p + stride), 1);
    v = _mm512_inserti32x4(v, load(p + 2 * stride), 2);
    return _mm512_inserti32x4(v, load(p + 3 * stride), 3);
}

VXALG_VAES inline void scatter_block(std::uint8_t* p, std::size_t stride, __m512i v) {
    store(p, _mm512_castsi512_si128(v));
    store(p + stride, _mm512_extracti32x4_epi32(v, 1));
    store(p + 2 * stride, _mm512_extracti32x4_epi32(v, 2));
    store(p + 3 * stride, _mm512_extracti32x4_epi32(v, 3));
}

// Ciphertext shifted by one block: the chaining value of each block of `c`,
// the block before it coming from the last block of `before`.
VXALG_VAES inline __m512i chained(__m512i c, __m512i before) {
    return _mm512_alignr_epi64(c, before, 6);
}

// CBC decryption of a chunk of N registers in place from the chaining value
// in the last block of `chain`; all ciphertext is read before any is written.
template <std::size_t N>
VXALG_VAES inline void decrypt_wide_chunk(const WideKeys& keys, __m512i& chain, std::uint8_t* p) {
    __m512i c[N], s[N];
    for (std::size_t j = 0; j < N; ++j) {
        c[j] = _mm512_loadu_si512(p + 64 * j);
        s[j] = c[j];
    }
    decrypt_wide<N>(keys, s);
    for (std::size_t j = 0; j < N; ++j) {
        _mm512_storeu_si512(p + 64 * j,
                            _mm512_xor_si512(s[j], chained(c[j], j == 0 ? chain : c[j - 1])));
    }
    chain = c[N - 1];
}

// E(iv) of the 4 * kRegs sectors from `first`, register m holding those of
// sectors 4m .. 4m+3.
template <std::size_t kRegs>
VXALG_VAES inline void sector_ivs_wide(const WideKeys& keys, std::uint32_t first, __m512i* iv) {
    const __m512i step = _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0);
    for (std::size_t m = 0; m < kRegs; ++m) {
        const std::uint32_t number = first + std::uint32_t(kWideBlocks * m);  // wraps at 2^32
        iv[m] = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(number)), step);
    }
    encrypt_wide<kRegs>(keys, iv);
}

// CBC encryption of 4 * kRegs sectors side by side, block b of each at a
// time. More registers keep more chains in flight than the rounds' latency
// needs, so the unit is kept busy while each chain waits for its last block.
template <std::size_t kRegs>
VXALG_VAES inline void encrypt_sector_group(const WideKeys& keys, std::uint32_t first,
                                            std::size_t sector_bytes, std::uint8_t* buffer) {
    __m512i chain[kRegs];
    sector_ivs_wide<kRegs>(keys, first, chain);
    for (std::size_t at = 0; at < sector_bytes; at += AES_BLOCK_BYTES) {
        for (std::size_t m = 0; m < kRegs; ++m) {
            chain[m] = _mm512_xor_si512(
                gather_block(buffer + kWideBlocks * m * sector_bytes + at, sector_bytes), chain[m]);
        }
        encrypt_wide<kRegs>(keys, chain);
        for (std::size_t m = 0; m < kRegs; ++m)
            scatter_block(buffer + kWideBlocks * m * sector_bytes + at, sector_bytes, chain[m]);
    }
}

VXALG_VAES std::size_t crypt_sectors_wide(const VXALG_key& key, bool encrypt, std::uint32_t first,
                                          std::size_t sector_bytes, std::size_t count,
                                          std::uint8_t* buffer) {
    constexpr std::size_t kRegs = kWideLanes / kWideBlocks;
    constexpr std::size_t kChunk = 8;  // registers of one sector in flight when decrypting
    // Whole registers per sector when decrypting; else the narrower path.
    if (!encrypt && sector_bytes % (kWideBlocks * AES_BLOCK_BYTES) != 0) {
        return crypt_sectors(key, encrypt, first, sector_bytes, count, buffer);
    }
    WideKeys ek, dk;
    load_wide_keys(key.encrypt_schedule, ek);
    std::size_t done = 0;
    if (encrypt) {
        for (; count - done >= 2 * kWideLanes;
             done += 2 * kWideLanes, buffer += 2 * kWideLanes * sector_bytes)
            encrypt_sector_group<2 * kRegs>(ek, first + std::uint32_t(done), sector_bytes, buffer);
        for (; count - done >= kWideLanes; done += kWideLanes, buffer += kWideLanes * sector_bytes)
            encrypt_sector_group<kRegs>(ek, first + std::uint32_t(done), sector_bytes, buffer);
        return done + crypt_sectors(key, encrypt, first + std::uint32_t(done), sector_bytes,
                                    count - done, buffer);
    }
    load_wide_keys(key.decrypt_schedule, dk);
    for (; count - done >= kWideLanes; done += kWideLanes, buffer += kWideLanes * sector_bytes) {
        __m512i chain[kRegs];
        sector_ivs_wide<kRegs>(ek, first + std::uint32_t(done), chain);
        alignas(64) std::uint8_t ivs[kWideLanes * AES_BLOCK_BYTES];
        for (std::size_t m = 0; m < kRegs; ++m) _mm512_store_si512(ivs + 64 * m, chain[m]);
        for (std::size_t j = 0; j < kWideLanes; ++j) {
            std::uint8_t* p = buffer + j * sector_bytes;
            std::size_t regs = sector_bytes / (kWideBlocks * AES_BLOCK_BYTES);
            __m512i c = _mm512_broadcast_i32x4(load(ivs + AES_BLOCK_BYTES * j));
            for (; regs >= kChunk; regs -= kChunk, p += 64 * kChunk) {
                decrypt_wide_chunk<kChunk>(dk, c, p);
            }
            for (; regs > 0; --regs, p += 64) decrypt_wide_chunk<1>(dk, c, p);
        }
    }
    return done + crypt_sectors(key, encrypt, first + std::uint32_t(done), sector_bytes,
                                count - done, buffer);
}

}  // namespace

const AesEngine aes_ni_engine = {"aes-ni",    encrypt_block, decrypt_block,
                                 cbc_encrypt, cbc_decrypt,   crypt_sectors};

const AesEngine aes_vaes_engine = {"vaes",      encrypt_block, decrypt_block,
                                   cbc_encrypt, cbc_decrypt,   crypt_sectors_wide};

}  // namespace vxalg
