#pragma once
// The VXFS sector map and image layout decisions that need no driver: runs
// from located sectors or a sorted sector list, joining adjacent runs,
// assigning image sectors, the FAT16 size rule and the image's partition
// sector. Used by VXLX_vxfs; kept apart so they can be checked alone.

#include <array>
#include <cstdint>
#include <span>

#include "vaultrix/driver_records.h"
#include "win32/types.h"

inline constexpr DWORD VXLX_VXFS_MAP_ROOM = 1000;
inline constexpr DWORD VXLX_VXFS_MAP_FULL = 0xE0030007;
inline constexpr DWORD VXLX_VXFS_BAD_SIZE = 0xE0030008;

// Orders entries by sector (ties keep their order).
void sort_located_sectors(std::span<VXDRV_located_sector> list) noexcept;
void sort_map_entries(std::span<VXDRV_vxfs_map_entry> map) noexcept;

// Sorts the map by disk sector and adds each entry that starts where the one
// before ends to that one. Returns the new count.
DWORD coalesce_map(std::span<VXDRV_vxfs_map_entry> map) noexcept;

// Appends one entry per run of consecutive sectors after the first `count`
// entries of `map` (whose size is the room). The located sectors are sorted
// first; the list must come sorted. Returns the new count; an entry beyond
// the room throws VXLX_error 0xE0030007.
DWORD append_located_runs(std::span<VXDRV_located_sector> located,
                          std::span<VXDRV_vxfs_map_entry> map, DWORD count);
DWORD append_sector_runs(std::span<const std::uint64_t> sectors,
                         std::span<VXDRV_vxfs_map_entry> map, DWORD count);

// Image sectors as the running sum of the counts in map order; returns the
// total.
std::uint64_t assign_image_sectors(std::span<VXDRV_vxfs_map_entry> map) noexcept;

// Sectors per FAT of a FAT16 volume of `sectors` sectors: counting down from
// ((sectors / spc) * 2 + 2) / bps + 2, the first s for which
// (sectors - 2s + 1) / spc >= (bps / 2) * (s - 1) - 2. 0 for a volume too
// small to hold two FATs.
DWORD fat16_fat_sectors(DWORD sectors, DWORD sectors_per_cluster,
                        DWORD bytes_per_sector) noexcept;

// Image sector 0: a partition table of one entry (type `type`) covering the
// FAT volume from image sector 64.
std::array<std::uint8_t, 512> vxfs_partition_sector(DWORD image_sectors, BYTE type) noexcept;

// The FAT16 boot sector of a volume of `volume_sectors` (4 sectors per
// cluster, 512 root entries) with `fat_sectors` per FAT.
std::array<std::uint8_t, 512> vxfs_fat16_boot_sector(DWORD volume_sectors, DWORD fat_sectors,
                                                     DWORD volume_id) noexcept;
