#pragma once
// The algorithm registry's call wrappers and the boot key: the one key that
// serves every disk, installed from the pre-boot hand-over at start or by
// the key commands, with its 64-bit check value. Key bytes never reach a
// trace and are wiped whenever a key is cleared or replaced.

#include "vaultrix.h"

// ---- the registry ---------------------------------------------------------------

// The registry index of the algorithm with that id (the lowest index when
// several have it): 0, or 0xe0020005 when none has it.
ULONG vxdrv_find_algorithm(ULONG algorithm_id, ULONG* index);

// The thin wrappers below return the algorithm's own status. An index not
// below the registry count (0xFFFFFFFF: no key) calls nothing and answers
// 0xe002001A, so a caller that must crypt never mistakes "no key" for done.

// Set-key with flags 0 (the algorithm pads or cuts the key to its size).
ULONG vxdrv_alg_set_key(ULONG index, const UCHAR* key, USHORT length, ULONG* handle);
ULONG vxdrv_alg_release_key(ULONG index, ULONG handle);
// `count` blocks of 512 bytes in place; direction 1 encrypts, 0 decrypts.
// The initialisation vector of block k is first_block + k.
ULONG vxdrv_alg_crypt_blocks(ULONG index, USHORT direction, ULONG handle, ULONG first_block,
                             ULONG count, PVOID buffer);
// `length` bytes of any length in place with the 4-byte value as IV.
ULONG vxdrv_alg_crypt_bytes(ULONG index, USHORT direction, ULONG handle, ULONG value,
                            ULONG length, PVOID buffer);
// Every registered algorithm id in index order into `ids` (room for 256);
// the count.
ULONG vxdrv_alg_list_ids(ULONG* ids);

// ---- the boot key ---------------------------------------------------------------

// The check value of `length` key bytes set up as `handle` of algorithm
// `index`: 100 byte-crypt passes over a zero-padded 128-byte work buffer,
// then the sum of its overlapping little-endian u64 words from offset 0 to
// length - 8; for lengths 1 to 7 the one word at offset 0; 0 for length 0.
// The algorithm's status when a pass fails (`check` is then 0). The work
// buffer is wiped. Any IRQL up to DISPATCH_LEVEL.
ULONG vxdrv_key_check_value(ULONG index, ULONG handle, const UCHAR* key, ULONG length,
                            ULONG64* check);
// The installed boot key's check value (0 without a key), read under the
// driver-wide lock.
ULONG64 vxdrv_boot_key_check_value();

// What the read and write path, the conversion and the dump path crypt
// with: taken together under the driver-wide lock, once per request or
// step, so an index is never paired with another install's handle. A
// handle released after the snapshot answers 0xA1000002 to the algorithm
// calls made with it; callers treat that as a failed crypt.
struct vxdrv_key_snapshot {
    ULONG index;   // 0xFFFFFFFF: no key
    ULONG handle;  // 0: no key
};
vxdrv_key_snapshot vxdrv_boot_key_snapshot();
// Whether a snapshot holds a key to crypt with.
inline bool vxdrv_has_key(const vxdrv_key_snapshot& key) {
    return key.index != VXDRV_NO_ALGORITHM && key.handle != 0;
}

// The back end of VXDRV_SET_KEY (the caller's privilege is checked by the
// command): length 0 clears the key; else the id is looked up (0xe0020005),
// a length above 128 gives 0xe0100001, and the key is set up and its check
// value computed with the new handle (the algorithm's status on failure).
// Every failure leaves the installed key, its handle and check value as
// they were. On success the old handle is released and its bytes wiped
// under the driver-wide lock, and the new key takes their place. Passive or
// dispatch level, never under either spin lock.
ULONG vxdrv_set_boot_key(ULONG algorithm_id, ULONG length, const UCHAR* key);

// What VXDRV_GET_KEY answers, copied under the driver-wide lock: at most
// 128 key bytes whatever the stored length says; bytes past the length are
// zero. The caller wipes its copy when done.
struct vxdrv_boot_key_copy {
    ULONG algorithm_id;  // 0xFFFFFFFF: no key
    ULONG64 check;
    ULONG length;
    UCHAR key[VXDRV_MAX_KEY_LENGTH];
};
void vxdrv_get_boot_key(vxdrv_boot_key_copy* out);

// Start-up, given what reading the hook record returned: with a record
// that names an algorithm, installs the handed-over key and its check
// value; on any failure the driver runs without a key (id and index
// 0xFFFFFFFF, length 0, key bytes wiped). Called once from DriverEntry,
// before any device exists.
void vxdrv_install_boot_key_at_start(ULONG hook_found);
