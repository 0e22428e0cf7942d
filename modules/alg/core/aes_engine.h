#pragma once
// The two AES block layers: the portable table-driven one and the AES-NI
// one. Both read the schedules of aes_key.h, so any key works on either.
// The process uses one, chosen once from CPUID on first use; tests and the
// benchmark may name a layer to compare them. Nothing here allocates.

#include <cstddef>
#include <cstdint>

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
};

enum class AesPath { portable, aes_ni };

// True when the processor has the AES instructions.
bool aes_ni_supported() noexcept;

// The layer of that path; null for AES-NI on a processor without it.
const AesEngine* aes_engine(AesPath path) noexcept;

// The process's layer: AES-NI when the processor has it, else portable.
const AesEngine& aes_active_engine() noexcept;

// The layer definitions (aes_portable.cpp, aes_ni.cpp).
extern const AesEngine aes_portable_engine;
extern const AesEngine aes_ni_engine;

}  // namespace vxalg
