#pragma once
// Reads the MBR and its chain of EBRs from a disk's sectors, as a partition
// manager does on every layout request. Damaged tables are read as far as
// they are sound: a chain that loops, leaves the extended partition or the
// disk, or grows past 128 entries stops at the bad link; a partition that
// leaves the disk or overlaps one listed before is reported unrecognised and
// gets no number.

#include <cstdint>
#include <vector>

#include "machine/sector_store.h"
#include "nt/types.h"

namespace machine {

struct LayoutEntry {
    std::uint64_t first = 0;  // absolute, in 512-byte sectors
    std::uint64_t count = 0;
    std::uint32_t hidden = 0;  // the entry's relative start
    std::uint32_t number = 0;  // partition number, 0 for none
    std::uint8_t type = 0;
    bool boot = false;
    bool recognized = false;
    std::uint64_t table = 0;  // the MBR or EBR holding the entry, in 512-byte sectors
    std::uint8_t slot = 0;    // its entry in that table, 0-3
};

struct DiskLayout {
    std::uint32_t signature = 0;     // bytes 440-443 of the MBR
    std::vector<LayoutEntry> entries;  // four per table: the MBR's, then each EBR's
};

inline constexpr std::size_t layout_entry_limit = 128;

bool is_container_type(std::uint8_t type);
// An error only when the store cannot be read; a disk without an MBR
// signature has no entries.
NTSTATUS read_layout(SectorStore& store, DiskLayout& layout);

}  // namespace machine
