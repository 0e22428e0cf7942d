#pragma once
// The AES block layers: the portable table-driven one, the AES-NI one and,
// on processors with 512-bit vector AES, the same with a wider sector path.
// All read the schedules of aes_key.h, so any key works on any of them.
// The process uses one, chosen once from CPUID on first use; tests and the
// benchmark may name a layer to compare them. Nothing here allocates.

#include <cstddef>
#include <cstdint>

struct VXALG_key;

namespace vxalg {

struct AesEngine {
    const char* name;
    void (*encrypt_block)(const std::uint8_t* schedule, const std::uint8_t* in,
                          std::uint8_t* out);
    void (*decrypt_block)(const std::uint8_t* schedule, const std::uint8_t* in,
                          std::uint8_t* out);
    // CBC over `blocks` whole blocks in place; `chain` holds the chaining
    // value before and the last ciphertext block after.
    void (*cbc_encrypt)(const std::uint8_t* encrypt_schedule, std::uint8_t* chain,
                        std::uint8_t* buffer, std::size_t blocks);
    void (*cbc_decrypt)(const std::uint8_t* decrypt_schedule, std::uint8_t* chain,
                        std::uint8_t* buffer, std::size_t blocks);
    // The sector transform of several sectors side by side, in place: sector
    // k of `count` (each `sector_bytes`, a non-zero multiple of 16 bytes) has
    // the initial value first + k (wrapping) as four little-endian words,
    // encrypted, then CBC. It does the sectors it can from the front and
    // returns how many (the caller does the rest one by one); null when the
    // layer has no such path.
    std::size_t (*crypt_sectors)(const VXALG_key& key, bool encrypt, std::uint32_t first,
                                 std::size_t sector_bytes, std::size_t count, std::uint8_t* buffer);
};

enum class AesPath { portable, aes_ni, vaes };

// True when the processor has the AES instructions.
bool aes_ni_supported() noexcept;

// True when the processor and the system's saved state allow the 512-bit
// vector AES instructions.
bool aes_vaes_supported() noexcept;

// The layer of that path; null for a path the processor lacks.
const AesEngine* aes_engine(AesPath path) noexcept;

// The process's layer: the widest the processor has.
const AesEngine& aes_active_engine() noexcept;

// The layer definitions (aes_portable.cpp, aes_ni.cpp).
extern const AesEngine aes_portable_engine;
extern const AesEngine aes_ni_engine;
extern const AesEngine aes_vaes_engine;

}  // namespace vxalg
