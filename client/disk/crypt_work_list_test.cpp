// The crypt work list and the drive states over scripted partitions and
// recorded runs: what the table wants against what is encrypted, the order
// of items, the room of 500, and the per-letter state bytes.

#include "disk/crypt_work_list.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "support/call_outcome.h"

namespace {

// Tests the work list and drive state functions against small hand-made disks held in memory.
// Partitions from part and runs go into a Disk, layouts turns the disks into borrowed views, and
// build or states passes those to the code under test and reduces the output to values that gtest
// can compare and print. Table-driven tests name each case with SCOPED_TRACE, so a failure shows
// which row broke. Sizes are chosen so that a tenth, a gap or an overlap can be checked by hand.
VXDRV_partition_entry part(char letter, std::uint64_t first, std::uint64_t count,
                           std::uint32_t type = 7) {
    VXDRV_partition_entry p;
    p.drive_letter = static_cast<std::uint8_t>(letter);
    p.first = first;
    p.count = count;
    p.type = type;
    return p;
}

// Letter ('-' for 0), disk, encrypt, first, count.
using Item = std::tuple<char, DWORD, DWORD, std::uint64_t, DWORD>;

// Flattens the packed items into tuples, which have the equality and ordering that EXPECT_EQ
// needs; letter 0 becomes '-' so an item outside every partition is readable in a failure.
std::vector<Item> items(std::span<const VXLX_crypt_work_item> list) {
    std::vector<Item> out;
    for (const VXLX_crypt_work_item& i : list) {
        // Copies first: the packed fields must not be bound to references.
        out.emplace_back(i.drive_letter == 0 ? '-' : char(i.drive_letter), DWORD(i.disk),
                         DWORD(i.encrypt), std::uint64_t(i.first), DWORD(i.count));
    }
    return out;
}

// Owns the vectors that the layouts only borrow. The member order matters because cases use
// positional braces: {{part}, {{0, 100}}, 4, false} is partitions, runs, disk number 4, not under
// the current key.
struct Disk {
    std::vector<VXDRV_partition_entry> partitions;
    std::vector<VXDRV_sector_run> runs;
    DWORD number = 0;
    bool current_key = true;
    bool room_for_info = true;
};

// The returned layouts hold spans into `disks`, so the argument must outlive them; passing a
// temporary and keeping the result would leave dangling views.
std::vector<VXLX_crypt_disk_layout> layouts(const std::vector<Disk>& disks) {
    std::vector<VXLX_crypt_disk_layout> out;
    for (const Disk& d : disks) {
        // The layout takes runs before partitions, the reverse of Disk.
        out.push_back({d.number, d.current_key, d.room_for_info, d.runs, d.partitions});
    }
    return out;
}

// Runs the builder with room for exactly 500 items and returns just the ones it counted; an
// exception from the builder passes through to the caller.
std::vector<Item> build(const std::vector<Disk>& disks, std::vector<VXLX_crypt_letter> table) {
    std::vector<VXLX_crypt_work_item> out(VXLX_CRYPT_WORK_ROOM);
    const auto views = layouts(disks);
    const std::size_t n = build_crypt_work_list(views, table, out);
    return items(std::span(out).first(n));
}

constexpr DWORD whole = VXLX_CRYPT_MODE_WHOLE;
constexpr DWORD tenth = VXLX_CRYPT_MODE_FIRST_TENTH;

TEST(CryptWorkList, ListsWhatTheTableWantsAgainstWhatIsEncrypted) {
    // Sectors 63 to 1,000,062. A tenth is 100,000 sectors, so the part after it starts at 63 +
    // 100,000 = 100,063 and is 900,000 long.
    const auto c = part('C', 63, 1'000'000);
    struct Case {
        const char* name;
        std::vector<Disk> disks;
        std::vector<VXLX_crypt_letter> table;
        std::vector<Item> expected;
    };
    // In the holes case the runs cover 10-19 and 50-59 of sectors 0-99, which leaves 0-9, 20-49
    // and 60-99 to encrypt. In the touching case one run covers 100-299: C keeps 100-199 as
    // wanted, and D, which wants nothing, gets 200-299 to decrypt. Where a disk has just empty,
    // type 5 or type 15 partitions, the expected list is empty even for the run at 600.
    const Case cases[] = {
        {"first tenth wanted, nothing encrypted", {{{c}, {}}}, {{'C', tenth}},
         {{'C', 0, 1, 63, 100'000}}},
        {"first tenth wanted, all encrypted", {{{c}, {{63, 1'000'000}}}}, {{'C', tenth}},
         {{'C', 0, 0, 100'063, 900'000}}},
        {"whole wanted, first tenth encrypted", {{{c}, {{63, 100'000}}}}, {{'C', whole}},
         {{'C', 0, 1, 100'063, 900'000}}},
        {"whole wanted and encrypted", {{{c}, {{63, 1'000'000}}}}, {{'C', whole}}, {}},
        {"holes inside the wanted run",
         {{{part('C', 0, 100)}, {{50, 10}, {10, 10}}}}, {{'C', whole}},
         {{'C', 0, 1, 0, 10}, {'C', 0, 1, 20, 30}, {'C', 0, 1, 60, 40}}},
        {"run beyond the last partition", {{{c}, {{2'000'000, 8}}}}, {},
         {{'-', 0, 0, 2'000'000, 8}}},
        {"run across the last partition's end", {{{part('C', 0, 100)}, {{90, 20}}}}, {},
         {{'C', 0, 0, 90, 10}, {'-', 0, 0, 100, 10}}},
        {"only extended or empty partitions",
         {{{part('C', 0, 0), part('D', 63, 500, 5), part('E', 63, 500, 15)}, {{600, 8}}}},
         {{'C', whole}, {'D', whole}, {'E', whole}}, {}},
        {"run in the gap goes with the next partition",
         {{{part('C', 0, 100), part('D', 200, 100)}, {{150, 10}}}}, {},
         {{'D', 0, 0, 150, 10}}},
        {"run over two touching partitions, the first wanted whole",
         {{{part('C', 100, 100), part('D', 200, 100)}, {{100, 200}}}}, {{'C', whole}},
         {{'D', 0, 0, 200, 100}}},
        {"unknown mode wants nothing", {{{part('C', 0, 100)}, {{10, 5}}}}, {{'C', 7}},
         {{'C', 0, 0, 10, 5}}},
        {"letters match in either case, first entry wins",
         {{{part('C', 0, 100)}, {}}}, {{0, whole}, {'c', tenth}, {'C', whole}},
         {{'C', 0, 1, 0, 10}}},
        {"a partition without letter takes no unused entry",
         {{{part(0, 0, 100)}, {}}}, {{0, whole}}, {}},
        {"partitions and runs in any order",
         {{{part('D', 200, 100), part('C', 0, 100)}, {{250, 10}, {0, 100}}}},
         {{'D', whole}},
         {{'C', 0, 0, 0, 100}, {'D', 0, 1, 200, 50}, {'D', 0, 1, 260, 40}}},
        {"disks in the driver's order, skipped ones left out",
         {{{part('C', 0, 100)}, {}, 3},
          {{part('D', 0, 100)}, {{0, 100}}, 4, false},
          {{part('E', 0, 100)}, {}, 5, true, false},
          {{part('F', 0, 100)}, {}, 1}},
         {{'C', whole}, {'D', 0}, {'E', whole}, {'F', tenth}},
         {{'C', 3, 1, 0, 100}, {'F', 1, 1, 0, 10}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(build(k.disks, k.table), k.expected);
    }
}

TEST(CryptWorkList, OnlyTheFirstThirtyPartitionsOfADiskCount) {
    Disk disk;
    // The 30th partition starts at 3900 and ends just before 4000, which is where the 31st starts.
    for (int i = 0; i < 31; ++i) disk.partitions.push_back(part(0, 1000 + 100 * i, 100));
    // Z is on the 31st partition alone and the table wants it whole. If it were read, its run
    // would count as wanted and already encrypted, and the list would come out empty.
    disk.partitions.back().drive_letter = 'Z';
    // The 31st partition is not read: its run lies after the last one listed.
    disk.runs = {{4000, 100}};
    EXPECT_EQ(build({disk}, {{'Z', whole}}), (std::vector<Item>{{'-', 0, 0, 4000, 100}}));
}

TEST(CryptWorkList, FiveHundredItemsFitAndTheFiveHundredAndFirstIsRefused) {
    // Every odd sector encrypted: the even ones are one encrypt item each.
    Disk disk;
    // Gives 500 runs of one sector, at 1, 3 and so on up to 999, leaving 500 single even sectors
    // between 0 and 998.
    for (std::uint64_t s = 1; s < 1000; s += 2) disk.runs.push_back({s, 1});
    disk.partitions = {part('C', 0, 1000)};
    EXPECT_EQ(build({disk}, {{'C', whole}}).size(), 500u);

    // One more sector, number 1000, lies past the last run and needs an item of its own, the
    // 501st.
    disk.partitions = {part('C', 0, 1001)};
    EXPECT_EQ(thrown([&] { return build({disk}, {{'C', whole}}); }), VXLX_ERROR_CRYPT_LIST_FULL);
}

// Slot 0 counts as used, so the two decrypt items must land in slots 1 and 2.
TEST(CryptWorkList, ItemAddersAppendAfterTheUsedItemsWithinTheRoom) {
    const std::vector<VXDRV_sector_run> runs = {{10, 10}, {30, 10}};
    std::array<VXLX_crypt_work_item, 4> out{};
    // The range covers sectors 15-34. It meets the run 10-19 in 15-19 and the run 30-39 in 30-34,
    // giving two items of 5 sectors each.
    EXPECT_EQ(add_decrypt_items('C', 2, runs, {15, 20}, out, 1), 2u);
    EXPECT_EQ(items(std::span(out).subspan(1, 2)),
              (std::vector<Item>{{'C', 2, 0, 15, 5}, {'C', 2, 0, 30, 5}}));
    // Sectors 0-49 have three holes, 0-9, 20-29 and 40-49, but from slot 2 on there is room for
    // two items, so the third is refused.
    EXPECT_EQ(thrown([&] { return add_encrypt_items('C', 2, runs, {0, 50}, out, 2); }),
              VXLX_ERROR_CRYPT_LIST_FULL);
}

// A and D are both empty and must keep their given order, although D's first sector 0 is below A's
// 50; C and B go before them by first sector.
TEST(CryptWorkList, PartitionsOfSizeZeroSortAfterTheOthers) {
    std::vector<VXDRV_partition_entry> p = {part('A', 50, 0), part('B', 30, 5), part('C', 10, 5),
                                            part('D', 0, 0)};
    sort_partitions(p);
    std::string order;
    for (const auto& e : p) order += char(e.drive_letter);
    EXPECT_EQ(order, "CBAD");
}

TEST(CryptWorkList, WantedRunFollowsTheModeOnTheLow32BitsOfTheSize) {
    // The size is 2^32 + 20, so its low 32 bits are 20: the whole is 0x14 sectors and a tenth is
    // 2.
    const auto big = part('C', 63, 0x1'0000'0014ull);
    struct Case { const char* name; DWORD mode; std::uint32_t count; };
    const Case cases[] = {{"whole", whole, 0x14}, {"first tenth", tenth, 2},
                          {"none", VXLX_CRYPT_MODE_NONE, 0}, {"unknown", 3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lower-case entry has to match the partition's upper-case C.
        const VXLX_crypt_letter table[] = {{'c', c.mode}};
        const VXDRV_sector_run run = get_letter_crypt_run(big, table);
        // The first sector is set even when the mode wants nothing; only the count tells an empty
        // run.
        EXPECT_EQ(run.first, 63u);
        EXPECT_EQ(run.count, c.count);
    }
}

std::vector<std::uint8_t> states(const std::vector<Disk>& disks) {
    std::array<std::uint8_t, VXLX_DRIVE_STATE_COUNT> out;
    // A fill value that is no expected state: a slot the function failed to write would show up as
    // 0xEE instead of passing for an unused 0.
    out.fill(0xEE);
    const auto views = layouts(disks);
    fill_drive_crypt_states(views, out);
    // Trailing zeros are unused slots and get trimmed. No state is lost by that, since each state
    // constant has a high bit set even for letter index 0.
    std::vector<std::uint8_t> filled(out.begin(), out.end());
    while (!filled.empty() && filled.back() == 0) filled.pop_back();
    return filled;
}

TEST(DriveCryptStates, OneByteForEachLetteredPartitionInDriverOrder) {
    // Sectors 100-1099, with 100-199 as the first tenth.
    const auto c = part('C', 100, 1000);  // index 2
    struct Case {
        const char* name;
        std::vector<Disk> disks;
        std::vector<std::uint8_t> expected;
    };
    // The low bits hold the letter index, so C not encrypted is 0x80 | 2 = 0x82 and z is 0x80 | 25
    // = 0x99. The run {50, 51} ends at sector 100 and so overlaps C by one sector, enough for
    // partly encrypted. Another key changes the byte only where the disk has runs: 0x22 with them,
    // 0x82 without. '[' comes right after 'Z' in ASCII and checks the upper bound of the letter
    // range.
    const Case cases[] = {
        {"no runs on the disk", {{{c}, {}}}, {0x82}},
        {"runs elsewhere only", {{{c}, {{5000, 10}}}}, {0x82}},
        {"one run is the partition", {{{c}, {{100, 1000}}}}, {0xC2}},
        {"one run is the first tenth", {{{c}, {{100, 100}}}}, {0xA2}},
        {"first tenth and another run", {{{c}, {{100, 100}, {500, 10}}}}, {0xE2}},
        {"a run starting inside", {{{c}, {{150, 2000}}}}, {0xE2}},
        {"a run before the partition reaching in", {{{c}, {{50, 51}}}}, {0xE2}},
        {"runs under another key", {{{c}, {{100, 1000}}, 0, false}}, {0x22}},
        {"another key but no runs", {{{c}, {}, 0, false}}, {0x82}},
        {"lower-case letter, unlettered and empty partitions skipped",
         {{{part(0, 0, 50), part('z', 2000, 10), part('D', 3000, 0), part('[', 1, 1)}, {}}},
         {0x99}},
        {"disks and partitions as given, unsorted",
         {{{part('E', 500, 10), part('D', 100, 10)}, {{100, 10}}},
          {{part('A', 0, 10)}, {}}},
         {0x84, 0xC3, 0x80}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(states(k.disks), k.expected);
    }
}

// The driver joins the runs of partitions that touch: each partition is
// judged by the part inside it, and the list has nothing left to do.
TEST(DriveCryptStates, hardening_touching_partitions_under_one_joined_run) {
    // G is 100-1099 and H is 1100-1599. A run of 1500 from 100 covers both; one of 1050 ends at
    // 1149, so it holds 50 sectors of H, exactly its tenth.
    const auto g = part('G', 100, 1000), h = part('H', 1100, 500);
    struct Case {
        const char* name;
        std::vector<VXDRV_sector_run> runs;
        std::vector<VXLX_crypt_letter> table;
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        {"both whole", {{100, 1500}}, {{'G', whole}, {'H', whole}}, {0xC6, 0xC7}},
        {"whole, then the first tenth", {{100, 1050}}, {{'G', whole}, {'H', tenth}},
         {0xC6, 0xA7}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<Disk> disks = {{{g, h}, k.runs}};
        EXPECT_EQ(states(disks), k.expected);
        // The two functions must agree: what the states show as fully done must leave no work when
        // the table asks for the same.
        EXPECT_TRUE(build(disks, k.table).empty());
    }
}

// The first disk fills 20 bytes with A to T and the second adds six more, all for B, before the
// room ends. A repeated letter still gets a byte per partition.
TEST(DriveCryptStates, StopsAtTwentySixBytes) {
    Disk a, b;
    for (int i = 0; i < 20; ++i) a.partitions.push_back(part(char('A' + i), 100 * i, 10));
    for (int i = 0; i < 20; ++i) b.partitions.push_back(part('B', 100 * i, 10));
    const auto filled = states({a, b});
    // Must be an ASSERT, because the indexing below would run out of bounds on a shorter result.
    ASSERT_EQ(filled.size(), 26u);
    EXPECT_EQ(filled[19], 0x80 | 19);
    EXPECT_EQ(filled[25], 0x81);
}

}  // namespace
