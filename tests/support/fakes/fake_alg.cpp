// A fake algorithm module: the table and exports of a real one over the toy
// cipher, with keys of 32 bytes. Built once per algorithm id
// (VXFAKE_ALG_ID); with VXFAKE_NO_INTERFACE it lacks VXALG_get_interface, as a
// broken module would.

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "fake_exports.h"
#include "toy_cipher.h"
#include "vxlx/alg.h"

#ifndef VXFAKE_ALG_ID
// The id is reported by VXALG_get_info and also goes into the boot image bytes, so builds with
// different ids can be told apart by either.
#define VXFAKE_ALG_ID 0x12
#endif

namespace {

constexpr WORD key_bytes = toy_cipher::key_bytes;

// Handles are table index + 1; freed entries are reused lowest first. One
// mutex covers the table and the transforms: a fake need not be fast.
std::mutex table_mutex;
// A released key leaves an empty entry instead of being erased, because erasing would shift the
// handles of the keys behind it.
std::vector<std::optional<toy_cipher::Key>> key_table;
DWORD generated_keys = 0;

// The caller must hold table_mutex. With keys 1, 2 and 3 live, releasing 2 makes the next call
// return 2 and the one after it 4, so an old handle can come to name a new key.
DWORD add_key(const toy_cipher::Key& key) {
    for (std::size_t i = 0; i < key_table.size(); ++i) {
        if (!key_table[i]) {
            key_table[i] = key;
            return DWORD(i + 1);
        }
    }
    key_table.emplace_back(key);
    return DWORD(key_table.size());
}

// The pointer leads into key_table, which add_key may reallocate, so it is valid only while the
// caller keeps holding table_mutex. Handle 0 is refused before it is used as handle - 1.
toy_cipher::Key* find_key(DWORD handle) {
    if (handle == 0 || handle > key_table.size() || !key_table[handle - 1]) {
        return nullptr;
    }
    return &*key_table[handle - 1];
}

// A small recognisable stand-in for the module's pre-boot image.
std::array<BYTE, 512> make_boot_image() {
    std::array<BYTE, 512> image{};
    std::memcpy(image.data(), "VXFAKEBOOT", 10);
    image[10] = VXFAKE_ALG_ID;
    // Starts after the marker and the id byte. With id 0x12, byte 11 is 11 * 13 + 18 = 161 (0xA1).
    for (std::size_t i = 11; i < image.size(); ++i) {
        image[i] = BYTE(i * 13 + VXFAKE_ALG_ID);
    }
    return image;
}
const std::array<BYTE, 512> boot_image = make_boot_image();

// Marked maybe_unused because a VXFAKE_NO_INTERFACE build has no table to put it in. The image is
// static, so the caller must not free it.
[[maybe_unused]] const void* get_boot_image(DWORD* size) {
    if (size != nullptr) {
        *size = DWORD(boot_image.size());
    }
    return boot_image.data();
}

}  // namespace

extern "C" {

void VXALG_get_info(VXALG_info* info) {
    if (info == nullptr) {
        return;
    }
    std::memset(info, 0, sizeof *info);
    info->algorithm_id = VXFAKE_ALG_ID;
    info->flags = 0x0004002B;
    std::strcpy(info->name, "Fake toy cipher");
    info->block_size = 16;
    info->value_76 = 14;
    info->value_80 = 2;
    info->min_key_bytes = key_bytes;
    info->max_key_bytes = key_bytes;
    info->value_88 = 16;
    info->value_90 = 24;
}

DWORD VXALG_set_key(DWORD flags, WORD key_length, const BYTE* key, DWORD* handle) {
    if (handle != nullptr) {
        *handle = 0;
    }
    // Length is judged before the flags value: unknown flags with a 16-byte key give
    // VXALG_E_KEY_TOO_SHORT, and only a key of exactly 32 bytes gets as far as VXALG_E_BAD_FLAGS.
    if (key_length > key_bytes && flags != VXALG_KEY_FLAGS_ANY_LENGTH) {
        return VXALG_E_KEY_TOO_LONG;
    }
    if (key_length < key_bytes && flags != VXALG_KEY_FLAGS_ANY_LENGTH) {
        return VXALG_E_KEY_TOO_SHORT;
    }
    if (flags != VXALG_KEY_FLAGS_ANY_LENGTH && flags != VXALG_KEY_FLAGS_STRICT) {
        return VXALG_E_BAD_FLAGS;
    }
    // A null key passes only with length 0, which the any-length flag alone lets through to here.
    if (handle == nullptr || (key == nullptr && key_length != 0)) {
        return VXALG_E_NO_MEMORY;
    }
    std::lock_guard lock(table_mutex);
    *handle = add_key(toy_cipher::make_key(key, key_length));
    return VXALG_OK;
}

DWORD VXALG_update_key(DWORD handle, WORD key_length, const BYTE* key) {
    // The minimum falls below 32 only for short keys, so a longer key is accepted and handed to
    // make_key with its full length.
    if (std::min<WORD>(key_length, key_bytes) < key_bytes || key == nullptr) {
        return VXALG_E_KEY_TOO_SHORT;
    }
    std::lock_guard lock(table_mutex);
    toy_cipher::Key* live = find_key(handle);
    if (live == nullptr) {
        return VXALG_E_BAD_HANDLE;
    }
    *live = toy_cipher::make_key(key, key_length);
    return VXALG_OK;
}

DWORD VXALG_release_key(DWORD handle) {
    std::lock_guard lock(table_mutex);
    toy_cipher::Key* live = find_key(handle);
    if (live == nullptr) {
        return VXALG_E_BAD_HANDLE;
    }
    // The bytes are zeroed while the entry still holds them; reset() then frees the entry for
    // add_key.
    live->fill(0);
    key_table[handle - 1].reset();
    return VXALG_OK;
}

DWORD VXALG_crypt(WORD mode, DWORD handle, WORD iv_length, const BYTE* iv, DWORD length,
                  void* buffer) {
    // Held until the cipher is done, since another thread could otherwise release or replace the
    // key that `live` points at. Each mode other than VXALG_MODE_ENCRYPT decrypts.
    std::lock_guard lock(table_mutex);
    const toy_cipher::Key* live = find_key(handle);
    if (live == nullptr) {
        return VXALG_E_BAD_HANDLE;
    }
    toy_cipher::crypt(*live, mode == VXALG_MODE_ENCRYPT, toy_cipher::seed_from_iv(iv, iv_length),
                      buffer, length);
    return VXALG_OK;
}

DWORD VXALG_crypt_bytes(WORD mode, DWORD handle, DWORD iv, DWORD length, void* buffer) {
    std::lock_guard lock(table_mutex);
    const toy_cipher::Key* live = find_key(handle);
    if (live == nullptr) {
        return VXALG_E_BAD_HANDLE;
    }
    toy_cipher::crypt(*live, mode == VXALG_MODE_ENCRYPT, toy_cipher::seed_from_value(iv),
                      buffer, length);
    return VXALG_OK;
}

DWORD VXALG_crypt_blocks(WORD mode, DWORD handle, DWORD first_block, DWORD block_size,
                         DWORD block_count, void* buffer) {
    // Comes before the handle lookup, so an empty request succeeds even with a bad handle.
    if (block_size == 0 || block_count == 0) {
        return VXALG_OK;
    }
    std::lock_guard lock(table_mutex);
    const toy_cipher::Key* live = find_key(handle);
    if (live == nullptr) {
        return VXALG_E_BAD_HANDLE;
    }
    auto* block = static_cast<BYTE*>(buffer);
    // Each block gets a seed from its own number, so one call for blocks 10 to 12 gives the same
    // result as three calls for one block each. A null buffer skips the loop and still returns
    // VXALG_OK.
    for (DWORD k = 0; k < block_count && block != nullptr; ++k, block += block_size) {
        toy_cipher::crypt(*live, mode == VXALG_MODE_ENCRYPT,
                          toy_cipher::seed_for_block(first_block + k), block, block_size);
    }
    return VXALG_OK;
}

// The module's "own random source" is a counter, so generated keys are
// different from each other yet the same in every run.
DWORD VXALG_generate_key(DWORD flags, BYTE* buffer, WORD buffer_length, WORD key_length,
                         DWORD* handle) {
    if (handle != nullptr) {
        *handle = 0;
    }
    if (key_length > buffer_length) {
        return VXALG_E_KEY_TOO_LONG;
    }
    if (buffer == nullptr && key_length != 0) {
        return VXALG_E_NO_MEMORY;
    }
    {
        // The lock ends with this scope because VXALG_set_key takes the same non-recursive mutex
        // and would otherwise deadlock.
        std::lock_guard lock(table_mutex);
        ++generated_keys;
        for (WORD i = 0; i < key_length; ++i) {
            // The bytes are mixed into what the caller put there. In a zeroed buffer the first key
            // starts 31, 48, 65.
            buffer[i] ^= BYTE(generated_keys * 31 + i * 17);
        }
    }
    // The any-length flag registers keys that are not 32 bytes long. With a null handle this
    // fails, though the buffer already holds the new key.
    return VXALG_set_key(VXALG_KEY_FLAGS_ANY_LENGTH, key_length, buffer, handle);
}

#ifndef VXFAKE_NO_INTERFACE
DWORD VXALG_get_interface(VXALG_interface* table) {
    if (table == nullptr) {
        return VXALG_OK;
    }
    *table = VXALG_interface{};
    table->get_info = VXALG_get_info;
    table->set_key = VXALG_set_key;
    table->update_key = VXALG_update_key;
    table->release_key = VXALG_release_key;
    table->crypt = VXALG_crypt;
    table->crypt_bytes = VXALG_crypt_bytes;
    table->crypt_blocks = VXALG_crypt_blocks;
    table->generate_key = VXALG_generate_key;
    table->get_boot_image = get_boot_image;
    return VXALG_OK;
}
#endif

DWORD VXFAKE_live_keys() {
    std::lock_guard lock(table_mutex);
    DWORD live = 0;
    // The table never shrinks, so its size is the most keys ever live at once; only the filled
    // entries count.
    for (const auto& entry : key_table) {
        live += entry ? 1 : 0;
    }
    return live;
}

}  // extern "C"
