// The VXFS volume's pure rules: the FAT16 size, runs from located sectors
// and sorted lists, joining, the room of the map, image sector numbers, the
// two fixed sectors of the image, size clamps and the mapping method.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "disk/host_file_placement.h"
#include "disk/vxfs.h"
#include "disk/vxfs_map.h"
#include "support/call_outcome.h"

namespace {

// Checks the layout calculations with plain arrays in place of a disk and driver. Sectors first
// become runs, runs are then sorted and joined, and image sectors are numbered last, because the
// numbers are running sums over the final order. The image tests read fields back at fixed byte
// offsets through the two readers here; le32 copies bytes in host order, so its expected values
// hold on a little-endian machine.
std::uint32_t le32(const std::uint8_t* at) {
    std::uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}
std::uint16_t le16(const std::uint8_t* at) { return std::uint16_t(at[0] | at[1] << 8); }

TEST(VxfsMap, Fat16SectorsPerFat) {
    struct Case { const char* name; DWORD sectors, spc, bps, expected; };
    // The search has to compare signed numbers. For 100 sectors it starts at 52 / 512 + 2 = 2,
    // where 24 clusters are fewer than 254; at 1 the limit is 256 * 0 - 2 = -2, so 1 passes.
    const Case cases[] = {
        // s = 41 leaves 10,203 clusters, fewer than 256 * 40 - 2; s = 40 passes.
        {"20 MB image", 40896, 4, 512, 40},
        {"9 MB image", 18368, 4, 512, 18},
        {"largest FAT16 image", 65472, 4, 512, 64},
        {"tiny volume", 100, 4, 512, 1},
        {"no clusters", 0, 4, 512, 0},
        {"zero sectors per cluster", 40896, 0, 512, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fat16_fat_sectors(c.sectors, c.spc, c.bps), c.expected);
    }
    // Every cluster of the image, and the two reserved entries, fit the FAT.
    for (DWORD mb = 9; mb <= 32; ++mb) {
        SCOPED_TRACE(mb);
        // 2048 sectors of 512 bytes make a megabyte, less the 64 sectors ahead of the FAT volume:
        // 9 MB gives 18,432 - 64 = 18,368.
        const DWORD volume = mb * 2048 - 64;
        const DWORD fat = fat16_fat_sectors(volume, 4, 512);
        // The boot sector, two FATs and 32 root directory sectors (512 entries of 32 bytes)
        // precede the clusters. At 9 MB that leaves (18,368 - 1 - 36 - 32) / 4 = 4,574; below
        // 4,085 a volume counts as FAT12.
        const DWORD clusters = (volume - 1 - 2 * fat - 32) / 4;
        EXPECT_GE(fat * 256, clusters + 2);
        EXPECT_GE(clusters, 4085u) << "read as FAT16";
    }
}

TEST(VxfsMap, RunsFromLocatedSectorsAndSortedLists) {
    std::array<VXDRV_located_sector, 7> located{{
        {1, 104}, {1, 100}, {1, 101}, {1, 900}, {1, 102}, {1, 105}, {1, 103}}};
    std::vector<VXDRV_vxfs_map_entry> map(4);
    map[0] = {0, 50, 3};
    // New runs go after the one entry already present. Sorted, 100 to 105 form one run and 900
    // another, so the count rises from 1 to 3.
    const DWORD count = append_located_runs(located, map, 1);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(map[1].disk_sector, 100u);
    EXPECT_EQ(map[1].count, 6u);
    EXPECT_EQ(map[2].disk_sector, 900u);
    EXPECT_EQ(map[2].count, 1u);

    const std::uint64_t list[] = {7, 8, 9, 20, 22, 23};
    std::vector<VXDRV_vxfs_map_entry> runs(3);
    ASSERT_EQ(append_sector_runs(list, runs, 0), 3u);
    EXPECT_EQ(runs[0].count, 3u);
    EXPECT_EQ(runs[1].disk_sector, 20u);
    EXPECT_EQ(runs[2].disk_sector, 22u);
    EXPECT_EQ(runs[2].count, 2u);
}

TEST(VxfsMap, AnEntryBeyondTheRoomIsRefused) {
    std::vector<std::uint64_t> alternate;
    // The even sectors 0 to 2000 are 1,001 values with no two adjacent, one run more than the
    // room.
    for (std::uint64_t s = 0; s < 2 * (VXLX_VXFS_MAP_ROOM + 1); s += 2) alternate.push_back(s);
    std::vector<VXDRV_vxfs_map_entry> map(VXLX_VXFS_MAP_ROOM);
    EXPECT_EQ(thrown([&] { append_sector_runs(alternate, map, 0); }), 0xE0030007u);
    alternate.pop_back();
    EXPECT_EQ(thrown([&] { append_sector_runs(alternate, map, 0); }), 0u)
        << "1000 runs fit";
}

TEST(VxfsMap, CoalescingSortsJoinsAndNumbersTheImage) {
    std::vector<VXDRV_vxfs_map_entry> map{
        {0, 300, 10}, {0, 100, 128}, {0, 228, 72}, {0, 310, 5}, {0, 500, 1}};
    const DWORD count = coalesce_map(map);
    ASSERT_EQ(count, 2u);
    // Entries past the new count are no longer part of the map and must not enter the sum below.
    map.resize(count);
    EXPECT_EQ(map[0].disk_sector, 100u);
    EXPECT_EQ(map[0].count, 215u) << "100+128 = 228, +72 = 300, +10 = 310, +5";
    EXPECT_EQ(map[1].disk_sector, 500u);
    EXPECT_EQ(assign_image_sectors(map), 216u);
    EXPECT_EQ(map[0].image_sector, 0u);
    EXPECT_EQ(map[1].image_sector, 215u);

    std::vector<VXDRV_vxfs_map_entry> one{{9, 40, 2}};
    EXPECT_EQ(coalesce_map(one), 1u);
}

TEST(VxfsImage, PartitionSectorAndFat16BootSector) {
    const auto part = vxfs_partition_sector(40960, 4);
    EXPECT_EQ(part[0], 0x33);
    EXPECT_EQ(part[1], 0x8E);
    const std::uint8_t* e = part.data() + 446;
    const std::uint8_t head[] = {0, 1, 0, 0, 4, 1};
    EXPECT_EQ(std::memcmp(e, head, sizeof head), 0);
    EXPECT_EQ(le16(e + 6), 640u) << "(40960 mod 65536) / 64";
    EXPECT_EQ(le32(e + 8), 64u);
    EXPECT_EQ(le32(e + 12), 40896u);
    EXPECT_EQ(part[510], 0x55);
    EXPECT_EQ(part[511], 0xAA);
    EXPECT_EQ(le16(vxfs_partition_sector(67584, 6).data() + 446 + 6), 32u);

    const auto boot = vxfs_fat16_boot_sector(40896, 40, 0xA1B2C3D4);
    EXPECT_EQ(std::memcmp(boot.data(), "\xEB\x3C\x90VXFS\0\0\0\0\0\0", 11), 0);
    EXPECT_EQ(le16(&boot[11]), 512u);
    EXPECT_EQ(boot[13], 4);
    // 40,896 fits the 16-bit sector count, so the 32-bit count at byte 32 stays 0.
    EXPECT_EQ(le16(&boot[19]), 40896u);
    EXPECT_EQ(le32(&boot[32]), 0u);
    EXPECT_EQ(le16(&boot[22]), 40u);
    EXPECT_EQ(le32(&boot[39]), 0xA1B2C3D4u);
    EXPECT_EQ(std::memcmp(&boot[43], "VXFS DISK  FAT16   ", 19), 0);
}

TEST(VxfsSize, SettingsAreClampedToSizesCreateAccepts) {
    struct Case { INT megabytes; DWORD bytes; };
    // Values on both sides of each limit are tried: 8 and 9, 511 and 512. The -5 must give the
    // minimum; compared as unsigned it would give the maximum.
    const Case cases[] = {{0, 9 << 20},   {7, 9 << 20},     {8, 9 << 20},   {9, 9 << 20},
                          {20, 20 << 20}, {511, 511u << 20}, {512, 511u << 20},
                          {600, 511u << 20}, {-5, 9 << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.megabytes);
        const DWORD bytes = vxfs_clamped_size_bytes(c.megabytes);
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_GE(bytes, VXLX_VXFS_MIN_SIZE);
        EXPECT_LE(bytes, VXLX_VXFS_MAX_SIZE);
    }
}

TEST(VxfsPlacement, MappingMethodFollowsModeAndWindowsVersion) {
    using M = VXLX_mapping_method;
    struct Case { DWORD mode, major; M method; };
    // Mode 1 gives the locator on both versions, mode 2 follows the version, and the other modes
    // tried give the defrag API.
    const Case cases[] = {{1, 6, M::locator},    {1, 5, M::locator},    {2, 5, M::locator},
                          {2, 6, M::defrag_api}, {0, 5, M::defrag_api}, {3, 5, M::defrag_api},
                          {0xFFFFFFFF, 6, M::defrag_api}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " on " << c.major);
        EXPECT_EQ(mapping_method_for(c.mode, c.major), c.method);
    }
}

}  // namespace
