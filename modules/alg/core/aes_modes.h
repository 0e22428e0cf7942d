#pragma once
// The module's buffer transform and the two modes it is built from. The
// initial value is first encrypted, whole blocks are chained in CBC and a
// tail shorter than a block runs in 8-bit CFB, so output is exactly as long
// as input. Each function has a form on the process's block layer and one
// on a named layer; none allocates. Mode 1 encrypts, any other decrypts.
// The buffer and sector transforms cleanse the stack their layer used
// before they return, so no round key stays on the caller's thread.

#include <cstddef>
#include <cstdint>

#include "core/aes_engine.h"
#include "core/aes_key.h"

namespace vxalg {

inline constexpr std::uint16_t AES_MODE_ENCRYPT = 1;

// Whole blocks of `length` only; bytes past the last whole block are left
// alone. `chain` ends as the last ciphertext block (unchanged with no block).
void aes_cbc_blocks(std::uint16_t mode, std::uint8_t* chain, const VXALG_key& key,
                    std::uint8_t* buffer, std::size_t length);
void aes_cbc_blocks(const AesEngine& engine, std::uint16_t mode, std::uint8_t* chain,
                    const VXALG_key& key, std::uint8_t* buffer, std::size_t length);

// 8-bit CFB over every byte; `iv` is left as it was.
void aes_cfb8(std::uint16_t mode, const std::uint8_t* iv, const VXALG_key& key,
              std::uint8_t* buffer, std::size_t length);
void aes_cfb8(const AesEngine& engine, std::uint16_t mode, const std::uint8_t* iv,
              const VXALG_key& key, std::uint8_t* buffer, std::size_t length);

// The buffer transform: iv := E(iv), CBC over the whole blocks with it,
// then CFB-8 over the tail from the chaining value CBC left. `iv` is
// changed (it ends as that chaining value).
void aes_crypt(std::uint16_t mode, std::uint8_t* iv, const VXALG_key& key, std::uint8_t* buffer,
               std::size_t length);
void aes_crypt(const AesEngine& engine, std::uint16_t mode, std::uint8_t* iv, const VXALG_key& key,
               std::uint8_t* buffer, std::size_t length);

// The initial value of disk sector `number`: the number four times,
// little-endian.
void aes_sector_iv(std::uint32_t number, std::uint8_t* iv);

// The buffer transform over `count` consecutive sectors of `sector_bytes`
// each, sector k with the initial value of sector first + k (the numbers
// wrap at 2^32). Several sectors go side by side where the layer can.
void aes_crypt_sectors(std::uint16_t mode, const VXALG_key& key, std::uint32_t first,
                       std::size_t sector_bytes, std::size_t count, std::uint8_t* buffer);
void aes_crypt_sectors(const AesEngine& engine, std::uint16_t mode, const VXALG_key& key,
                       std::uint32_t first, std::size_t sector_bytes, std::size_t count,
                       std::uint8_t* buffer);

}  // namespace vxalg
