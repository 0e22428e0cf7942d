// The registry's call wrappers and the boot key. The key fields change only
// under the driver-wide lock; the slow part of a replacement (set-key and
// the 100 check-value passes) runs before the lock with the new handle, so
// a failing algorithm leaves the old key in place.

#include "bootkey.h"

#include "utils.h"
#include "vaultrix/key_check.h"
#include "vxlx/secure.h"

namespace {

// The bound test also turns away VXDRV_NO_ALGORITHM, since 0xFFFFFFFF is never below a count of at
// most 256.
const VXALG_interface* table_of(ULONG index) {
    if (index >= vxdrv_globals.algorithm_count) return nullptr;
    return &vxdrv_globals.algorithms[index].table;
}

// Caller holds the driver-wide lock.
void clear_installed_key() {
    auto& g = vxdrv_globals;
    // The release needs the index and handle together, so it comes before the fields are reset.
    if (g.key_handle != 0) vxdrv_alg_release_key(g.key_index, g.key_handle);
    // Wipes the whole array rather than key_length bytes, so the bytes past a later, shorter key
    // are zero.
    vxlx::secure_zero(g.key, sizeof g.key);
    g.key_handle = 0;
    g.key_algorithm_id = VXDRV_NO_ALGORITHM;
    g.key_index = VXDRV_NO_ALGORITHM;
    g.key_length = 0;
    g.key_check = 0;
}

// A key set up and checked, not yet installed.
struct prepared_key {
    ULONG index;
    ULONG handle;
    ULONG64 check;
};

// Touches no key field and takes no lock. On success the caller owns out->handle and must install
// it; on failure no handle is left behind.
ULONG prepare_key(ULONG algorithm_id, ULONG length, const UCHAR* key, prepared_key* out) {
    ULONG status = vxdrv_find_algorithm(algorithm_id, &out->index);
    if (status != 0) return status;
    // Has to precede the cast to USHORT below: a length of 65568 would otherwise be cut to 32 and
    // accepted.
    if (length > VXDRV_MAX_KEY_LENGTH) return VXDRV_STATUS_KEY_TOO_LONG;
    out->handle = 0;
    status = vxdrv_alg_set_key(out->index, key, static_cast<USHORT>(length), &out->handle);
    if (status != 0) return status;
    status = vxdrv_key_check_value(out->index, out->handle, key, length, &out->check);
    // From here on a handle exists that nobody else knows of, so a failed check value must release
    // it.
    if (status != 0) vxdrv_alg_release_key(out->index, out->handle);
    return status;
}

// Caller holds the driver-wide lock.
void install_key(ULONG algorithm_id, ULONG length, const UCHAR* key, const prepared_key& ready) {
    auto& g = vxdrv_globals;
    // The length was limited by prepare_key, and clear_installed_key has just zeroed the array, so
    // no old bytes follow the new key.
    RtlCopyMemory(g.key, key, length);
    g.key_length = static_cast<UCHAR>(length);
    g.key_algorithm_id = algorithm_id;
    g.key_index = ready.index;
    g.key_handle = ready.handle;
    g.key_check = ready.check;
}

// The driver without a key; no handle exists yet at start.
void forget_handed_over_key() {
    auto& g = vxdrv_globals;
    g.key_algorithm_id = VXDRV_NO_ALGORITHM;
    g.key_index = VXDRV_NO_ALGORITHM;
    g.key_length = 0;
    g.key_handle = 0;
    g.key_check = 0;
    vxlx::secure_zero(g.key, sizeof g.key);
}

}  // namespace

// ---- the registry ---------------------------------------------------------------

ULONG vxdrv_find_algorithm(ULONG algorithm_id, ULONG* index) {
    for (ULONG i = 0; i < vxdrv_globals.algorithm_count; ++i) {
        if (vxdrv_globals.algorithms[i].id != algorithm_id) continue;
        *index = i;
        return 0;
    }
    // `*index` is left as it was when no algorithm matches.
    return VXDRV_STATUS_UNKNOWN_ALGORITHM;
}

ULONG vxdrv_alg_set_key(ULONG index, const UCHAR* key, USHORT length, ULONG* handle) {
    const VXALG_interface* table = table_of(index);
    if (!table) return VXDRV_STATUS_NO_KEY;
    return table->set_key(0, length, key, handle);
}

ULONG vxdrv_alg_release_key(ULONG index, ULONG handle) {
    const VXALG_interface* table = table_of(index);
    if (!table) return VXDRV_STATUS_NO_KEY;
    return table->release_key(handle);
}

ULONG vxdrv_alg_crypt_blocks(ULONG index, USHORT direction, ULONG handle, ULONG first_block,
                             ULONG count, PVOID buffer) {
    const VXALG_interface* table = table_of(index);
    if (!table) return VXDRV_STATUS_NO_KEY;
    return table->crypt_blocks(direction, handle, first_block, VXDRV_SECTOR_SIZE, count, buffer);
}

ULONG vxdrv_alg_crypt_bytes(ULONG index, USHORT direction, ULONG handle, ULONG value,
                            ULONG length, PVOID buffer) {
    const VXALG_interface* table = table_of(index);
    if (!table) return VXDRV_STATUS_NO_KEY;
    return table->crypt_bytes(direction, handle, value, length, buffer);
}

ULONG vxdrv_alg_list_ids(ULONG* ids) {
    for (ULONG i = 0; i < vxdrv_globals.algorithm_count; ++i)
        ids[i] = vxdrv_globals.algorithms[i].id;
    return vxdrv_globals.algorithm_count;
}

// ---- the boot key ---------------------------------------------------------------

ULONG vxdrv_key_check_value(ULONG index, ULONG handle, const UCHAR* key, ULONG length,
                            ULONG64* check) {
    *check = 0;
    // A zero length is a success with check value 0 and makes no algorithm call.
    if (length == 0) return 0;
    if (length > VXDRV_MAX_KEY_LENGTH) return VXDRV_STATUS_KEY_TOO_LONG;
    // Ties the work buffer to the key limit, so the length test above also bounds the copy into
    // `work`.
    static_assert(vxproto::key_check_work_size == VXDRV_MAX_KEY_LENGTH);
    UCHAR work[vxproto::key_check_work_size];
    const ULONG status = vxproto::key_check_value(
        key, length, work,
        [&](ULONG value, ULONG bytes, UCHAR* buffer) {
            return vxdrv_alg_crypt_bytes(index, 1, handle, value, bytes, buffer);
        },
        *check);
    // The buffer starts as a copy of the key, so it is wiped before the status is looked at, on
    // failure too.
    vxlx::secure_zero(work, sizeof work);
    return status;
}

ULONG64 vxdrv_boot_key_check_value() {
    vxdrv_lock_global();
    const ULONG64 check = vxdrv_globals.key_check;
    vxdrv_unlock_global();
    return check;
}

vxdrv_key_snapshot vxdrv_boot_key_snapshot() {
    vxdrv_lock_global();
    const vxdrv_key_snapshot snapshot{vxdrv_globals.key_index, vxdrv_globals.key_handle};
    vxdrv_unlock_global();
    return snapshot;
}

// `key` must not point into vxdrv_globals.key: the old bytes are wiped before the new ones are
// copied.
ULONG vxdrv_set_boot_key(ULONG algorithm_id, ULONG length, const UCHAR* key) {
    prepared_key ready{};
    if (length != 0) {
        const ULONG status = prepare_key(algorithm_id, length, key, &ready);
        if (status != 0) return status;
    }
    vxdrv_lock_global();
    // Clearing and installing share one hold of the lock, so a snapshot sees the old pair or the
    // new one, never the gap between them.
    clear_installed_key();
    if (length != 0) install_key(algorithm_id, length, key, ready);
    vxdrv_unlock_global();
    return 0;
}

void vxdrv_get_boot_key(vxdrv_boot_key_copy* out) {
    RtlZeroMemory(out, sizeof *out);
    vxdrv_lock_global();
    const auto& g = vxdrv_globals;
    out->algorithm_id = g.key_algorithm_id;
    out->check = g.key_check;
    out->length = g.key_length;
    // key_length is a UCHAR and could hold up to 255. A stored 200 would be reported as length 200
    // with 128 bytes copied.
    const ULONG copied = g.key_length < sizeof out->key ? g.key_length : sizeof out->key;
    RtlCopyMemory(out->key, g.key, copied);
    vxdrv_unlock_global();
}

void vxdrv_install_boot_key_at_start(ULONG hook_found) {
    auto& g = vxdrv_globals;
    if (!hook_found || g.key_algorithm_id == VXDRV_NO_ALGORITHM) return;
    prepared_key ready{};
    // Length 0 is refused here because prepare_key has no test for it and the check value of an
    // empty key counts as success.
    const ULONG status = g.key_length == 0
                             ? VXDRV_STATUS_NO_KEY
                             : prepare_key(g.key_algorithm_id, g.key_length, g.key, &ready);
    if (status != 0) {
        DbgPrint("VX: Boot key not installed (%08x)\n", status);
        // prepare_key has already released any handle it made, so only the handed-over fields need
        // resetting.
        forget_handed_over_key();
        return;
    }
    vxdrv_lock_global();
    // The id, length and key bytes already lie in the globals from the hand-over, so only what
    // prepare_key worked out is stored; install_key would copy the key onto itself.
    g.key_index = ready.index;
    g.key_handle = ready.handle;
    g.key_check = ready.check;
    vxdrv_unlock_global();
}
