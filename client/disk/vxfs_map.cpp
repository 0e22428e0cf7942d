// The VXFS map's pure rules: runs, joining, image sector numbers, the FAT16
// size and the two fixed sectors of the image.

#include "disk/vxfs_map.h"

#include <algorithm>
#include <cstring>

#include "vaultrix/le_bytes.h"
#include "vxlx/error.h"

namespace {

// Turns lists of disk sectors into the map of the image and works out the fixed sectors and FAT
// size used in formatting it. The append functions add runs with image sector 0, coalesce_map
// sorts and joins them, and assign_image_sectors numbers them in their final order, so it has to
// come last. Nothing is kept between calls: the caller owns the spans and passes on the returned
// count. A full map throws.
DWORD append_run(std::span<VXDRV_vxfs_map_entry> map, DWORD count, std::uint64_t first,
                 DWORD length) {
    if (count >= map.size()) VXLX_throw(VXLX_VXFS_MAP_FULL);
    map[count] = VXDRV_vxfs_map_entry{0, first, length};
    return count + 1;
}

// Runs of consecutive values from `sector(i)`, i < n, already sorted.
template <class SectorAt>
DWORD append_runs(std::size_t n, SectorAt sector, std::span<VXDRV_vxfs_map_entry> map,
                  DWORD count) {
    std::size_t i = 0;
    while (i < n) {
        // Sectors 10, 11, 12, 20 give the runs (10, 3) and (20, 1). A repeated sector is not its
        // predecessor plus one, so it starts a run of its own.
        std::size_t j = i + 1;
        while (j < n && sector(j) == sector(j - 1) + 1 && j - i < 0xFFFFFFFFu) ++j;
        count = append_run(map, count, sector(i), DWORD(j - i));
        i = j;
    }
    return count;
}

}  // namespace

void sort_located_sectors(std::span<VXDRV_located_sector> list) noexcept {
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.sector < b.sector; });
}

void sort_map_entries(std::span<VXDRV_vxfs_map_entry> map) noexcept {
    std::stable_sort(map.begin(), map.end(),
                     [](const auto& a, const auto& b) { return a.disk_sector < b.disk_sector; });
}

// Works in place: `kept` is the last finished entry and never passes i, so no unread entry is
// overwritten. Runs (103, 5) and (100, 3) become (100, 8). Entries that overlap stay separate, and
// an empty map gives 0.
DWORD coalesce_map(std::span<VXDRV_vxfs_map_entry> map) noexcept {
    if (map.size() <= 1) return DWORD(map.size());
    sort_map_entries(map);
    std::size_t kept = 0;
    for (std::size_t i = 1; i < map.size(); ++i) {
        VXDRV_vxfs_map_entry& last = map[kept];
        // Added in 64 bits, so a sum too large for the 32-bit count is seen and the runs stay
        // apart.
        const std::uint64_t joined = std::uint64_t(last.count) + map[i].count;
        if (map[i].disk_sector == last.disk_sector + last.count && joined <= 0xFFFFFFFFu)
            last.count = DWORD(joined);
        else
            map[++kept] = map[i];
    }
    return DWORD(kept + 1);
}

// Reorders the caller's list, because sectors are located in whatever order reads arrive and runs
// need them ascending.
DWORD append_located_runs(std::span<VXDRV_located_sector> located,
                          std::span<VXDRV_vxfs_map_entry> map, DWORD count) {
    sort_located_sectors(located);
    return append_runs(
        located.size(), [&](std::size_t i) { return located[i].sector; }, map, count);
}

// Keeps the order given, so a list that jumps backwards simply starts a new run there.
DWORD append_sector_runs(std::span<const std::uint64_t> sectors,
                         std::span<VXDRV_vxfs_map_entry> map, DWORD count) {
    return append_runs(
        sectors.size(), [&](std::size_t i) { return sectors[i]; }, map, count);
}

// Runs of 3000, 5000 and 10432 sectors start at image sectors 0, 3000 and 8000, and the result is
// the total, 18432.
std::uint64_t assign_image_sectors(std::span<VXDRV_vxfs_map_entry> map) noexcept {
    std::uint64_t next = 0;
    for (VXDRV_vxfs_map_entry& entry : map) {
        entry.image_sector = DWORD(next);
        next += entry.count;
    }
    return next;
}

DWORD fat16_fat_sectors(DWORD sectors, DWORD sectors_per_cluster,
                        DWORD bytes_per_sector) noexcept {
    if (sectors_per_cluster == 0 || bytes_per_sector < 2) return 0;
    const std::int64_t v = sectors, spc = sectors_per_cluster, bps = bytes_per_sector;
    // Counts down from a high estimate to the first size whose last sector is really needed. For
    // 40896 sectors with 4 per cluster it starts at 41, where 10203 clusters are fewer than the
    // 10238 that 40 sectors can map. At 40 there are 10204 against 9982 for 39, so the answer is
    // 40.
    for (std::int64_t s = ((v / spc) * 2 + 2) / bps + 2; s > 0; --s) {
        // Two FATs of this size would not fit in the volume. If none fits, the result is 0.
        if (v < 2 * s) continue;
        if ((v - 2 * s + 1) / spc >= (bps / 2) * (s - 1) - 2) return DWORD(s);
    }
    return 0;
}

std::array<std::uint8_t, 512> vxfs_partition_sector(DWORD image_sectors, BYTE type) noexcept {
    std::array<std::uint8_t, 512> sector{};
    sector[0] = 0x33;
    sector[1] = 0x8E;
    std::uint8_t* entry = sector.data() + 446;
    entry[0] = 0;     // not active
    entry[1] = 1;     // start head; start sector and cylinder word 0
    entry[4] = type;
    entry[5] = 1;     // end head
    vxproto::le_store<std::uint16_t>(entry + 6, std::uint16_t((image_sectors % 65536) / 64));
    vxproto::le_store<std::uint32_t>(entry + 8, 64);
    // Needs image_sectors above 64, which format_vxfs checks first; a smaller value would wrap
    // around.
    vxproto::le_store<std::uint32_t>(entry + 12, image_sectors - 64);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

std::array<std::uint8_t, 512> vxfs_fat16_boot_sector(DWORD volume_sectors, DWORD fat_sectors,
                                                     DWORD volume_id) noexcept {
    std::array<std::uint8_t, 512> boot{};
    std::uint8_t* b = boot.data();
    b[0] = 0xEB, b[1] = 0x3C, b[2] = 0x90;
    std::memcpy(b + 3, "VXFS", 5);  // the OEM name, NUL and zeros to 10
    vxproto::le_store<std::uint16_t>(b + 11, 512);
    b[13] = 4;                      // sectors per cluster
    vxproto::le_store<std::uint16_t>(b + 14, 1);  // reserved sectors
    b[16] = 2;                      // FATs
    // 512 root entries of 32 bytes fill 32 sectors. This, the one reserved sector and the two FATs
    // must match what write_fat16 writes after the boot sector.
    vxproto::le_store<std::uint16_t>(b + 17, 512);
    vxproto::le_store<std::uint16_t>(b + 19, std::uint16_t(volume_sectors));
    // The same media byte that write_fat16 puts first in each FAT; the two have to agree.
    b[21] = 0xF8;
    vxproto::le_store<std::uint16_t>(b + 22, std::uint16_t(fat_sectors));
    vxproto::le_store<std::uint16_t>(b + 24, 8);   // sectors per track
    vxproto::le_store<std::uint16_t>(b + 26, 16);  // heads
    b[36] = 0x80;
    b[38] = 0x29;
    vxproto::le_store<std::uint32_t>(b + 39, volume_id);
    std::memcpy(b + 43, "VXFS DISK  ", 11);
    std::memcpy(b + 54, "FAT16   ", 8);
    b[510] = 0x55;
    b[511] = 0xAA;
    return boot;
}
