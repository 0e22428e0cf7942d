#pragma once
// Lays a FAT32 file system on a range of sectors reached through a sector
// writer, without any system formatter: the VXFS image is formatted with it
// when its FAT volume exceeds 32 MB.

#include <array>
#include <cstdint>
#include <functional>

#include "disk/sector_writer.h"
#include "win32/time.h"
#include "win32/types.h"

// The volume id a FAT32 boot sector carries, from a local date and time.
DWORD fat_volume_id(const SYSTEMTIME& local);

class VXLX_fat_formatter {
public:
    using Sector = std::array<std::uint8_t, 512>;
    using LocalClock = std::function<SYSTEMTIME()>;

    // `clock` gives the local time the volume id is made from; the default
    // reads the platform's local time.
    explicit VXLX_fat_formatter(LocalClock clock = {});

    // Formats `size` bytes starting at `first_sector` of `writer`. False, with
    // nothing written, when the volume is not a sound FAT32 volume: fewer
    // than 65,525 clusters, a FAT too small for every cluster and the two
    // reserved entries, or 0xFFFFFFFF sectors or more. False also when a
    // write fails (the sectors written before it stay written).
    bool format_fat_volume(std::uint64_t size, std::uint64_t first_sector,
                           VXLX_sector_writer& writer);

    // Sectors per cluster for a volume of `size` bytes.
    static DWORD choose_sectors_per_cluster(std::uint64_t size, DWORD bytes_per_sector);
    static DWORD sectors_per_cluster_for(DWORD cluster_kb, DWORD bytes_per_sector);
    static DWORD fat_size_sectors(DWORD total_sectors, DWORD reserved_sectors,
                                  DWORD sectors_per_cluster, DWORD fat_count,
                                  DWORD bytes_per_sector);
    // The boot sector, FSInfo sector and first FAT sector before a volume's
    // numbers are filled in.
    void init_fat32_template();

    const Sector& boot_sector() const noexcept { return boot_; }
    const Sector& fsinfo_sector() const noexcept { return fsinfo_; }
    const Sector& first_fat_sector() const noexcept { return fat_; }

private:
    bool write_volume(std::uint64_t first, DWORD fat_sectors, DWORD cluster_sectors,
                      VXLX_sector_writer& writer);

    LocalClock clock_;
    Sector boot_{};
    Sector fsinfo_{};
    Sector fat_{};
};
