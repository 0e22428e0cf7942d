// The AES-NI block layer and its 512-bit vector form. Their functions carry
// their own target attributes, so the rest of the build needs no special
// flags and a layer is only ever entered after CPUID said its instructions
// exist (aes_engine.cpp). CBC decryption keeps many blocks in flight, since
// each block's decryption is independent of the others. CBC encryption is
// one chain, each block waiting for the last, so the sector path runs the
// chains of several sectors side by side, one per lane.
//
// A round instruction takes about three cycles and the processor starts one
// or two a cycle (one 512-bit, two 128-bit on current cores), so six 128-bit
// or three 512-bit independent blocks keep it busy; every group below has
// more than that in flight.

// GCC 12 takes the deliberately undefined start values inside some 512-bit
// intrinsics (broadcast, extract, alignr) for uninitialised reads once they
// are inlined; the warnings are about the header's own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "core/aes_engine.h"
#include "core/aes_key.h"
#include "vxlx/secure.h"

#define VXALG_AESNI __attribute__((target("aes,sse2")))
#define VXALG_VAES __attribute__((target("aes,sse2,avx512f,vaes")))
// Every loop over blocks or rounds is unrolled, so the blocks in flight and
// the round keys stay in registers; left as loops, each round of each block
// went through memory, which cost more than half the speed.
#define VXALG_UNROLL _Pragma("GCC unroll 16")

namespace vxalg {
namespace {

constexpr std::size_t kInFlight = 8;    // blocks of one chain decrypted at once on xmm
constexpr std::size_t kLanes = 8;       // sectors side by side on xmm
constexpr std::size_t kWideBlocks = 4;  // blocks in a zmm register

// The round keys a call works with. Whatever the registers could not hold
// lies in the call's frame; it is cleansed as the call leaves, so no copy of
// a schedule stays on the stack (a thread's stack outlives the key). The
// C library's zeroing, not a byte loop: the filter crypts a slice of every
// request through here.
struct RoundKeys {
    __m128i k[AES_ROUNDS + 1];
    ~RoundKeys() { vxlx::secure_zero(k, sizeof k); }
};

VXALG_AESNI inline void load_keys(const std::uint8_t* schedule, RoundKeys& keys) {
    VXALG_UNROLL for (std::size_t r = 0; r <= AES_ROUNDS; ++r) {
        keys.k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule + 16 * r));
    }
}

// The N blocks of `s` through the cipher (or its inverse), a round of every
// block before the next round.
template <std::size_t N>
VXALG_AESNI inline void encrypt_n(const RoundKeys& keys, __m128i* s) {
    VXALG_UNROLL for (std::size_t j = 0; j < N; ++j) s[j] = _mm_xor_si128(s[j], keys.k[0]);
    VXALG_UNROLL for (std::size_t r = 1; r < AES_ROUNDS; ++r) {
        VXALG_UNROLL for (std::size_t j = 0; j < N; ++j) s[j] = _mm_aesenc_si128(s[j], keys.k[r]);
    }
    VXALG_UNROLL for (std::size_t j = 0; j < N; ++j) {
        s[j] = _mm_aesenclast_si128(s[j], keys.k[AES_ROUNDS]);
    }
}

template <std::size_t N>
VXALG_AESNI inline void decrypt_n(const RoundKeys& keys, __m128i* s) {
    VXALG_UNROLL for (std::size_t j = 0; j < N; ++j) s[j] = _mm_xor_si128(s[j], keys.k[0]);
    VXALG_UNROLL for (std::size_t r = 1; r < AES_ROUNDS; ++r) {
        VXALG_UNROLL for (std::size_t j = 0; j < N; ++j) s[j] = _mm_aesdec_si128(s[j], keys.k[r]);
    }
    VXALG_UNROLL for (std::size_t j = 0; j < N; ++j) {
        s[j] = _mm_aesdeclast_si128(s[j], keys.k[AES_ROUNDS]);
    }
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
    __m128i s = load(in);
    encrypt_n<1>(keys, &s);
    store(out, s);
}

VXALG_AESNI void decrypt_block(const std::uint8_t* schedule, const std::uint8_t* in,
                               std::uint8_t* out) {
    RoundKeys keys;
    load_keys(schedule, keys);
    __m128i s = load(in);
    decrypt_n<1>(keys, &s);
    store(out, s);
}

VXALG_AESNI void cbc_encrypt(const std::uint8_t* schedule, std::uint8_t* chain,
                             std::uint8_t* buffer, std::size_t blocks) {
    RoundKeys keys;
    load_keys(schedule, keys);
    __m128i c = load(chain);
    for (std::size_t i = 0; i < blocks; ++i, buffer += AES_BLOCK_BYTES) {
        c = _mm_xor_si128(load(buffer), c);
        encrypt_n<1>(keys, &c);
        store(buffer, c);
    }
    store(chain, c);
}

// CBC decryption of N blocks in place after the chaining value `chain`; the
// new chaining value (the last ciphertext block) is returned. The blocks
// are written last to first, so the ciphertext each one is chained with is
// read before it is overwritten.
template <std::size_t N>
VXALG_AESNI inline __m128i decrypt_blocks(const RoundKeys& keys, __m128i chain, std::uint8_t* p) {
    __m128i s[N];
    VXALG_UNROLL for (std::size_t j = 0; j < N; ++j) s[j] = load(p + AES_BLOCK_BYTES * j);
    const __m128i last = s[N - 1];
    decrypt_n<N>(keys, s);
    VXALG_UNROLL for (std::size_t j = N - 1; j > 0; --j) {
        store(p + AES_BLOCK_BYTES * j, _mm_xor_si128(s[j], load(p + AES_BLOCK_BYTES * (j - 1))));
    }
    store(p, _mm_xor_si128(s[0], chain));
    return last;
}

VXALG_AESNI __m128i decrypt_chain(const RoundKeys& keys, __m128i c, std::uint8_t* buffer,
                                  std::size_t blocks) {
    for (; blocks >= kInFlight; blocks -= kInFlight, buffer += kInFlight * AES_BLOCK_BYTES) {
        c = decrypt_blocks<kInFlight>(keys, c, buffer);
    }
    for (; blocks > 0; --blocks, buffer += AES_BLOCK_BYTES) c = decrypt_blocks<1>(keys, c, buffer);
    return c;
}

VXALG_AESNI void cbc_decrypt(const std::uint8_t* schedule, std::uint8_t* chain,
                             std::uint8_t* buffer, std::size_t blocks) {
    RoundKeys keys;
    load_keys(schedule, keys);
    store(chain, decrypt_chain(keys, load(chain), buffer, blocks));
}

// E(iv) of the kLanes sectors from `first`, all in flight at once.
VXALG_AESNI void sector_ivs(const RoundKeys& keys, std::uint32_t first, __m128i* iv) {
    VXALG_UNROLL for (std::size_t j = 0; j < kLanes; ++j) {
        const std::uint32_t number = first + std::uint32_t(j);  // wraps at 2^32
        iv[j] = _mm_set1_epi32(static_cast<int>(number));
    }
    encrypt_n<kLanes>(keys, iv);
}

// Block b of each of kLanes sectors at once, b running through the sector.
VXALG_AESNI void encrypt_lanes(const RoundKeys& keys, __m128i* chain, std::uint8_t* buffer,
                               std::size_t sector_bytes) {
    for (std::size_t at = 0; at < sector_bytes; at += AES_BLOCK_BYTES) {
        VXALG_UNROLL for (std::size_t j = 0; j < kLanes; ++j) {
            chain[j] = _mm_xor_si128(load(buffer + j * sector_bytes + at), chain[j]);
        }
        encrypt_n<kLanes>(keys, chain);
        VXALG_UNROLL for (std::size_t j = 0; j < kLanes; ++j) {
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
    ~WideKeys() { vxlx::secure_zero(k, sizeof k); }
};

VXALG_VAES inline void load_wide_keys(const std::uint8_t* schedule, WideKeys& keys) {
    VXALG_UNROLL for (std::size_t r = 0; r <= AES_ROUNDS; ++r) {
        keys.k[r] = _mm512_broadcast_i32x4(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule + 16 * r)));
    }
}

template <std::size_t N>
VXALG_VAES inline void encrypt_wide(const WideKeys& keys, __m512i* s) {
    VXALG_UNROLL for (std::size_t j = 0; j < N; ++j) s[j] = _mm512_xor_si512(s[j], keys.k[0]);
    VXALG_UNROLL for (std::size_t r = 1; r < AES_ROUNDS; ++r) {
        VXALG_UNROLL for (std::size_t j = 0; j < N; ++j) {
            s[j] = _mm512_aesenc_epi128(s[j], keys.k[r]);
        }
    }
    VXALG_UNROLL for (std::size_t j = 0; j < N; ++j) {
        s[j] = _mm512_aesenclast_epi128(s[j], keys.k[AES_ROUNDS]);
    }
}

template <std::size_t N>
VXALG_VAES inline void decrypt_wide(const WideKeys& keys, __m512i* s) {
    VXALG_UNROLL for (std::size_t j = 0; j < N; ++j) s[j] = _mm512_xor_si512(s[j], keys.k[0]);
    VXALG_UNROLL for (std::size_t r = 1; r < AES_ROUNDS; ++r) {
        VXALG_UNROLL for (std::size_t j = 0; j < N; ++j) {
            s[j] = _mm512_aesdec_epi128(s[j], keys.k[r]);
        }
    }
    VXALG_UNROLL for (std::size_t j = 0; j < N; ++j) {
        s[j] = _mm512_aesdeclast_epi128(s[j], keys.k[AES_ROUNDS]);
    }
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

// CBC decryption of N registers in place from the chaining value in the
// last block of `chain`; all ciphertext is read before any is written.
template <std::size_t N>
VXALG_VAES inline void decrypt_wide_chunk(const WideKeys& keys, __m512i& chain, std::uint8_t* p) {
    __m512i c[N], s[N];
    VXALG_UNROLL for (std::size_t j = 0; j < N; ++j) {
        c[j] = _mm512_loadu_si512(p + 64 * j);
        s[j] = c[j];
    }
    decrypt_wide<N>(keys, s);
    VXALG_UNROLL for (std::size_t j = 0; j < N; ++j) {
        _mm512_storeu_si512(p + 64 * j,
                            _mm512_xor_si512(s[j], chained(c[j], j == 0 ? chain : c[j - 1])));
    }
    chain = c[N - 1];
}

// One sector of whole registers from the chaining value `chain`: eight
// registers (a 512-byte sector) at a time, then what is left.
VXALG_VAES inline void decrypt_wide_sector(const WideKeys& keys, __m512i chain, std::uint8_t* p,
                                           std::size_t regs) {
    for (; regs >= 8; regs -= 8, p += 64 * 8) decrypt_wide_chunk<8>(keys, chain, p);
    if (regs >= 4) {
        decrypt_wide_chunk<4>(keys, chain, p);
        regs -= 4, p += 64 * 4;
    }
    if (regs >= 2) {
        decrypt_wide_chunk<2>(keys, chain, p);
        regs -= 2, p += 64 * 2;
    }
    if (regs != 0) decrypt_wide_chunk<1>(keys, chain, p);
}

// E(iv) of the 4 * kRegs sectors from `first`, register m holding those of
// sectors 4m .. 4m+3.
template <std::size_t kRegs>
VXALG_VAES inline void sector_ivs_wide(const WideKeys& keys, std::uint32_t first, __m512i* iv) {
    const __m512i step = _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0);
    VXALG_UNROLL for (std::size_t m = 0; m < kRegs; ++m) {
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
        VXALG_UNROLL for (std::size_t m = 0; m < kRegs; ++m) {
            chain[m] = _mm512_xor_si512(
                gather_block(buffer + kWideBlocks * m * sector_bytes + at, sector_bytes), chain[m]);
        }
        encrypt_wide<kRegs>(keys, chain);
        VXALG_UNROLL for (std::size_t m = 0; m < kRegs; ++m) {
            scatter_block(buffer + kWideBlocks * m * sector_bytes + at, sector_bytes, chain[m]);
        }
    }
}

// Decryption of `count` sectors of whole registers, count at most 4 * kRegs:
// the E(iv) of 4 * kRegs sectors in one pass (the ones past `count` are
// made and not used), then each sector's registers in flight.
template <std::size_t kRegs>
VXALG_VAES inline void decrypt_sector_group(const WideKeys& ek, const WideKeys& dk,
                                            std::uint32_t first, std::size_t sector_bytes,
                                            std::size_t count, std::uint8_t* buffer) {
    __m512i iv[kRegs];
    sector_ivs_wide<kRegs>(ek, first, iv);
    alignas(64) std::uint8_t ivs[kRegs * kWideBlocks * AES_BLOCK_BYTES];
    VXALG_UNROLL for (std::size_t m = 0; m < kRegs; ++m) {
        _mm512_store_si512(ivs + 64 * m, iv[m]);
    }
    const std::size_t regs = sector_bytes / (kWideBlocks * AES_BLOCK_BYTES);
    for (std::size_t j = 0; j < count; ++j) {
        decrypt_wide_sector(dk, _mm512_broadcast_i32x4(load(ivs + AES_BLOCK_BYTES * j)),
                            buffer + j * sector_bytes, regs);
    }
}

// Sectors `done` on of `count` in groups of 4 * kRegs as long as whole
// groups are left; returns the sectors done then.
template <std::size_t kRegs>
VXALG_VAES inline std::size_t encrypt_groups(const WideKeys& ek, std::uint32_t first,
                                             std::size_t sector_bytes, std::size_t count,
                                             std::size_t done, std::uint8_t* buffer) {
    for (; count - done >= kWideBlocks * kRegs; done += kWideBlocks * kRegs) {
        encrypt_sector_group<kRegs>(ek, first + std::uint32_t(done), sector_bytes,
                                    buffer + done * sector_bytes);
    }
    return done;
}

template <std::size_t kRegs>
VXALG_VAES inline std::size_t decrypt_groups(const WideKeys& ek, const WideKeys& dk,
                                             std::uint32_t first, std::size_t sector_bytes,
                                             std::size_t count, std::size_t done,
                                             std::uint8_t* buffer) {
    for (; count - done >= kWideBlocks * kRegs; done += kWideBlocks * kRegs) {
        decrypt_sector_group<kRegs>(ek, dk, first + std::uint32_t(done), sector_bytes,
                                    kWideBlocks * kRegs, buffer + done * sector_bytes);
    }
    return done;
}

// Encryption takes 32 sectors a group, then 16, 8 and 4 (fewer chains in
// flight, still faster than the 128-bit lanes), leaving the last one to
// three; decryption 16 a group, then 4, then the last one to three from one
// more register of E(iv). Both return the sectors done.
VXALG_VAES std::size_t encrypt_wide_sectors(const VXALG_key& key, std::uint32_t first,
                                            std::size_t sector_bytes, std::size_t count,
                                            std::uint8_t* buffer) {
    WideKeys ek;
    load_wide_keys(key.encrypt_schedule, ek);
    std::size_t done = encrypt_groups<8>(ek, first, sector_bytes, count, 0, buffer);
    done = encrypt_groups<4>(ek, first, sector_bytes, count, done, buffer);
    done = encrypt_groups<2>(ek, first, sector_bytes, count, done, buffer);
    return encrypt_groups<1>(ek, first, sector_bytes, count, done, buffer);
}

VXALG_VAES std::size_t decrypt_wide_sectors(const VXALG_key& key, std::uint32_t first,
                                            std::size_t sector_bytes, std::size_t count,
                                            std::uint8_t* buffer) {
    WideKeys ek, dk;
    load_wide_keys(key.encrypt_schedule, ek);
    load_wide_keys(key.decrypt_schedule, dk);
    std::size_t done = decrypt_groups<4>(ek, dk, first, sector_bytes, count, 0, buffer);
    done = decrypt_groups<1>(ek, dk, first, sector_bytes, count, done, buffer);
    if (done < count) {
        decrypt_sector_group<1>(ek, dk, first + std::uint32_t(done), sector_bytes, count - done,
                                buffer + done * sector_bytes);
    }
    return count;
}

// On zmm what can go there (decryption needs whole registers a sector),
// the rest on the 128-bit path.
VXALG_VAES std::size_t crypt_sectors_wide(const VXALG_key& key, bool encrypt, std::uint32_t first,
                                          std::size_t sector_bytes, std::size_t count,
                                          std::uint8_t* buffer) {
    std::size_t done = 0;
    if (encrypt || sector_bytes % (kWideBlocks * AES_BLOCK_BYTES) == 0) {
        done = encrypt ? encrypt_wide_sectors(key, first, sector_bytes, count, buffer)
                       : decrypt_wide_sectors(key, first, sector_bytes, count, buffer);
        // The upper halves of the vector registers cleared: SSE code run
        // while they hold data (the 128-bit path, the caller's own code)
        // pays for it on every instruction.
        _mm256_zeroupper();
    }
    return done + crypt_sectors(key, encrypt, first + std::uint32_t(done), sector_bytes,
                                count - done, buffer + done * sector_bytes);
}

}  // namespace

const AesEngine aes_ni_engine = {"aes-ni",    encrypt_block, decrypt_block,
                                 cbc_encrypt, cbc_decrypt,   crypt_sectors};

const AesEngine aes_vaes_engine = {"vaes",      encrypt_block, decrypt_block,
                                   cbc_encrypt, cbc_decrypt,   crypt_sectors_wide};

}  // namespace vxalg
