// The FAT32 formatter: the three sector templates, the layout arithmetic and
// the writes that lay an empty volume with its root directory in cluster 2.

#include "disk/fat_formatter.h"

#include <algorithm>
#include <cstring>

#include "util/trace_scope.h"
#include "vaultrix/le_bytes.h"

namespace {

constexpr DWORD kSectorBytes = 512;
constexpr DWORD kReservedSectors = 32;
constexpr DWORD kFatCount = 2;
// Below this many clusters a FAT is read as FAT16 whatever its boot sector says.
constexpr std::uint64_t kMinFat32Clusters = 65525;

void put16(VXLX_fat_formatter::Sector& s, std::size_t at, std::uint16_t v) {
    vxproto::le_store(s.data() + at, v);
}

void put32(VXLX_fat_formatter::Sector& s, std::size_t at, std::uint32_t v) {
    vxproto::le_store(s.data() + at, v);
}

void put_text(VXLX_fat_formatter::Sector& s, std::size_t at, const char* text) {
    std::memcpy(s.data() + at, text, std::strlen(text));
}

SYSTEMTIME platform_local_time() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return now;
}

}  // namespace

DWORD fat_volume_id(const SYSTEMTIME& t) {
    const DWORD low = (DWORD(t.wDay) + (DWORD(t.wMonth) << 8) + DWORD(t.wMilliseconds) / 10 +
                       (DWORD(t.wSecond) << 8)) & 0xFFFF;
    const DWORD high = (DWORD(t.wMinute) + (DWORD(t.wHour) << 8) + DWORD(t.wYear)) & 0xFFFF;
    return low | (high << 16);
}

VXLX_fat_formatter::VXLX_fat_formatter(LocalClock clock)
    : clock_(clock ? std::move(clock) : LocalClock(platform_local_time)) {
    init_fat32_template();
}

void VXLX_fat_formatter::init_fat32_template() {
    boot_.fill(0);
    boot_[0] = 0xEB;
    boot_[1] = 0x5A;
    boot_[2] = 0x90;
    put_text(boot_, 3, "MSWIN4.1");
    put16(boot_, 11, kSectorBytes);
    put16(boot_, 14, kReservedSectors);
    boot_[16] = kFatCount;
    boot_[21] = 0xF8;
    put32(boot_, 44, 2);
    put16(boot_, 48, 1);
    put16(boot_, 50, 6);
    boot_[64] = 0x80;
    boot_[66] = 0x29;
    put_text(boot_, 71, "NO NAME    ");
    put_text(boot_, 82, "FAT32   ");
    boot_[510] = 0x55;
    boot_[511] = 0xAA;

    fsinfo_.fill(0);
    put32(fsinfo_, 0, 0x41615252);
    put32(fsinfo_, 484, 0x61417272);
    put32(fsinfo_, 508, 0xAA550000);

    fat_.fill(0);
    put32(fat_, 0, 0x0FFFFFF8);
    put32(fat_, 4, 0x0FFFFFFF);
    put32(fat_, 8, 0x0FFFFFFF);
}

DWORD VXLX_fat_formatter::sectors_per_cluster_for(DWORD cluster_kb, DWORD bytes_per_sector) {
    return cluster_kb * 1024 / bytes_per_sector;
}

DWORD VXLX_fat_formatter::choose_sectors_per_cluster(std::uint64_t size, DWORD bytes_per_sector) {
    const std::uint64_t mb = size / 1048576;
    if (mb > 32768) return sectors_per_cluster_for(32, bytes_per_sector);
    if (mb > 16384) return sectors_per_cluster_for(16, bytes_per_sector);
    if (mb > 8192) return sectors_per_cluster_for(8, bytes_per_sector);
    if (mb > 512) return sectors_per_cluster_for(4, bytes_per_sector);
    return 1;
}

DWORD VXLX_fat_formatter::fat_size_sectors(DWORD total_sectors, DWORD reserved_sectors,
                                           DWORD sectors_per_cluster, DWORD fat_count,
                                           DWORD bytes_per_sector) {
    const std::uint64_t data = std::uint64_t(total_sectors) - reserved_sectors;
    const std::uint64_t per_fat = std::uint64_t(bytes_per_sector) * sectors_per_cluster +
                                  4ull * fat_count;
    return DWORD(4 * data / per_fat + 1);
}

bool VXLX_fat_formatter::format_fat_volume(std::uint64_t size, std::uint64_t first_sector,
                                           VXLX_sector_writer& writer) {
    VXLX_trace_scope scope("VXLX_fat_formatter::format_fat_volume");
    const std::uint64_t total = size / kSectorBytes;
    if (total <= kReservedSectors || total >= 0xFFFFFFFFull) return false;
    const DWORD cluster = choose_sectors_per_cluster(size, kSectorBytes);
    const DWORD fat = fat_size_sectors(DWORD(total), kReservedSectors, cluster, kFatCount,
                                       kSectorBytes);
    if (total < kReservedSectors + 2ull * fat) return false;
    const std::uint64_t clusters = (total - 2ull * fat - kReservedSectors) / cluster;
    // Every cluster needs an entry after the two reserved ones, or the last
    // one's entry would lie past the FAT, in the second FAT or the data.
    if (clusters < kMinFat32Clusters || 4 * (clusters + 2) > std::uint64_t(kSectorBytes) * fat)
        return false;
    init_fat32_template();
    put32(boot_, 32, DWORD(total));
    boot_[13] = std::uint8_t(cluster);
    put32(boot_, 36, fat);
    put32(boot_, 67, fat_volume_id(clock_()));
    put32(fsinfo_, 488, DWORD(clusters - 1));
    put32(fsinfo_, 492, 3);
    return write_volume(first_sector, fat, cluster, writer);
}

bool VXLX_fat_formatter::write_volume(std::uint64_t first, DWORD fat_sectors,
                                      DWORD cluster_sectors, VXLX_sector_writer& writer) {
    const Sector zero{};
    const std::uint64_t cleared = kReservedSectors + 2ull * fat_sectors + cluster_sectors;
    for (std::uint64_t i = 0; i < cleared; ++i)
        if (writer.write_sector(first + i, zero) != 0) return false;
    const std::pair<std::uint64_t, const Sector*> writes[] = {
        {first, &boot_},
        {first + 1, &fsinfo_},
        {first + 6, &boot_},
        {first + 7, &fsinfo_},
        {first + kReservedSectors, &fat_},
        {first + kReservedSectors + fat_sectors, &fat_},
    };
    for (const auto& [sector, data] : writes)
        if (writer.write_sector(sector, *data) != 0) return false;
    return true;
}
