#pragma once
// The key map's built-in data: the United States layout that stands behind
// every map file, the dead keys a file's flags can name, and the table of
// characters each dead key composes.

#include <cstdint>
#include <span>

#include "manager/key_map.h"

namespace vxlx::key_map {

// The built-in tables A (116 entries), B (68), C (57) and D (1).
std::span<const VXLX_key_entry> built_in_scan_codes();
std::span<const VXLX_key_entry> built_in_plain();
std::span<const VXLX_key_entry> built_in_shift();
std::span<const VXLX_key_entry> built_in_altgr();

struct DeadKey {
    std::uint32_t bit;   // in the loaded set's flags
    char16_t accent;
};

// The 21 dead keys in the order they are tried.
std::span<const DeadKey> dead_keys();

struct Composition {
    char16_t accent;
    char16_t base;
    char16_t composed;
};

// 264 rows grouped by accent.
std::span<const Composition> compositions();

}  // namespace vxlx::key_map
