// Damaged partition tables read as far as they are sound.

#include "machine/partition_table.h"

#include <gtest/gtest.h>

#include "support/disk_image_builder.h"

namespace {

using test_support::DiskImageBuilder;
using test_support::DiskSector;

// Builds partition tables in memory stores and checks how many entries read_layout lists and which
// partitions get numbers. three_logicals gives a sound image, and the damage cases overwrite one
// link in a fresh copy of it. Sectors not given to the store read as zeros and so carry no table
// signature.
std::unique_ptr<machine::SectorStore> store_of(std::map<std::uint64_t, DiskSector> sectors,
                                               std::uint64_t count) {
    auto store = machine::make_memory_store(count);
    for (const auto& [lba, sector] : sectors) store->write(lba, sector);
    return store;
}

std::vector<std::uint32_t> numbers(const machine::DiskLayout& layout) {
    std::vector<std::uint32_t> out;
    for (const auto& e : layout.entries)
        if (e.number) out.push_back(e.number);
    return out;
}

// Three logicals at 1001, 2001, 3001 (EBRs one sector before each) inside an
// extended partition at 1000.
std::map<std::uint64_t, DiskSector> three_logicals() {
    DiskImageBuilder builder(10000);
    // The primary covers 10 to 909 and the extended partition 1000 to 8999, with EBRs at 1000,
    // 2000 and 3000.
    builder.primary(0x06, 10, 900).extended(1000, 8000);
    for (std::uint64_t i = 0; i < 3; ++i) builder.logical(0x07, 1001 + 1000 * i, 500);
    return builder.sectors();
}

TEST(PartitionTable, DamagedEbrLinksStopTheChainAtTheBadLink) {
    struct Case {
        const char* what;
        // 0 leaves the image sound.
        std::uint64_t ebr;        // whose link is damaged
        std::uint32_t relative;   // new link, relative to the extended partition
        // Four for the MBR and four for each EBR reached: the sound image gives 4 + 3 * 4 = 16,
        // and a bad link in the EBR at 1000 gives 8.
        std::size_t entries;
        std::vector<std::uint32_t> numbers;
    };
    for (const Case& c : {Case{"sound", 0, 0, 16, {1, 2, 3, 4}},
                          Case{"loops back to the first EBR", 2000, 0, 12, {1, 2, 3}},
                          Case{"links to itself", 1000, 0, 8, {1, 2}},
                          Case{"leaves the disk", 1000, 0xFFFFFF00, 8, {1, 2}},
                          Case{"leaves the extended partition", 2000, 8500, 12, {1, 2, 3}}}) {
        auto sectors = three_logicals();
        // Only slot 1, the link, is replaced. The logical partition in slot 0 of the same EBR
        // stays, so it still gets its number.
        if (c.ebr) DiskImageBuilder::set_entry(sectors.at(c.ebr), 1, 0x05, c.relative, 10);
        auto store = store_of(sectors, 10000);
        machine::DiskLayout layout;
        ASSERT_EQ(machine::read_layout(*store, layout), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(layout.entries.size(), c.entries) << c.what;
        EXPECT_EQ(numbers(layout), c.numbers) << c.what;
    }
}

TEST(PartitionTable, OverlappingOrOutsidePartitionsGetNoNumber) {
    DiskImageBuilder builder(5000);
    // The second overlaps the first (500 is below 1100) and the third would end at 6000 on a disk
    // of 5000 sectors.
    builder.primary(0x07, 100, 1000).primary(0x07, 500, 1000).primary(0x07, 4000, 2000).primary(0x0B, 2000, 100);
    auto store = store_of(builder.sectors(), 5000);
    machine::DiskLayout layout;
    ASSERT_EQ(machine::read_layout(*store, layout), STATUS_SUCCESS);
    ASSERT_EQ(layout.entries.size(), 4u);
    EXPECT_EQ(numbers(layout), (std::vector<std::uint32_t>{1, 2}));
    // Rejected partitions use up no number, so the fourth slot gets 2.
    EXPECT_EQ(layout.entries[3].number, 2u);
    EXPECT_EQ(layout.entries[1].type, 0x07) << "still listed";
    EXPECT_FALSE(layout.entries[1].recognized);
}

TEST(PartitionTable, LongChainsEndAt128Entries) {
    DiskImageBuilder builder(200000);
    builder.extended(100, 190000);
    // All 60 EBRs would make 244 entries; the walk stops after the MBR and 31 EBRs, 4 + 31 * 4 =
    // 128.
    for (std::uint64_t i = 0; i < 60; ++i) builder.logical(0x07, 101 + 100 * i, 50);
    auto store = store_of(builder.sectors(), 200000);
    machine::DiskLayout layout;
    ASSERT_EQ(machine::read_layout(*store, layout), STATUS_SUCCESS);
    EXPECT_EQ(layout.entries.size(), 128u);
}

TEST(PartitionTable, NoSignatureNoEntries) {
    // A store never written reads as zeros, so the two signature bytes do not match and no slot is
    // looked at.
    auto store = machine::make_memory_store(100);
    machine::DiskLayout layout;
    ASSERT_EQ(machine::read_layout(*store, layout), STATUS_SUCCESS);
    EXPECT_TRUE(layout.entries.empty());
}

}  // namespace
