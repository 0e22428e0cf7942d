// Reading and checking a FAT boot sector.

#include "machine/fat_layout.h"

#include <cstring>

namespace machine {
namespace {

// Turns a volume's first sector into a FatGeometry, or refuses it with STATUS_UNRECOGNIZED_VOLUME.
// The little-endian readers check no bounds of their own; parse_boot_sector checks the size before
// it uses them. It goes from the raw fields to the sector layout, from that to the cluster count
// and from the count to the FAT type, so each step relies on the checks before it. The type then
// decides where the serial and the label lie.
std::uint32_t u16(std::span<const std::uint8_t> s, std::size_t at) {
    return s[at] | (std::uint32_t{s[at + 1]} << 8);
}
std::uint32_t u32(std::span<const std::uint8_t> s, std::size_t at) {
    return u16(s, at) | (u16(s, at + 2) << 16);
}

bool power_of_two(std::uint32_t v) { return v && !(v & (v - 1)); }

// Entries take 12, 16 or 32 bits, so a 512-byte sector holds 341, 256 or 128 of them.
std::uint64_t fat_entries_room(FatType type, std::uint32_t fat_sectors) {
    const std::uint64_t bytes = std::uint64_t{fat_sectors} * fat_sector_bytes;
    switch (type) {
    case FatType::fat12: return bytes * 2 / 3;
    case FatType::fat16: return bytes / 2;
    case FatType::fat32: return bytes / 4;
    }
    return 0;
}

}  // namespace

std::uint32_t FatGeometry::end_of_chain() const {
    switch (type) {
    case FatType::fat12: return 0xFF8;
    case FatType::fat16: return 0xFFF8;
    case FatType::fat32: return 0x0FFFFFF8;
    }
    return 0x0FFFFFF8;
}

NTSTATUS parse_boot_sector(std::span<const std::uint8_t> s, std::uint64_t volume_sectors,
                           FatGeometry& out) {
    if (s.size() < fat_sector_bytes || s[510] != 0x55 || s[511] != 0xAA)
        return STATUS_UNRECOGNIZED_VOLUME;
    if (s[0] != 0xEB && s[0] != 0xE9) return STATUS_UNRECOGNIZED_VOLUME;
    FatGeometry g;
    if (u16(s, 11) != fat_sector_bytes) return STATUS_UNRECOGNIZED_VOLUME;
    g.sectors_per_cluster = s[13];
    if (!power_of_two(g.sectors_per_cluster)) return STATUS_UNRECOGNIZED_VOLUME;
    g.reserved_sectors = u16(s, 14);
    g.fat_count = s[16];
    g.root_entries = u16(s, 17);
    // The 16-bit count is zero when the 32-bit field holds the total.
    g.total_sectors = u16(s, 19) ? u16(s, 19) : u32(s, 32);
    const bool fat32_style = u16(s, 22) == 0;
    g.fat_sectors = fat32_style ? u32(s, 36) : u16(s, 22);
    if (g.reserved_sectors == 0 || g.fat_count == 0 || g.fat_count > 4 || g.fat_sectors == 0)
        return STATUS_UNRECOGNIZED_VOLUME;
    if (g.total_sectors == 0 || g.total_sectors > volume_sectors) return STATUS_UNRECOGNIZED_VOLUME;
    // Rounds up: 512 entries of 32 bytes fill 32 sectors, and none fill none.
    g.root_sectors = (g.root_entries * 32 + fat_sector_bytes - 1) / fat_sector_bytes;
    const std::uint64_t data = std::uint64_t{g.reserved_sectors} +
                               std::uint64_t{g.fat_count} * g.fat_sectors + g.root_sectors;
    if (data >= g.total_sectors) return STATUS_UNRECOGNIZED_VOLUME;
    // Cannot wrap in 32 bits: the 64-bit sum above was found smaller than total_sectors.
    g.root_first_sector = g.reserved_sectors + g.fat_count * g.fat_sectors;
    g.data_first_sector = static_cast<std::uint32_t>(data);
    g.cluster_count = (g.total_sectors - g.data_first_sector) / g.sectors_per_cluster;
    if (g.cluster_count == 0) return STATUS_UNRECOGNIZED_VOLUME;
    // The cluster count alone decides the type; the other fields must then agree with it.
    g.type = g.cluster_count < 4085    ? FatType::fat12
             : g.cluster_count < 65525 ? FatType::fat16
                                       : FatType::fat32;
    // Clusters are numbered from 2, so the table needs two entries more than there are clusters.
    if (fat_entries_room(g.type, g.fat_sectors) < std::uint64_t{g.cluster_count} + 2)
        return STATUS_UNRECOGNIZED_VOLUME;
    const std::size_t ext = g.type == FatType::fat32 ? 64 : 36;  // extended boot record
    if (g.type == FatType::fat32) {
        if (g.root_entries != 0 || !fat32_style) return STATUS_UNRECOGNIZED_VOLUME;
        g.root_cluster = u32(s, 44);
        if (!g.valid_cluster(g.root_cluster)) return STATUS_UNRECOGNIZED_VOLUME;
        g.fsinfo_sector = u16(s, 48);
        if (g.fsinfo_sector == 0xFFFF || g.fsinfo_sector >= g.reserved_sectors) g.fsinfo_sector = 0;
    } else if (g.root_entries == 0) {
        return STATUS_UNRECOGNIZED_VOLUME;
    }
    if (s[ext + 2] == 0x29) {
        g.serial = u32(s, ext + 3);
        std::memcpy(g.label, &s[ext + 7], sizeof g.label);
    } else {
        std::memset(g.label, ' ', sizeof g.label);
    }
    // Written only after the last check; on a failure the caller's geometry keeps its old value.
    out = g;
    return STATUS_SUCCESS;
}

}  // namespace machine
