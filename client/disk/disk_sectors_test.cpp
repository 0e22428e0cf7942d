// The disk object's pure decisions: which sectors may take the disk
// information, sector lists joined into runs, and conversion chunk sizes.

#include "disk/disk_sectors.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "vaultrix/chain_records.h"

namespace {

using Sector = std::array<std::uint8_t, 512>;

TEST(DiskSectors, OnlyZeroOrSealedChainSectorsAreFree) {
    Sector sealed{};
    sealed[7] = 0x55;
    // Sealing comes after the payload byte is set, because the checksum covers the whole sector.
    // Changing a byte later breaks it, which is how bad_checksum is made on the next lines.
    chain_set_trailer(sealed, CHAIN_POWER_FAIL, 3, ' ', 10, 0, 0);
    Sector bad_checksum = sealed;
    bad_checksum[100] ^= 1;
    // Everything but the magic is zero, so the first test fails on the magic and the second on the
    // checksum.
    Sector magic_only{};
    std::copy_n("VXfs", 4, magic_only.begin() + 480);
    Sector counter{};
    counter[3] = 1;
    Sector byte_100{};
    byte_100[100] = 0xAB;
    struct Case { const char* name; Sector sector; bool free; };
    const Case cases[] = {
        {"all zero", Sector{}, true},
        {"sealed chain sector", sealed, true},
        {"00 00 00 01", counter, false},
        {"zeros but byte 100", byte_100, false},
        {"chain sector with a bad checksum", bad_checksum, false},
        {"magic alone", magic_only, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_sector_free(c.sector), c.free);
    }
}

TEST(DiskSectors, CoalescesSortedRunsWithinTheRoom) {
    std::vector<std::uint64_t> list{5, 3, 4, 9};
    std::array<VXDRV_sector_run, 4> runs{};
    // Sorted, the list is 3, 4, 5, 9: one run of three sectors from 3 and one single sector at 9.
    ASSERT_EQ(coalesce_sector_list(list, runs), 2u);
    EXPECT_EQ(runs[0].first, 3u);
    EXPECT_EQ(runs[0].count, 3u);
    EXPECT_EQ(runs[1].first, 9u);
    EXPECT_EQ(runs[1].count, 1u);

    // No two values are neighbours, so each sector is a run of its own.
    std::vector<std::uint64_t> many{1, 3, 5, 7};
    EXPECT_EQ(coalesce_sector_list(many), 4u) << "no output: only the count";
    EXPECT_EQ(coalesce_sector_list(many, std::span(runs).first(2)), 2u) << "stops when full";
    // The entry held 9 from the first call, so a 3 shows that the limited call stored its second
    // run.
    EXPECT_EQ(runs[1].first, 3u);
    EXPECT_EQ(coalesce_sector_list({}), 0u);
}

TEST(DiskSectors, ChunkIsATenthUpToTheLimit) {
    struct Case { DWORD limit; std::uint64_t count; DWORD chunk; };
    // 9599 and 9600 sit on either side of the limit: a tenth of 9599 is 959 and still below it,
    // while 960 is not below 960, so the limit itself is returned. A count of 1 has a tenth of 0
    // and is raised to 1.
    const Case cases[] = {{960, 15, 1}, {960, 5000, 500}, {960, 100000, 960},
                          {960, 9600, 960}, {960, 9599, 959}, {960, 1, 1}, {0, 5000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(crypt_chunk_size(c.limit, c.count), c.chunk);
    }
}

}  // namespace
