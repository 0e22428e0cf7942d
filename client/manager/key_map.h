#pragma once
// VXLX_key_map: whether a password can be typed at pre-boot. The pre-boot
// environment reads the keyboard through a key map file of the installation;
// a password holding a character that cannot be typed there would lock its
// user out. The map answers from the tables of one such file, over a built-in
// United States layout, and through the dead keys the file's flags name.
//
// One thread uses one object. Nothing here traces: passwords pass through.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "win32/types.h"

// One table entry. Table A pairs a scan code (set 1, extended keys as 0x80 +
// the code) with a virtual-key code; tables B, C and D pair a virtual-key
// code with the UTF-16 code unit the key types alone, with Shift or with
// AltGr. The file stores both fields as little-endian u16 in this order.
struct VXLX_key_entry {
    std::uint16_t key;
    std::uint16_t value;
};
static_assert(sizeof(VXLX_key_entry) == 4);

// The key map file starts with this header; the entries of tables A, B, C
// and D follow it in that order without gaps.
inline constexpr char VXLX_KEY_MAP_MAGIC[16] = "VaultrixKeyMap1";

#pragma pack(push, 1)
struct VXLX_key_map_file_header {
    char magic[16];               // VXLX_KEY_MAP_MAGIC with its NUL
    std::uint16_t version;        // high byte 1 or 2; the low byte is not looked at
    std::uint8_t unused_18[32];
    std::uint32_t flags;          // VXLX_KEY_MAP_* and the dead-key bits
    std::uint16_t counts[4];      // entries of tables A, B, C, D
    std::uint8_t unused_62[64];
};
#pragma pack(pop)
static_assert(sizeof(VXLX_key_map_file_header) == 126);
static_assert(offsetof(VXLX_key_map_file_header, version) == 16);
static_assert(offsetof(VXLX_key_map_file_header, flags) == 50);
static_assert(offsetof(VXLX_key_map_file_header, counts) == 54);

// A loaded set with this flag types with its table B alone.
inline constexpr std::uint32_t VXLX_KEY_MAP_PLAIN_ONLY = 0x80000000;

// The four tables of one layout and its flags (bits 2 to 22: the dead keys
// it has). An empty table is an absent one.
struct VXLX_key_table_set {
    std::uint32_t reserved = 0;
    std::uint32_t flags = 0;
    std::vector<VXLX_key_entry> a;  // scan code -> virtual key
    std::vector<VXLX_key_entry> b;  // virtual key -> character, key alone
    std::vector<VXLX_key_entry> c;  // with Shift
    std::vector<VXLX_key_entry> d;  // with AltGr
};

class VXLX_key_map {
public:
    VXLX_key_map() = default;
    VXLX_key_map(const VXLX_key_map&) = delete;
    VXLX_key_map& operator=(const VXLX_key_map&) = delete;

    // Drops both sets. A null path makes the built-in set alone and answers
    // 1. Otherwise the file (read through the platform's file front, so vault
    // paths work) is loaded with the built-in set behind it, which keeps a
    // key's character only where the file's table A puts that key on the
    // same scan code as the built-in table does; answers 1. A file that
    // cannot be opened, has another magic or version, or holds fewer entry
    // bytes than its counts promise is refused: 0, both sets empty. A header
    // cut short reads as zeros; bytes after the tables are ignored.
    DWORD load_key_map(const WCHAR* path);

    // 1 when `character` is on a key of the loaded set (table B, and C and D
    // unless it has VXLX_KEY_MAP_PLAIN_ONLY) or the built-in set (B, C, D),
    // or is the composed character of a dead key the loaded set has; else
    // 0. The NUL and a zeroed entry type nothing.
    DWORD can_type_char(WCHAR character) const;

    // 1 when every character up to the NUL can be typed (an empty password
    // gives 1); a lone surrogate cannot. A null password gives 0.
    DWORD can_type_password(const WCHAR* password) const;

private:
    void make_built_in_set();
    // Table B, and C and D unless the set has VXLX_KEY_MAP_PLAIN_ONLY.
    static bool set_types(const VXLX_key_table_set& set, WCHAR character);

    std::unique_ptr<VXLX_key_table_set> loaded_;
    std::unique_ptr<VXLX_key_table_set> built_in_;
};
