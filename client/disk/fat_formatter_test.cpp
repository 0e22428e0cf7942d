// The FAT32 formatter over an in-memory writer: which volumes it refuses,
// the layout it chooses, where its sectors land, and a check of whole
// volumes by the system's own FAT checker.

#include "disk/fat_formatter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

// Runs the formatter against a map of sectors keyed by absolute number, so a test can ask both
// what was written and what was left alone. A fixed clock makes the volume id repeatable. The
// layout tests call the static arithmetic directly, while the others format a volume and read
// fields back from the map. The last test copies such a map into an image file and hands it to an
// external checker.
constexpr std::uint64_t MB = 1048576;

// Sectors are stored in write_sector alone; the bulk call goes through the base class and then
// notes its size, even after a failure. That size is how a test sees the length of the longest
// run.
struct MemoryWriter : VXLX_sector_writer {
    std::map<std::uint64_t, VXLX_fat_formatter::Sector> sectors;
    // The default is a sector number no test writes to, so nothing fails unless a test sets it.
    std::uint64_t fail_at = ~0ull;
    std::size_t largest_write = 0;  // in sectors
    DWORD write_sector(std::uint64_t sector, std::span<const std::uint8_t, 512> data) override {
        if (sector == fail_at) return 0xC0000185;
        std::copy(data.begin(), data.end(), sectors[sector].begin());
        largest_write = std::max<std::size_t>(largest_write, 1);
        return 0;
    }
    DWORD write_sectors(std::uint64_t first, std::span<const std::uint8_t> data) override {
        const DWORD status = VXLX_sector_writer::write_sectors(first, data);
        largest_write = std::max(largest_write, data.size() / 512);
        return status;
    }
};

// The milliseconds are not a multiple of ten, so the division in the volume id shows: 678 counts
// as 67.
SYSTEMTIME fixed_time() {
    SYSTEMTIME t{};
    t.wYear = 2026;
    t.wMonth = 12;
    t.wDay = 14;
    t.wHour = 10;
    t.wMinute = 30;
    t.wSecond = 45;
    t.wMilliseconds = 678;
    return t;
}

std::uint32_t u32_at(const VXLX_fat_formatter::Sector& s, std::size_t at) {
    // The top byte is widened to unsigned before the shift, since a value of 0x80 or more moved 24
    // places would not fit a signed int.
    return s[at] | s[at + 1] << 8 | s[at + 2] << 16 | std::uint32_t(s[at + 3]) << 24;
}

// Covers each refusal through the public entry point. The empty map matters as much as the false
// result: a refused size must leave the target untouched, even its first sector.
TEST(FatFormatter, RefusesVolumesThatAreNotSoundFat32AndWritesNothing) {
    struct Case { const char* name; std::uint64_t sectors; };
    const Case cases[] = {
        {"below 65,536 sectors", 65535},
        {"65,536 sectors hold fewer than 65,525 clusters", 65536},
        {"67,631 sectors: the last cluster has no FAT entry", 67631},
        {"4 GiB of sectors", 0xFFFFFFFFull},
        {"empty", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryWriter writer;
        VXLX_fat_formatter formatter(fixed_time);
        EXPECT_FALSE(formatter.format_fat_volume(c.sectors * 512, 64, writer));
        EXPECT_TRUE(writer.sectors.empty());
    }
}

// Takes both sides of each threshold. The comparisons are strict, so exactly 8192 MB stays with 8
// sectors and 8193 MB moves to 16.
TEST(FatFormatter, ChoosesClusterSizeBySize) {
    struct Case { std::uint64_t mb; DWORD sectors; };
    const Case cases[] = {{33, 1},     {512, 1},      {513, 8},      {1024, 8},
                          {8192, 8},   {8193, 16},    {16384, 16},   {16385, 32},
                          {32768, 32}, {32769, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mb);
        EXPECT_EQ(VXLX_fat_formatter::choose_sectors_per_cluster(c.mb * MB, 512), c.sectors);
    }
}

// The arithmetic of the layout: where FAT32 stops being sound at the small
// end (too few clusters, then a FAT one entry short) and the large end.
TEST(FatFormatter, LayoutAcceptsOnlySoundFat32Volumes) {
    using R = VXLX_fat_refusal;
    // A zero in the fat column means that only the refusal is compared, as for the sizes turned
    // away before any arithmetic.
    struct Case { std::uint64_t sectors; R refusal; DWORD fat, clusters; };
    const Case cases[] = {
        {65535, R::too_few_sectors, 0, 0},
        {65536, R::too_few_clusters, 504, 64496},
        {66580, R::too_few_clusters, 512, 65524},
        {66581, R::none, 512, 65525},
        {67631, R::fat_too_small, 520, 66559},
        {67632, R::none, 521, 66558},
        {0xFFFFFFFEull, R::none, 0, 0},
        {0xFFFFFFFFull, R::too_many_sectors, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        // A partial sector at the end is dropped.
        const VXLX_fat_layout layout = VXLX_fat_formatter::layout(c.sectors * 512 + 511);
        EXPECT_EQ(layout.refusal, c.refusal);
        if (c.fat == 0) continue;
        EXPECT_EQ(layout.total_sectors, c.sectors);
        EXPECT_EQ(layout.fat_sectors, c.fat);
        EXPECT_EQ(layout.clusters, c.clusters);
    }
    const VXLX_fat_layout largest = VXLX_fat_formatter::layout(0xFFFFFFFEull * 512);
    EXPECT_EQ(largest.sectors_per_cluster, 64u);
    // Checks the capacity rule itself instead of exact numbers: the FAT must hold four bytes for
    // each cluster and for the two reserved entries.
    EXPECT_GE(std::uint64_t(largest.fat_sectors) * 512, 4 * (std::uint64_t(largest.clusters) + 2));
}

TEST(FatFormatter, LaysTheVolumeAtItsFirstSector) {
    MemoryWriter writer;
    VXLX_fat_formatter formatter(fixed_time);
    // A start other than zero shows up any write that forgets to add the first sector.
    const std::uint64_t S = 64;
    // 67,520 sectors give a FAT of 4 * 67488 / 520 + 1 = 520 sectors and 67520 - 32 - 1040 =
    // 66,448 clusters. One holds the root directory, which leaves the 66,447 free ones expected
    // below.
    ASSERT_TRUE(formatter.format_fat_volume(67520ull * 512, S, writer));

    const auto& boot = writer.sectors.at(S);
    EXPECT_EQ(boot[13], 1);
    EXPECT_EQ(u32_at(boot, 32), 67520u);
    EXPECT_EQ(u32_at(boot, 36), 520u);
    EXPECT_EQ(boot[50] | boot[51] << 8, 6);
    EXPECT_EQ(u32_at(boot, 67), fat_volume_id(fixed_time()));
    EXPECT_EQ(boot[510], 0x55);
    EXPECT_EQ(boot[511], 0xAA);
    const auto& fsinfo = writer.sectors.at(S + 1);
    EXPECT_EQ(u32_at(fsinfo, 488), 66447u);
    EXPECT_EQ(u32_at(fsinfo, 492), 3u);
    EXPECT_EQ(writer.sectors.at(S + 6), boot);
    EXPECT_EQ(writer.sectors.at(S + 7), fsinfo);
    for (std::uint64_t fat : {S + 32, S + 32 + 520}) {
        EXPECT_EQ(u32_at(writer.sectors.at(fat), 0), 0x0FFFFFF8u);
        EXPECT_EQ(u32_at(writer.sectors.at(fat), 8), 0x0FFFFFFFu);
    }
    // Reserved area, both FATs and the root cluster, nothing before or after.
    EXPECT_EQ(writer.sectors.begin()->first, S);
    // The root cluster is one sector long here and directly follows the second FAT, so it is the
    // last sector written.
    EXPECT_EQ(writer.sectors.rbegin()->first, S + 32 + 2 * 520 + 1 - 1);
    EXPECT_EQ(writer.sectors.size(), 32u + 2 * 520 + 1);
    EXPECT_EQ(writer.largest_write, 128u);
    // Without a geometry the drive fields keep the template's zeros.
    for (std::size_t at = 24; at < 32; ++at) EXPECT_EQ(boot[at], 0) << at;
}

TEST(FatFormatter, WritesTheDriveGeometryGiven) {
    MemoryWriter writer;
    VXLX_fat_formatter formatter(fixed_time);
    // The hidden sector count has four different bytes, so a wrong byte order or width would show.
    ASSERT_TRUE(formatter.format_fat_volume(67520ull * 512, 0, writer, {63, 255, 0x12345678}));
    const auto& boot = writer.sectors.at(0);
    EXPECT_EQ(boot[24] | boot[25] << 8, 63);
    EXPECT_EQ(boot[26] | boot[27] << 8, 255);
    EXPECT_EQ(u32_at(boot, 28), 0x12345678u);
    EXPECT_EQ(writer.sectors.at(6), boot);
}

TEST(FatFormatter, VolumeIdFollowsTheLocalTime) {
    // low: 14 + (12 << 8) + 67 + (45 << 8); high: 30 + (10 << 8) + 2026
    EXPECT_EQ(fat_volume_id(fixed_time()), (30u + 2560 + 2026) << 16 | (14u + 3072 + 67 + 11520));
    SYSTEMTIME late{};
    late.wYear = 65535;
    late.wHour = 23;
    late.wMinute = 59;
    // The sum is 59 + 5888 + 65535 = 71,482, too large for 16 bits; the half keeps 5,946.
    EXPECT_EQ(fat_volume_id(late) >> 16, (59u + (23u << 8) + 65535) & 0xFFFF);
}

TEST(FatFormatter, FailedWriteIsReported) {
    // These sectors lie in the range that is zeroed first: 6 and 32 in its opening run of 128
    // sectors, 200 in the second.
    for (std::uint64_t failing : {64 + 6, 64 + 200, 64 + 32}) {
        SCOPED_TRACE(failing);
        MemoryWriter writer;
        writer.fail_at = failing;
        VXLX_fat_formatter formatter(fixed_time);
        EXPECT_FALSE(formatter.format_fat_volume(600 * MB, 64, writer));
        const VXLX_fat_layout layout = VXLX_fat_formatter::layout(600 * MB);
        // format_fat_volume reduces a failure to false, so the status is checked through
        // write_volume. Using the same formatter again also shows that a failed attempt does not
        // block the next.
        EXPECT_EQ(formatter.write_volume(layout, 64, writer), 0xC0000185u);
    }
}

// The checker reads a whole volume from sector 0 of a sparse file.
int fsck_volume(const MemoryWriter& writer, std::uint64_t size) {
    // The process id keeps test processes that run at the same time from sharing an image.
    const auto path = std::filesystem::temp_directory_path() /
                      ("vx_fat_formatter_" + std::to_string(::getpid()) + ".img");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const auto& [sector, data] : writer.sectors) {
            // Seeking over the sectors that were not written leaves gaps that read as zeros.
            out.seekp(std::streamoff(sector * 512));
            out.write(reinterpret_cast<const char*>(data.data()), 512);
        }
    }
    // The stream is closed by now, so its data is in the file. Growing it to the full size gives
    // the checker as many sectors as the boot sector declares.
    std::filesystem::resize_file(path, size);
    // The checker often sits in a directory outside an ordinary user's PATH, and -n keeps it from
    // changing the image.
    const std::string command = "PATH=\"$PATH:/usr/sbin:/sbin\" fsck.fat -n '" + path.string() + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    std::filesystem::remove(path);
    return status;
}

TEST(FatFormatter, SystemCheckerFindsVolumesClean) {
    if (std::system("PATH=\"$PATH:/usr/sbin:/sbin\" command -v fsck.fat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "fsck.fat is not installed (scripts/setup-deps)";
    // One size for each of two cluster sizes: 33 MB uses one sector per cluster, 600 MB uses
    // eight.
    for (std::uint64_t size : {33 * MB, 600 * MB}) {
        SCOPED_TRACE(size / MB);
        MemoryWriter writer;
        VXLX_fat_formatter formatter(fixed_time);
        ASSERT_TRUE(formatter.format_fat_volume(size, 0, writer));
        EXPECT_EQ(fsck_volume(writer, size), 0);
    }
}

}  // namespace
