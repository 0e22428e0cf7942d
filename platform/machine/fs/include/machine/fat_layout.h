#pragma once
// The shape of a FAT volume as its boot sector states it, checked against
// the volume it lies on. The type follows the cluster count alone (below
// 4085 FAT12, below 65525 FAT16, else FAT32), whatever the boot sector's
// style claims, so a small volume formatted with FAT32 fields reads as what
// its size makes it.

#include <cstdint>
#include <span>

#include "nt/status.h"

namespace machine {

enum class FatType { fat12, fat16, fat32 };

inline constexpr std::uint32_t fat_sector_bytes = 512;

struct FatGeometry {
    FatType type = FatType::fat12;
    std::uint32_t sectors_per_cluster = 0;
    std::uint32_t reserved_sectors = 0;
    std::uint32_t fat_count = 0;
    std::uint32_t fat_sectors = 0;        // one FAT
    std::uint32_t root_entries = 0;       // FAT12/16 fixed root
    std::uint32_t root_first_sector = 0;  // FAT12/16 fixed root
    std::uint32_t root_sectors = 0;
    std::uint32_t root_cluster = 0;       // FAT32
    std::uint32_t fsinfo_sector = 0;      // FAT32; 0 when none
    std::uint32_t total_sectors = 0;
    std::uint32_t data_first_sector = 0;
    std::uint32_t cluster_count = 0;      // clusters 2 .. cluster_count + 1 exist
    std::uint32_t serial = 0;
    char label[11] = {};

    std::uint32_t cluster_bytes() const { return sectors_per_cluster * fat_sector_bytes; }
    std::uint64_t cluster_offset(std::uint32_t cluster) const {
        return (std::uint64_t{data_first_sector} +
                std::uint64_t{cluster - 2} * sectors_per_cluster) * fat_sector_bytes;
    }
    bool valid_cluster(std::uint32_t cluster) const {
        return cluster >= 2 && cluster < cluster_count + 2;
    }
    // The value at or above which an entry ends a chain, for this type.
    std::uint32_t end_of_chain() const;
};

// STATUS_SUCCESS and the geometry, or STATUS_UNRECOGNIZED_VOLUME for a sector
// that is not a FAT boot sector or one whose sizes do not fit
// `volume_sectors` (sector size other than 512, cluster size 0 or not a
// power of two, no FAT, a FAT too small for its clusters, areas past the
// end, a FAT32 root outside the data area).
NTSTATUS parse_boot_sector(std::span<const std::uint8_t> sector, std::uint64_t volume_sectors,
                           FatGeometry& out);

}  // namespace machine
