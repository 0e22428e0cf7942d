// Chained-sector records over an in-memory disk: the trailers a write leaves,
// what a walk and a partial read recover, and how each broken sector is named.

#include "vaultrix/chain_records.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <vector>

namespace {

using Sector = std::array<std::uint8_t, VXLX_CHAIN_SECTOR_SIZE>;

// Unwritten sectors read as zeros; sectors in `bad` fail to read.
class MemoryDisk : public VXLX_chain_device {
public:
    std::uint32_t read_sector(std::uint64_t sector, VXLX_chain_sector data) override {
        // The failure is reported before data is touched, with a status that the chain functions
        // should hand back as it is.
        if (bad.contains(sector)) return 0xE0020007;
        // Uses find rather than operator[], so reading an unwritten sector does not create an
        // entry for it.
        const auto found = sectors.find(sector);
        Sector zero{};
        const Sector& from = found == sectors.end() ? zero : found->second;
        std::copy(from.begin(), from.end(), data.begin());
        return 0;
    }
    std::uint32_t write_sector(std::uint64_t sector, VXLX_const_chain_sector data) override {
        std::copy(data.begin(), data.end(), sectors[sector].begin());
        // Records the order of the writes, repeats included, which the map alone would lose.
        written.push_back(sector);
        return 0;
    }

    std::map<std::uint64_t, Sector> sectors;
    std::set<std::uint64_t> bad;
    std::vector<std::uint64_t> written;
};

class chain_records : public ::testing::Test {
protected:
    // Each call borrows the same disk and scratch sector, so the scratch sector carries leftovers
    // from one chain call into the next, as it does for real callers that reuse one.
    VXLX_chain_access access() { return {disk_, VXLX_chain_sector{scratch_}}; }

    VXLX_chain_trailer trailer(std::uint64_t sector) {
        VXLX_chain_trailer t;
        // at() throws for a sector that was not written, so a missing write fails the test instead
        // of decoding as zeros.
        vxproto::decode(VXLX_const_chain_sector{disk_.sectors.at(sector)}
                            .subspan<VXLX_chain_trailer::offset, VXLX_chain_trailer::size>(),
                        t);
        return t;
    }

    // A sealed type-3 sector with index 0 and some data, in memory only.
    Sector sealed(std::uint8_t type, std::uint32_t index, std::uint16_t length) {
        Sector s{};
        s[0] = 0x5A;
        // Both links are 0, so the sector also stands as a whole chain of one for chain_walk.
        chain_set_trailer(VXLX_chain_sector{s}, type, index, ' ', length, 0, 0);
        return s;
    }

    static std::vector<std::uint8_t> pattern(std::size_t size) {
        std::vector<std::uint8_t> data(size);
        // The bytes repeat after 256, which does not divide 480, so the data of neighbouring
        // sectors differs: byte 0 is 1 and byte 480 is 33. Swapped sectors would show up in a
        // comparison.
        for (std::size_t i = 0; i < size; ++i) data[i] = std::uint8_t(i * 7 + 1);
        return data;
    }

    MemoryDisk disk_;
    Sector scratch_{};
};

TEST_F(chain_records, RecordEndsOnTheSectorWithItsLastByte) {
    const std::vector<std::uint64_t> three = {900, 17, 4000};
    const std::vector<std::uint64_t> five = {900, 17, 4000, 33, 34};
    // The same 1000 bytes go through a list that fits exactly and one with two spare sectors. Both
    // must leave the same three-sector chain.
    for (const auto* list : {&three, &five}) {
        SCOPED_TRACE(list->size());
        // A new disk empties the write log, which the next check compares as a whole.
        disk_ = MemoryDisk{};
        auto data = pattern(1000);
        ASSERT_EQ(chain_transfer(access(), CHAIN_VXFS_MAP, 0, *list, data, nullptr), 0u);

        EXPECT_EQ(disk_.written, three);  // 33 and 34 are never touched
        // 1000 bytes split into 480 + 480 + 40, and the links follow the unsorted order of the
        // list.
        const std::uint16_t lengths[] = {480, 480, 40};
        const std::uint64_t previous[] = {0, 900, 17};
        const std::uint64_t next[] = {17, 4000, 0};
        for (std::uint32_t i = 0; i < 3; ++i) {
            const VXLX_chain_trailer t = trailer(three[i]);
            EXPECT_EQ(t.type, CHAIN_VXFS_MAP);
            EXPECT_EQ(t.index, i);
            EXPECT_EQ(t.display, ' ');
            EXPECT_EQ(t.length, lengths[i]);
            EXPECT_EQ(t.previous, previous[i]);
            EXPECT_EQ(t.next, next[i]);
        }
        // Bytes past the data stay zero.
        EXPECT_EQ(disk_.sectors.at(4000)[40], 0);

        // There is room for 8 sectors, so a count of 3 shows that the 0 link ended the walk and
        // not the end of the buffer.
        std::vector<std::uint64_t> found(8);
        std::uint32_t count = 0, total = 0;
        ASSERT_EQ(chain_walk(access(), 900, CHAIN_VXFS_MAP, found, count, total), 0u);
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(total, 1000u);
        std::vector<std::uint8_t> back(1000);
        // Reads with the full list again: the size of the buffer stops the read after the third
        // sector, so the spare sectors are not needed.
        ASSERT_EQ(chain_transfer(access(), CHAIN_VXFS_MAP, 1, *list, back, nullptr), 0u);
        EXPECT_EQ(back, pattern(1000));
    }
}

TEST_F(chain_records, ListEndWriteLinksEverySectorAndKeepsTheTotal) {
    const std::vector<std::uint64_t> list = {5, 6, 7, 8, 9};
    const auto data = pattern(1000);
    ASSERT_EQ(chain_write(access(), CHAIN_DISK_INFO, list, data, nullptr,
                          VXLX_chain_end::list_end),
              0u);
    EXPECT_EQ(disk_.written, list);
    EXPECT_EQ(trailer(7).length, 40);
    // Sector 7 takes the last 40 bytes. Sectors 8 and 9 are linked with length 0, so an empty
    // sector does not end a chain; only a next link of 0 does.
    EXPECT_EQ(trailer(8).length, 0);
    EXPECT_EQ(trailer(8).next, 9u);
    EXPECT_EQ(trailer(9).next, 0u);

    std::vector<std::uint64_t> found(64);
    std::uint32_t count = 0, total = 0;
    ASSERT_EQ(chain_walk(access(), 5, CHAIN_DISK_INFO, found, count, total), 0u);
    EXPECT_EQ(count, 5u);
    // The two empty sectors raise the count but add nothing to the total.
    EXPECT_EQ(total, 1000u);
}

TEST_F(chain_records, FormatWritesAnEmptyChainThatVerifies) {
    const std::vector<std::uint64_t> list = {40, 41, 50};
    ASSERT_EQ(chain_format(access(), CHAIN_BOOT_IMAGE, list, "Boot"), 0u);
    for (std::uint32_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chain_verify_sector(VXLX_const_chain_sector{disk_.sectors.at(list[i])},
                                      CHAIN_BOOT_IMAGE, i),
                  0u);
        EXPECT_EQ(trailer(list[i]).length, 0);
        // Each sector shows the character at its own index, so three sectors use up "Boo" and the
        // final letter is not reached.
        EXPECT_EQ(trailer(list[i]).display, "Boo"[i]);
    }
    EXPECT_EQ(trailer(50).previous, 41u);
    EXPECT_EQ(trailer(50).next, 0u);
}

// Each case breaks one thing in a sector sealed with index 0 and expects the status of the first
// check that fails, which pins down the order of the checks in chain_verify_sector.
TEST_F(chain_records, VerifyNamesTheFirstBrokenCheck) {
    struct Case {
        const char* name;
        std::uint8_t written_type;
        std::uint16_t length;
        std::size_t flip_offset;  // byte XORed with flip after sealing, 0 = none
        std::uint8_t flip;
        std::uint8_t expected_type;
        std::uint32_t expected_index;
        std::uint32_t status;
    };
    // The broken magic byte also spoils the checksum, yet the magic status is expected because
    // that check comes first. The length of 481 is set before sealing, so its checksum is right
    // and only the length check can refuse it.
    const Case cases[] = {
        {"sound sector", CHAIN_VXFS_MAP, 480, 0, 0, CHAIN_VXFS_MAP, 0, 0},
        {"magic broken", CHAIN_VXFS_MAP, 10, 481, 0x20, CHAIN_VXFS_MAP, 0, 0xE002000E},
        {"type 3 read as type 4", CHAIN_VXFS_MAP, 10, 0, 0, CHAIN_BOOT_IMAGE, 0, 0xE002000F},
        {"index differs", CHAIN_VXFS_MAP, 10, 0, 0, CHAIN_VXFS_MAP, 1, 0xE0020010},
        {"checksum off by one", CHAIN_VXFS_MAP, 10, 508, 0x01, CHAIN_VXFS_MAP, 0, 0xE0020011},
        {"data byte changed", CHAIN_VXFS_MAP, 10, 3, 0x80, CHAIN_VXFS_MAP, 0, 0xE0020011},
        {"sealed length 481", CHAIN_VXFS_MAP, 481, 0, 0, CHAIN_VXFS_MAP, 0, 0xE002000E},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sector s = sealed(c.written_type, 0, c.length);
        // The byte changes after sealing and the checksum is not renewed. Offset 0 means no
        // change, so a case cannot flip byte 0.
        if (c.flip_offset != 0) s[c.flip_offset] ^= c.flip;
        EXPECT_EQ(chain_verify_sector(VXLX_const_chain_sector{s}, c.expected_type,
                                      c.expected_index),
                  c.status);
    }
}

TEST_F(chain_records, ChecksumRotatesRightThenAdds) {
    Sector s{};
    // 127 is 3 * 32 + 31, and 31 steps right equal one step left, so 1 becomes 2.
    s[0] = 1;  // word 0 is 1; 127 more rotations right by one leave bit 1
    EXPECT_EQ(chain_checksum(VXLX_const_chain_sector{s}), 2u);
    // Offset 508 is the last word. It is added after the final rotation, so 5 goes in unshifted: 2
    // + 5 = 7.
    s[508] = 5;
    EXPECT_EQ(chain_checksum(VXLX_const_chain_sector{s}), 7u);
}

TEST_F(chain_records, WalkRefusesAnOverlongSectorLength) {
    // A sealed sector claiming 481 bytes would push the total past its data.
    disk_.sectors[10] = sealed(CHAIN_VXFS_MAP, 0, 481);
    std::vector<std::uint64_t> found(4);
    std::uint32_t count = 0, total = 0;
    EXPECT_EQ(chain_walk(access(), 10, CHAIN_VXFS_MAP, found, count, total), 0xE002000Eu);
    // The sector is checked before it is listed, so a refused first sector leaves both results at
    // 0.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(total, 0u);
}

TEST_F(chain_records, DisplayCharactersRunTheTextThenTheSpinner) {
    // The two text characters come first, then the eight spinner characters. Index 10 is the first
    // one after a full turn, (10 - 2) % 8 = 0, and shows the dash again.
    const std::string expected = "AB-\b\\\b|\b/\b-";
    for (std::uint32_t n = 0; n <= 10; ++n) {
        EXPECT_EQ(chain_display_char("AB", n), std::uint8_t(expected[n])) << n;
    }
    EXPECT_EQ(chain_display_char(nullptr, 0), ' ');
    EXPECT_EQ(chain_display_char(nullptr, 9), ' ');
    EXPECT_EQ(chain_display_char("", 1), '\b');
}

TEST_F(chain_records, WalkStopsAtTheRoom) {
    std::vector<std::uint64_t> list(129);
    // The numbers are 3 apart, so a walk that merely counted upwards would not find the chain.
    for (std::size_t i = 0; i < list.size(); ++i) list[i] = 1000 + 3 * i;
    ASSERT_EQ(chain_format(access(), CHAIN_POWER_FAIL, list, nullptr), 0u);

    std::vector<std::uint64_t> found(128, 0);
    std::uint32_t count = 0, total = 0;
    EXPECT_EQ(chain_walk(access(), 1000, CHAIN_POWER_FAIL, found, count, total), 0xE002000Eu);
    // The room is one sector short. The 128 sectors that fit are still listed, and the refusal
    // comes when the walk needs a slot for the next one.
    EXPECT_EQ(count, 128u);
    EXPECT_EQ(found, std::vector<std::uint64_t>(list.begin(), list.begin() + 128));
}

TEST_F(chain_records, WalkPassesOnTheDeviceStatusAndTheFirstBadSector) {
    const std::vector<std::uint64_t> list = {2, 3, 4};
    ASSERT_EQ(chain_format(access(), CHAIN_DISK_INFO, list, nullptr), 0u);
    std::vector<std::uint64_t> found(8);
    std::uint32_t count = 0, total = 0;

    disk_.bad.insert(4);
    EXPECT_EQ(chain_walk(access(), 2, CHAIN_DISK_INFO, found, count, total), 0xE0020007u);
    // Sectors 2 and 3 were accepted before the read of sector 4 failed.
    EXPECT_EQ(count, 2u);

    disk_.bad.clear();
    // Changes a data byte without sealing again, so the walk now stops one sector earlier, with
    // the checksum status.
    disk_.sectors[3][100] ^= 1;
    EXPECT_EQ(chain_walk(access(), 2, CHAIN_DISK_INFO, found, count, total), 0xE0020011u);
    EXPECT_EQ(count, 1u);
}

TEST_F(chain_records, ReadPartCrossesIntoTheNextSector) {
    const std::vector<std::uint64_t> list = {70, 71, 72};
    auto data = pattern(1000);
    ASSERT_EQ(chain_transfer(access(), CHAIN_BOOT_IMAGE, 0, list, data, nullptr), 0u);

    std::vector<std::uint8_t> part(10);
    ASSERT_EQ(chain_read_part(access(), CHAIN_BOOT_IMAGE, list, part, 475), 0u);
    // Bytes 475 to 479 come from sector 70 and 480 to 484 from sector 71.
    EXPECT_EQ(part, std::vector<std::uint8_t>(data.begin() + 475, data.begin() + 485));

    disk_.bad.insert(72);  // never read: the part ends in sector 71
    ASSERT_EQ(chain_read_part(access(), CHAIN_BOOT_IMAGE, list, part, 950), 0u);
    // 950 + 10 ends exactly at 960, the end of the second sector. One byte further needs sector
    // 72, and its device status comes back.
    EXPECT_EQ(chain_read_part(access(), CHAIN_BOOT_IMAGE, list, part, 951), 0xE0020007u);
}

TEST_F(chain_records, DataBeyondTheListFailsBeforeAnyWrite) {
    const std::vector<std::uint64_t> list = {8, 9};
    // Two sectors hold 960 bytes, so 961 is the smallest size that must be refused.
    auto data = pattern(961);
    EXPECT_EQ(chain_transfer(access(), CHAIN_VXFS_MAP, 0, list, data, nullptr), 0xE002000Bu);
    EXPECT_TRUE(disk_.written.empty());

    std::vector<std::uint8_t> part(2);
    EXPECT_EQ(chain_read_part(access(), CHAIN_VXFS_MAP, list, part, 959), 0xE002000Bu);
    // Offset plus size would wrap round to 1 here and look small, so this checks that the bounds
    // test does not add them.
    EXPECT_EQ(chain_read_part(access(), CHAIN_VXFS_MAP, list, part, ~std::uint64_t{0}),
              0xE002000Bu);

    std::vector<std::uint8_t> none;
    // Zero bytes need zero sectors, so the write succeeds without touching the disk.
    EXPECT_EQ(chain_transfer(access(), CHAIN_VXFS_MAP, 0, list, none, nullptr), 0u);
    EXPECT_TRUE(disk_.written.empty());
}

}  // namespace
