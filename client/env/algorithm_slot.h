#pragma once
// One algorithm id's cipher as the library sees it: the module that serves
// the id, its entry table and one current key handle. The environment keeps
// one slot per id and reaches the ciphers only through these operations;
// the datastore, users and the disk manager go through the environment.
// Declared in the operations' slot order. Failures are thrown as 32-bit
// codes (the module's own results unchanged). A slot is not thread-safe:
// one thread at a time uses it.

#include <cstddef>
#include <cstdint>

#include "win32/types.h"

class VXLX_auth_data;
class VXLX_host;

// The library's in-process copy of a module's information record.
struct VXLX_algorithm_info {
    DWORD algorithm_id;
    DWORD flags;
    char name[64];          // terminated narrow text
    DWORD block_size;
    DWORD value_76;
    WORD min_key_bytes;
    WORD max_key_bytes;
    WORD value_88;
    WORD value_90;
};
static_assert(sizeof(VXLX_algorithm_info) == 88);
static_assert(offsetof(VXLX_algorithm_info, min_key_bytes) == 80);

class VXLX_algorithm_slot {
public:
    // Mode 0 decrypts; any other mode encrypts (the module is passed 1). A
    // key handle of 0 in the crypt operations means the slot's current key.
    // The information, key, crypt, installation and image operations load
    // the module first (select_key only when it releases a current key), so
    // loading errors show there.
    virtual bool is_available() = 0;                                          // 0
    virtual void get_info(VXLX_algorithm_info* info) = 0;                     // 1
    virtual DWORD get_held_pointer() = 0;                                     // 2: the id
    virtual DWORD get_max_key_size() = 0;                                     // 3
    virtual DWORD get_min_key_size() = 0;                                     // 4
    virtual bool is_default() = 0;                                            // 5
    // The new handle belongs to the caller (release_key).
    virtual DWORD create_key_from(VXLX_auth_data& key) = 0;                   // 6
    virtual DWORD create_key(DWORD length, const BYTE* key) = 0;              // 7
    virtual void select_key(DWORD handle) = 0;                                // 8
    virtual void set_key_from(VXLX_auth_data& key) = 0;                       // 9
    virtual void set_key(DWORD length, const BYTE* key) = 0;                  // 10
    virtual DWORD get_key_handle(bool detach) = 0;                            // 11
    virtual void release_key(DWORD handle) = 0;                               // 12
    virtual void release_current_key() = 0;                                   // 13
    virtual void crypt_with_iv32(DWORD mode, DWORD iv, DWORD length, void* buffer,
                                 DWORD handle) = 0;                           // 14
    virtual void crypt(DWORD mode, DWORD iv_length, const BYTE* iv, DWORD length,
                       void* buffer, DWORD handle) = 0;                       // 15
    virtual void crypt_bytes(DWORD mode, DWORD iv, DWORD length, void* buffer,
                             DWORD handle) = 0;                               // 16
    virtual void crypt_blocks(DWORD mode, DWORD first_block, DWORD block_size,
                              DWORD block_count, void* buffer, DWORD handle) = 0;  // 17
    virtual void generate_key_from(VXLX_auth_data& key) = 0;                  // 18
    // Turns the bytes into a key and makes it the current one.
    virtual void generate_key(BYTE* buffer, DWORD buffer_length, DWORD key_length) = 0;  // 19
    virtual void install_module(const WCHAR* target_folder) = 0;              // 20
    // The size of the module's pre-boot image. A destination of `capacity`
    // bytes receives the image; one smaller than the image receives nothing
    // and the call throws 0xE0060002. Null destination: only the size.
    virtual DWORD get_boot_image(void* destination, DWORD capacity) = 0;      // 21
    virtual void load_algorithm() = 0;                                        // 22
    // 0 or an error code; never throws.
    virtual DWORD load_algorithm_module(const WCHAR* name) = 0;               // 23
    virtual void unload_algorithm() = 0;                                      // 24

    // Unloads: the current key is released and the module freed.
    virtual ~VXLX_algorithm_slot() = default;
};
