#pragma once
// A key map file as the pre-boot side's tools write it, for tests of the key
// map: the header with its magic, version, flags and the four counts (each
// its table's size unless set), then the tables' entries in order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manager/key_map.h"

struct KeyMapFile {
    std::string magic = "VaultrixKeyMap1";
    std::uint16_t version = 0x0100;
    std::uint32_t flags = 0;
    std::vector<VXLX_key_entry> a, b, c, d;
    // Counts written instead of the tables' sizes.
    std::optional<std::uint16_t> counts[4];

    // The whole file.
    std::string bytes() const;
};
