// The FAT32 formatter: the three sector templates, the layout arithmetic and
// the writes that lay an empty volume with its root directory in cluster 2.

#include "disk/fat_formatter.h"

#include <algorithm>
#include <cstring>

#include "util/trace_scope.h"
#include "vaultrix/le_bytes.h"
#include "win32/errors.h"

namespace {

// Turns a byte size into a FAT32 layout and writes that layout as 512-byte sectors. The layout
// arithmetic touches no disk and records a refusal when the size does not fit. The write step
// takes a layout without a refusal, rebuilds three sector buffers, zeroes the metadata area and
// then puts the buffers over it. Those buffers are members that each write refills, so one
// formatter must not write two volumes at the same time.
constexpr DWORD kSectorBytes = 512;
constexpr DWORD kReservedSectors = 32;
constexpr DWORD kFatCount = 2;
// Below this many clusters a FAT is read as FAT16 whatever its boot sector says.
constexpr std::uint64_t kMinFat32Clusters = 65525;
// The smallest size this lets through still fails the cluster test: 65,536 sectors give 64,496
// clusters. The floor also keeps the later subtraction of the reserved and FAT sectors from
// wrapping below zero.
constexpr std::uint64_t kMinFat32Sectors = 65536;
// Sectors zeroed by one write.
constexpr std::size_t kZeroRun = 128;

void put16(VXLX_fat_formatter::Sector& s, std::size_t at, std::uint16_t v) {
    vxproto::le_store(s.data() + at, v);
}

void put32(VXLX_fat_formatter::Sector& s, std::size_t at, std::uint32_t v) {
    vxproto::le_store(s.data() + at, v);
}

// Copies no terminator and pads nothing, so the text must bring the trailing spaces its field
// needs.
void put_text(VXLX_fat_formatter::Sector& s, std::size_t at, const char* text) {
    std::memcpy(s.data() + at, text, std::strlen(text));
}

SYSTEMTIME platform_local_time() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return now;
}

}  // namespace

// Adds date and time parts into two 16-bit halves. The masks drop any carry, so a large low half
// cannot spill into the high one. For 14 December 2026, 10:30:45.678, low is 14 + 3072 + 67 +
// 11520 = 0x3951 and high is 30 + 2560 + 2026 = 0x1208, giving 0x12083951.
DWORD fat_volume_id(const SYSTEMTIME& t) {
    const DWORD low = (DWORD(t.wDay) + (DWORD(t.wMonth) << 8) + DWORD(t.wMilliseconds) / 10 +
                       (DWORD(t.wSecond) << 8)) & 0xFFFF;
    const DWORD high = (DWORD(t.wMinute) + (DWORD(t.wHour) << 8) + DWORD(t.wYear)) & 0xFFFF;
    return low | (high << 16);
}

// An empty clock is replaced here, so clock_ can be called later without a check.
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
    // The root directory starts at cluster 2, whose FAT entry is set at byte 8 below. The next two
    // fields name sector 1 for FSInfo and sector 6 for the boot copy; write_volume must keep
    // writing them there.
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
    // Entries 0 and 1 are reserved, and the low byte of entry 0 repeats the media byte at boot
    // offset 21. Entry 2 ends the root directory's chain after one cluster.
    put32(fat_, 0, 0x0FFFFFF8);
    put32(fat_, 4, 0x0FFFFFFF);
    put32(fat_, 8, 0x0FFFFFFF);
}

// The sector size must be non-zero and no larger than the cluster, or the result is unusable. 32
// KB over 512 bytes gives 64.
DWORD VXLX_fat_formatter::sectors_per_cluster_for(DWORD cluster_kb, DWORD bytes_per_sector) {
    return cluster_kb * 1024 / bytes_per_sector;
}

DWORD VXLX_fat_formatter::choose_sectors_per_cluster(std::uint64_t size, DWORD bytes_per_sector) {
    // Whole megabytes, rounded down, so a volume a few bytes over 512 MB still gets one sector per
    // cluster; 513 MB gets eight.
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
    // Each FAT sector maps sectors_per_cluster * bytes_per_sector / 4 clusters, and the FATs
    // themselves take space from the data, hence the second term of the divisor. For 66,581
    // sectors: 4 * 66549 / 520 = 511, plus 1 is 512. The 64-bit operands keep the product from
    // overflowing.
    return DWORD(4 * data / per_fat + 1);
}

VXLX_fat_layout VXLX_fat_formatter::layout(std::uint64_t size) {
    VXLX_fat_layout out;
    const std::uint64_t total = size / kSectorBytes;
    if (total < kMinFat32Sectors) return out.refusal = VXLX_fat_refusal::too_few_sectors, out;
    // Must come before the narrowing to DWORD, which would cut a larger count down to a plausible
    // small one.
    if (total >= 0xFFFFFFFFull) return out.refusal = VXLX_fat_refusal::too_many_sectors, out;
    out.total_sectors = DWORD(total);
    out.sectors_per_cluster = choose_sectors_per_cluster(size, kSectorBytes);
    out.fat_sectors = fat_size_sectors(out.total_sectors, kReservedSectors,
                                       out.sectors_per_cluster, kFatCount, kSectorBytes);
    const std::uint64_t clusters =
        (total - kReservedSectors - 2ull * out.fat_sectors) / out.sectors_per_cluster;
    out.clusters = DWORD(clusters);
    // With 67,631 sectors the FAT has 520 sectors, room for 66,560 entries, but 66,559 clusters
    // plus two need 66,561. One sector more lengthens the FAT to 521 and the volume passes.
    if (clusters < kMinFat32Clusters) {
        out.refusal = VXLX_fat_refusal::too_few_clusters;
    } else if (4 * (clusters + 2) > std::uint64_t(kSectorBytes) * out.fat_sectors) {
        // Every cluster needs an entry after the two reserved ones, or the
        // last one's entry would lie past the FAT, in the second FAT or the data.
        out.refusal = VXLX_fat_refusal::fat_too_small;
    }
    return out;
}

bool VXLX_fat_formatter::format_fat_volume(std::uint64_t size, std::uint64_t first_sector,
                                           VXLX_sector_writer& writer,
                                           const VXLX_fat_geometry& geometry) {
    VXLX_trace_scope scope("VXLX_fat_formatter::format_fat_volume");
    const VXLX_fat_layout volume = layout(size);
    return volume.sound() && write_volume(volume, first_sector, writer, geometry) == 0;
}

void VXLX_fat_formatter::fill_sectors(const VXLX_fat_layout& layout,
                                      const VXLX_fat_geometry& geometry) {
    // Starts from the bare template so that no number of an earlier volume survives in the
    // buffers.
    init_fat32_template();
    boot_[13] = std::uint8_t(layout.sectors_per_cluster);
    put16(boot_, 24, geometry.sectors_per_track);
    put16(boot_, 26, geometry.heads);
    put32(boot_, 28, geometry.hidden_sectors);
    put32(boot_, 32, layout.total_sectors);
    put32(boot_, 36, layout.fat_sectors);
    put32(boot_, 67, fat_volume_id(clock_()));
    // The root directory already occupies one cluster, so one less is free and the search for a
    // free one starts at cluster 3.
    put32(fsinfo_, 488, layout.clusters - 1);
    put32(fsinfo_, 492, 3);
}

DWORD VXLX_fat_formatter::write_volume(const VXLX_fat_layout& layout, std::uint64_t first,
                                       VXLX_sector_writer& writer,
                                       const VXLX_fat_geometry& geometry,
                                       const StageHook& before) {
    if (!layout.sound()) return ERROR_INVALID_PARAMETER;
    fill_sectors(layout, geometry);
    const auto stage = [&](Stage s) {
        if (before) before(s);
    };
    stage(Stage::clear);
    static const std::array<std::uint8_t, kZeroRun * kSectorBytes> zero{};
    const std::uint64_t cleared =
        kReservedSectors + 2ull * layout.fat_sectors + layout.sectors_per_cluster;
    // Goes first because it covers every sector written later. With 67,520 sectors it clears 32 +
    // 1040 + 1 = 1073, in eight runs of 128 and one of 49.
    for (std::uint64_t at = 0; at < cleared; at += kZeroRun) {
        const std::size_t run = std::size_t(std::min<std::uint64_t>(kZeroRun, cleared - at));
        if (const DWORD status =
                writer.write_sectors(first + at, std::span(zero).first(run * kSectorBytes)))
            return status;
    }
    const auto put = [&](std::initializer_list<std::pair<std::uint64_t, const Sector*>> writes) {
        for (const auto& [sector, data] : writes)
            if (const DWORD status = writer.write_sector(first + sector, *data)) return status;
        return DWORD(0);
    };
    stage(Stage::boot_records);
    if (const DWORD status = put({{0, &boot_}, {6, &boot_}, {1, &fsinfo_}, {7, &fsinfo_}}))
        return status;
    stage(Stage::fats);
    // One sector per FAT is enough: the rest stay zero from the clear, and a zero entry means a
    // free cluster.
    return put({{kReservedSectors, &fat_}, {kReservedSectors + layout.fat_sectors, &fat_}});
}
