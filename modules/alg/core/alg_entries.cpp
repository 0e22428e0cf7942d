// The module's key and transform entry points. Statuses are returned,
// never thrown; a null pointer where data are needed is refused with
// VXALG_E_BAD_FLAGS, the one argument status the interface has.

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "core/aes_modes.h"
#include "core/alg_module.h"
#include "core/key_table.h"
#include "vxlx/alg.h"

using namespace vxalg;

namespace {

// Each entry point checks its arguments, resolves the handle through a KeyRef held for the rest of
// the call, and passes the key's schedules to the transforms in aes_modes. Minimum and maximum key
// length are equal, so a key is taken as it is only at exactly 32 bytes; other lengths are cut,
// padded or refused depending on the call and its flags. Initial values are built in local blocks,
// because a transform may change the one it gets.
constexpr WORD kMinKeyBytes = AES_KEY_BYTES;
constexpr WORD kMaxKeyBytes = AES_KEY_BYTES;

// 32 bytes: the given ones, zero-padded; cleansed when it goes.
struct KeyBytes {
    BYTE bytes[AES_KEY_BYTES] = {};
    KeyBytes(const BYTE* key, WORD length) {
        if (length != 0) std::memcpy(bytes, key, std::min<std::size_t>(length, AES_KEY_BYTES));
    }
    ~KeyBytes() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

void put_le32(BYTE* p, DWORD value) {
    p[0] = BYTE(value);
    p[1] = BYTE(value >> 8);
    p[2] = BYTE(value >> 16);
    p[3] = BYTE(value >> 24);
}

void reverse_bytes(BYTE* buffer, DWORD length) { std::reverse(buffer, buffer + length); }

// One buffer transform with a 16-byte initial value the call may change.
void crypt_with(WORD mode, const VXALG_key& key, BYTE* iv, DWORD length, void* buffer) {
    aes_crypt(mode, iv, key, static_cast<BYTE*>(buffer), length);
}

}  // namespace

extern "C" {

void VXALG_get_info(VXALG_info* info) {
    if (info != nullptr) *info = alg_info();
}

DWORD VXALG_set_key(DWORD flags, WORD key_length, const BYTE* key, DWORD* handle) {
    // Checked before anything else, since the next step writes through the pointer; from there on,
    // a refused call leaves the handle at 0.
    if (handle == nullptr) return VXALG_E_BAD_FLAGS;
    *handle = 0;
    // The length rules come before the flag check, so an unknown flag with 40 bytes reports the
    // length and shows up as a bad flag only at exactly 32 bytes.
    if (key_length > kMaxKeyBytes) {
        if (flags != VXALG_KEY_FLAGS_ANY_LENGTH) return VXALG_E_KEY_TOO_LONG;
        key_length = kMaxKeyBytes;
    }
    if (key_length < kMinKeyBytes && flags != VXALG_KEY_FLAGS_ANY_LENGTH) {
        return VXALG_E_KEY_TOO_SHORT;
    }
    if (flags != VXALG_KEY_FLAGS_ANY_LENGTH && flags != VXALG_KEY_FLAGS_STRICT) {
        return VXALG_E_BAD_FLAGS;
    }
    // A null key with length 0 is accepted under the any-length flag and gives the all-zero key.
    if (key == nullptr && key_length != 0) return VXALG_E_BAD_FLAGS;
    KeyPtr object = make_key();
    if (!object) return VXALG_E_NO_MEMORY;
    const KeyBytes padded(key, key_length);
    aes_set_keys(object->encrypt_schedule, object->decrypt_schedule, padded.bytes);
    return key_table_add(std::move(object), *handle);
}

DWORD VXALG_update_key(DWORD handle, WORD key_length, const BYTE* key) {
    // Longer keys are cut to 32 bytes and shorter ones refused, with no padding as in set_key.
    // This comes before the handle lookup.
    if (std::min(key_length, kMaxKeyBytes) < kMinKeyBytes) return VXALG_E_KEY_TOO_SHORT;
    const KeyRef ref(handle);
    if (!ref) return VXALG_E_BAD_HANDLE;
    if (key == nullptr) return VXALG_E_BAD_FLAGS;
    // Made aside first, so the key never holds half of one schedule.
    VXALG_key fresh{};
    aes_set_keys(fresh.encrypt_schedule, fresh.decrypt_schedule, key);
    std::memcpy(ref.key().encrypt_schedule, fresh.encrypt_schedule, AES_SCHEDULE_BYTES);
    std::memcpy(ref.key().decrypt_schedule, fresh.decrypt_schedule, AES_SCHEDULE_BYTES);
    OPENSSL_cleanse(&fresh, sizeof fresh);
    return VXALG_OK;
}

DWORD VXALG_release_key(DWORD handle) {
    KeyRef ref(handle);
    if (!ref) return VXALG_E_BAD_HANDLE;
    ref.release();
    return VXALG_OK;
}

DWORD VXALG_crypt(WORD mode, DWORD handle, WORD iv_length, const BYTE* iv, DWORD length,
                  void* buffer) {
    if (buffer == nullptr && length != 0) return VXALG_E_BAD_FLAGS;
    const KeyRef ref(handle);
    if (!ref) return VXALG_E_BAD_HANDLE;
    BYTE v[AES_BLOCK_BYTES] = {};
    // A short initial value keeps its zero tail, bytes past 16 are ignored, and the caller's copy
    // is never written.
    if (iv != nullptr) std::memcpy(v, iv, std::min<std::size_t>(iv_length, AES_BLOCK_BYTES));
    crypt_with(mode, ref.key(), v, length, buffer);
    return VXALG_OK;
}

DWORD VXALG_crypt_bytes(WORD mode, DWORD handle, DWORD iv, DWORD length, void* buffer) {
    if (buffer == nullptr && length != 0) return VXALG_E_BAD_FLAGS;
    const KeyRef ref(handle);
    if (!ref) return VXALG_E_BAD_HANDLE;
    BYTE* bytes = static_cast<BYTE*>(buffer);
    // Transform, reverse, transform, reverse, transform: the sequence reads the same backwards, so
    // the same loop in the other mode undoes it. The initial value is rebuilt for each pass, as
    // the one before may have changed it.
    for (int pass = 0; pass < 3; ++pass) {
        if (pass != 0) reverse_bytes(bytes, length);
        BYTE v[AES_BLOCK_BYTES] = {};
        put_le32(v, iv);
        crypt_with(mode, ref.key(), v, length, buffer);
    }
    return VXALG_OK;
}

DWORD VXALG_crypt_blocks(WORD mode, DWORD handle, DWORD first_block, DWORD block_size,
                         DWORD block_count, void* buffer) {
    // An empty run succeeds before the buffer and the handle are looked at.
    if (block_size == 0 || block_count == 0) return VXALG_OK;
    if (buffer == nullptr) return VXALG_E_BAD_FLAGS;
    const KeyRef ref(handle);
    if (!ref) return VXALG_E_BAD_HANDLE;
    aes_crypt_sectors(mode, ref.key(), first_block, block_size, block_count,
                      static_cast<BYTE*>(buffer));
    return VXALG_OK;
}

}  // extern "C"
