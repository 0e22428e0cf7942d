#pragma once
// The module's key object and the AES-256 key schedule every block layer
// reads: 15 round keys of 16 bytes in the standard's byte order, in a
// 256-byte area per direction. The decryption area holds the equivalent
// inverse cipher's round keys, so a schedule made once serves either layer.

#include <cstddef>
#include <cstdint>

namespace vxalg {

inline constexpr std::size_t AES_KEY_BYTES = 32;
inline constexpr std::size_t AES_BLOCK_BYTES = 16;
inline constexpr std::size_t AES_ROUNDS = 14;
inline constexpr std::size_t AES_SCHEDULE_BYTES = 256;  // 240 used, the rest zero

}  // namespace vxalg

// Held by the key table and, while an operation runs on it, by that
// operation's reference (key_table.h). The count and the flag change only
// under the table mutex; the schedules are written before the key is
// published and read outside the mutex.
struct VXALG_key {
    std::uint32_t refcount;
    std::uint8_t released;
    alignas(16) std::uint8_t encrypt_schedule[vxalg::AES_SCHEDULE_BYTES];
    alignas(16) std::uint8_t decrypt_schedule[vxalg::AES_SCHEDULE_BYTES];
};

namespace vxalg {

// Expands 32 key bytes into both schedules. Never fails, never allocates.
void aes_set_keys(std::uint8_t* encrypt_schedule, std::uint8_t* decrypt_schedule,
                  const std::uint8_t* key);

// One block through the process's block layer (aes_engine.h); `in` and
// `out` may be the same 16 bytes.
void aes_encrypt_block(const std::uint8_t* encrypt_schedule, const std::uint8_t* in,
                       std::uint8_t* out);
void aes_decrypt_block(const std::uint8_t* decrypt_schedule, const std::uint8_t* in,
                       std::uint8_t* out);

}  // namespace vxalg
