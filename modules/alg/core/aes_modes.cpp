// CBC over whole blocks, 8-bit CFB and the buffer transform that joins them.

#include "core/aes_modes.h"

#include <cstring>

#include "vxlx/secure.h"

namespace vxalg {
namespace {

// How deep a block layer's frames reach below the transform that called it,
// with room to spare. The layers keep round keys in registers where they
// can, but an optimised build spills some to the stack when the blocks in
// flight leave too few registers (about 3 KiB deep on the widest path), and
// an unoptimised one keeps every intrinsic's result in its frames.
#if defined(__OPTIMIZE__)
constexpr std::size_t kLayerFrames = 4 * 1024;
#else
constexpr std::size_t kLayerFrames = 16 * 1024;
#endif

// Cleanses the stack the layer's frames used below the caller: a worker
// thread's stack outlives the key it crypted with. The C library's zeroing,
// not a byte loop: every request the filter crypts comes through here.
__attribute__((noinline)) void wipe_layer_frames() {
    unsigned char frames[kLayerFrames];
    vxlx::secure_zero(frames, sizeof frames);
}

void crypt_buffer(const AesEngine& engine, std::uint16_t mode, std::uint8_t* iv,
                  const VXALG_key& key, std::uint8_t* buffer, std::size_t length);

}  // namespace

void aes_cbc_blocks(const AesEngine& engine, std::uint16_t mode, std::uint8_t* chain,
                    const VXALG_key& key, std::uint8_t* buffer, std::size_t length) {
    const std::size_t blocks = length / AES_BLOCK_BYTES;
    if (blocks == 0) return;
    if (mode == AES_MODE_ENCRYPT) {
        engine.cbc_encrypt(key.encrypt_schedule, chain, buffer, blocks);
    } else {
        engine.cbc_decrypt(key.decrypt_schedule, chain, buffer, blocks);
    }
}

void aes_cfb8(const AesEngine& engine, std::uint16_t mode, const std::uint8_t* iv,
              const VXALG_key& key, std::uint8_t* buffer, std::size_t length) {
    std::uint8_t reg[AES_BLOCK_BYTES];
    std::uint8_t out[AES_BLOCK_BYTES];
    std::memcpy(reg, iv, AES_BLOCK_BYTES);
    for (std::size_t i = 0; i < length; ++i) {
        engine.encrypt_block(key.encrypt_schedule, reg, out);
        const std::uint8_t in = buffer[i];
        buffer[i] = static_cast<std::uint8_t>(in ^ out[0]);
        std::memmove(reg, reg + 1, AES_BLOCK_BYTES - 1);
        reg[AES_BLOCK_BYTES - 1] = mode == AES_MODE_ENCRYPT ? buffer[i] : in;
    }
}

namespace {

void crypt_buffer(const AesEngine& engine, std::uint16_t mode, std::uint8_t* iv,
                  const VXALG_key& key, std::uint8_t* buffer, std::size_t length) {
    engine.encrypt_block(key.encrypt_schedule, iv, iv);
    const std::size_t tail = length % AES_BLOCK_BYTES;
    aes_cbc_blocks(engine, mode, iv, key, buffer, length - tail);
    if (tail != 0) aes_cfb8(engine, mode, iv, key, buffer + (length - tail), tail);
}

}  // namespace

void aes_crypt(const AesEngine& engine, std::uint16_t mode, std::uint8_t* iv, const VXALG_key& key,
               std::uint8_t* buffer, std::size_t length) {
    crypt_buffer(engine, mode, iv, key, buffer, length);
    wipe_layer_frames();
}

void aes_sector_iv(std::uint32_t number, std::uint8_t* iv) {
    for (std::size_t i = 0; i < AES_BLOCK_BYTES; ++i) {
        iv[i] = static_cast<std::uint8_t>(number >> (8 * (i % 4)));
    }
}

void aes_crypt_sectors(const AesEngine& engine, std::uint16_t mode, const VXALG_key& key,
                       std::uint32_t first, std::size_t sector_bytes, std::size_t count,
                       std::uint8_t* buffer) {
    std::size_t done = 0;
    if (engine.crypt_sectors != nullptr && sector_bytes != 0 &&
        sector_bytes % AES_BLOCK_BYTES == 0) {
        done =
            engine.crypt_sectors(key, mode == AES_MODE_ENCRYPT, first, sector_bytes, count, buffer);
    }
    for (; done < count; ++done) {
        std::uint8_t iv[AES_BLOCK_BYTES];
        aes_sector_iv(first + static_cast<std::uint32_t>(done), iv);
        crypt_buffer(engine, mode, iv, key, buffer + done * sector_bytes, sector_bytes);
    }
    wipe_layer_frames();
}

void aes_crypt_sectors(std::uint16_t mode, const VXALG_key& key, std::uint32_t first,
                       std::size_t sector_bytes, std::size_t count, std::uint8_t* buffer) {
    aes_crypt_sectors(aes_active_engine(), mode, key, first, sector_bytes, count, buffer);
}

void aes_cbc_blocks(std::uint16_t mode, std::uint8_t* chain, const VXALG_key& key,
                    std::uint8_t* buffer, std::size_t length) {
    aes_cbc_blocks(aes_active_engine(), mode, chain, key, buffer, length);
}

void aes_cfb8(std::uint16_t mode, const std::uint8_t* iv, const VXALG_key& key,
              std::uint8_t* buffer, std::size_t length) {
    aes_cfb8(aes_active_engine(), mode, iv, key, buffer, length);
}

void aes_crypt(std::uint16_t mode, std::uint8_t* iv, const VXALG_key& key, std::uint8_t* buffer,
               std::size_t length) {
    aes_crypt(aes_active_engine(), mode, iv, key, buffer, length);
}

}  // namespace vxalg
