#pragma once
// Lays a FAT32 file system on a range of sectors reached through a sector
// writer, without any system formatter: the VXFS image is formatted with it
// when its FAT volume exceeds 32 MB, and the console formats recovery media
// with it.

#include <array>
#include <cstdint>
#include <functional>

#include "disk/sector_writer.h"
#include "win32/time.h"
#include "win32/types.h"

// The volume id a FAT32 boot sector carries, from a local date and time.
DWORD fat_volume_id(const SYSTEMTIME& local);

// Why a size cannot hold a sound FAT32 volume.
enum class VXLX_fat_refusal {
    none,
    too_few_sectors,   // fewer than 65,536
    too_many_sectors,  // 0xFFFFFFFF or more
    too_few_clusters,  // fewer than 65,525: FAT drivers would read it as FAT16
    fat_too_small,     // no entry for every cluster and the two reserved ones
};

// The FAT32 layout of a volume: T, C, F and N, or why there is none.
struct VXLX_fat_layout {
    VXLX_fat_refusal refusal = VXLX_fat_refusal::none;
    DWORD total_sectors = 0;        // T = size / 512
    DWORD sectors_per_cluster = 0;  // C
    DWORD fat_sectors = 0;          // F, per FAT
    DWORD clusters = 0;             // N
    bool sound() const noexcept { return refusal == VXLX_fat_refusal::none; }
};

// Boot sector fields a formatter may take from the drive; 0 leaves the
// template's zero.
struct VXLX_fat_geometry {
    std::uint16_t sectors_per_track = 0;
    std::uint16_t heads = 0;
    std::uint32_t hidden_sectors = 0;
};

class VXLX_fat_formatter {
public:
    using Sector = std::array<std::uint8_t, 512>;
    using LocalClock = std::function<SYSTEMTIME()>;

    // The writes of a volume in order; a stage hook runs before each.
    enum class Stage { clear, boot_records, fats };
    using StageHook = std::function<void(Stage)>;

    // `clock` gives the local time the volume id is made from; the default
    // reads the platform's local time.
    explicit VXLX_fat_formatter(LocalClock clock = {});

    // The layout of a volume of `size` bytes (a partial sector is dropped).
    static VXLX_fat_layout layout(std::uint64_t size);

    // Formats `size` bytes starting at `first_sector` of `writer`. False, with
    // nothing written, when `layout(size)` refuses the size. False also when
    // a write fails (the sectors written before it stay written).
    bool format_fat_volume(std::uint64_t size, std::uint64_t first_sector,
                           VXLX_sector_writer& writer, const VXLX_fat_geometry& geometry = {});

    // Writes a sound `layout` from `first_sector` on: zeroes the reserved
    // area, both FATs and the root cluster (at most 128 sectors a write),
    // then the boot and FSInfo sectors and their copies, then the first
    // sector of each FAT. 0, or the status of the write that failed;
    // ERROR_INVALID_PARAMETER, with nothing written, for a refused layout.
    DWORD write_volume(const VXLX_fat_layout& layout, std::uint64_t first_sector,
                       VXLX_sector_writer& writer, const VXLX_fat_geometry& geometry = {},
                       const StageHook& before = {});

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
    void fill_sectors(const VXLX_fat_layout& layout, const VXLX_fat_geometry& geometry);

    LocalClock clock_;
    Sector boot_{};
    Sector fsinfo_{};
    Sector fat_{};
};
