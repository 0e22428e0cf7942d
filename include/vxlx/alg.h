#pragma once
// The algorithm module interface: the table of entry points an algorithm
// module (and each kernel algorithm driver) hands out, its information
// record and its status codes. Shared by the client library, the driver's
// algorithm registry and every algorithm module, so layouts are fixed here.

#include <cstddef>

#include "win32/types.h"

// Statuses are returned by the entry points, never thrown; callers pass them
// through unchanged.
inline constexpr DWORD VXALG_OK = 0;
inline constexpr DWORD VXALG_E_NO_MEMORY = 0xA1000000;
inline constexpr DWORD VXALG_E_BAD_HANDLE = 0xA1000002;
inline constexpr DWORD VXALG_E_KEY_TOO_LONG = 0xA1000003;
inline constexpr DWORD VXALG_E_KEY_TOO_SHORT = 0xA1000004;
inline constexpr DWORD VXALG_E_BAD_FLAGS = 0xA1000005;
inline constexpr DWORD VXALG_E_RANDOM_FAILED = 0xA1000007;

// Mode 1 encrypts; every other mode decrypts.
inline constexpr WORD VXALG_MODE_ENCRYPT = 1;
inline constexpr WORD VXALG_MODE_DECRYPT = 0;

// set_key flags: 0 cuts or zero-pads the key to the maximum, 2 refuses a key
// outside the minimum..maximum range.
inline constexpr DWORD VXALG_KEY_FLAGS_ANY_LENGTH = 0;
inline constexpr DWORD VXALG_KEY_FLAGS_STRICT = 2;

// The information record is copied out byte for byte and read at fixed
// offsets, so it keeps its exact size.
struct VXALG_info {
    DWORD algorithm_id;
    DWORD flags;
    char name[64];          // zero-terminated narrow text, zero-filled
    DWORD block_size;       // bytes
    DWORD value_76;         // copied by the library, not interpreted
    DWORD value_80;         // not copied by the library
    WORD min_key_bytes;
    WORD max_key_bytes;
    WORD value_88;          // copied by the library, not interpreted
    WORD value_90;          // copied by the library, not interpreted
    BYTE reserved[64];
};
static_assert(sizeof(VXALG_info) == 156);
static_assert(offsetof(VXALG_info, flags) == 4);
static_assert(offsetof(VXALG_info, name) == 8);
static_assert(offsetof(VXALG_info, block_size) == 72);
static_assert(offsetof(VXALG_info, value_76) == 76);
static_assert(offsetof(VXALG_info, value_80) == 80);
static_assert(offsetof(VXALG_info, min_key_bytes) == 84);
static_assert(offsetof(VXALG_info, max_key_bytes) == 86);
static_assert(offsetof(VXALG_info, value_88) == 88);
static_assert(offsetof(VXALG_info, value_90) == 90);
static_assert(offsetof(VXALG_info, reserved) == 92);

extern "C" {
using VXALG_get_info_fn = void (*)(VXALG_info* info);
using VXALG_set_key_fn = DWORD (*)(DWORD flags, WORD key_length, const BYTE* key, DWORD* handle);
using VXALG_update_key_fn = DWORD (*)(DWORD handle, WORD key_length, const BYTE* key);
using VXALG_release_key_fn = DWORD (*)(DWORD handle);
using VXALG_crypt_fn = DWORD (*)(WORD mode, DWORD handle, WORD iv_length, const BYTE* iv,
                                 DWORD length, void* buffer);
using VXALG_crypt_bytes_fn = DWORD (*)(WORD mode, DWORD handle, DWORD iv, DWORD length,
                                       void* buffer);
using VXALG_crypt_blocks_fn = DWORD (*)(WORD mode, DWORD handle, DWORD first_block,
                                        DWORD block_size, DWORD block_count, void* buffer);
using VXALG_generate_key_fn = DWORD (*)(DWORD flags, BYTE* buffer, WORD buffer_length,
                                        WORD key_length, DWORD* handle);
// The image stays owned by the module; the size is written through the argument.
using VXALG_get_boot_image_fn = const void* (*)(DWORD* size);
}

inline constexpr std::size_t VXALG_INTERFACE_ENTRIES = 25;
inline constexpr std::size_t VXALG_INTERFACE_USED_ENTRIES = 9;

// 25 entry points; 9 to 24 stay null. Entries are native function pointers, so
// the 64-bit table is 200 bytes where the 32-bit one is 100.
struct VXALG_interface {
    VXALG_get_info_fn get_info;
    VXALG_set_key_fn set_key;
    VXALG_update_key_fn update_key;
    VXALG_release_key_fn release_key;
    VXALG_crypt_fn crypt;
    VXALG_crypt_bytes_fn crypt_bytes;
    VXALG_crypt_blocks_fn crypt_blocks;
    VXALG_generate_key_fn generate_key;
    VXALG_get_boot_image_fn get_boot_image;
    void* reserved[VXALG_INTERFACE_ENTRIES - VXALG_INTERFACE_USED_ENTRIES];
};
static_assert(sizeof(VXALG_interface) == VXALG_INTERFACE_ENTRIES * sizeof(void*));
static_assert(offsetof(VXALG_interface, get_boot_image) == 8 * sizeof(void*));

extern "C" {
// Exports of an algorithm module, bound by name. The library binds only
// VXALG_get_interface; the others are exported for tools and tests.
using VXALG_get_interface_fn = DWORD (*)(VXALG_interface* table);

DWORD VXALG_get_interface(VXALG_interface* table);
void VXALG_get_info(VXALG_info* info);
DWORD VXALG_set_key(DWORD flags, WORD key_length, const BYTE* key, DWORD* handle);
DWORD VXALG_update_key(DWORD handle, WORD key_length, const BYTE* key);
DWORD VXALG_release_key(DWORD handle);
DWORD VXALG_crypt(WORD mode, DWORD handle, WORD iv_length, const BYTE* iv, DWORD length,
                  void* buffer);
DWORD VXALG_crypt_bytes(WORD mode, DWORD handle, DWORD iv, DWORD length, void* buffer);
DWORD VXALG_crypt_blocks(WORD mode, DWORD handle, DWORD first_block, DWORD block_size,
                         DWORD block_count, void* buffer);
DWORD VXALG_generate_key(DWORD flags, BYTE* buffer, WORD buffer_length, WORD key_length,
                         DWORD* handle);
}

// Asks a kernel algorithm driver for its table: an ordinary device-control
// request (buffered, any access) whose one buffer is the request below, in
// and out.
inline constexpr DWORD IOCTL_VXALG_GET_INTERFACE = 0x222EE4;
inline constexpr WORD VXALG_INTERFACE_REQUEST_TAG = 0x0200;
inline constexpr DWORD VXALG_INTERFACE_REQUEST_VERSION = 6;

// 422 bytes. The table sits unaligned at offset 10 as native pointers, so
// it is copied in and out with memcpy; the bytes after it stay zero.
#pragma pack(push, 1)
struct VXALG_interface_request {
    WORD tag;                               // 0x0200
    DWORD version;                          // 6
    DWORD status;                           // set by the driver: 0 = table valid
    BYTE table[sizeof(VXALG_interface)];    // a VXALG_interface
    BYTE unused[422 - 10 - sizeof(VXALG_interface)];
};
#pragma pack(pop)
static_assert(sizeof(VXALG_interface_request) == 422);
static_assert(offsetof(VXALG_interface_request, status) == 6);
static_assert(offsetof(VXALG_interface_request, table) == 10);
