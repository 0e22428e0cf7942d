// The crypt run list: the documented cases in one table, the edges of a full
// list and of long runs, and random add/remove sequences checked against a
// per-sector model.

#include "regions.h"

#include <gtest/gtest.h>

#include <bitset>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // [first, end)

// Turns half-open ranges into stored runs, so {50, 100} becomes first 50, count 50. Nothing is
// checked or sorted, which lets the validity tests build overlapping, unsorted and empty runs. A
// range must be no longer than 0xFFFFFFFF sectors, or its count is cut.
VXDRV_disk_state make(const Runs& runs) {
    VXDRV_disk_state state;
    for (auto [first, end] : runs)
        state.runs[state.count++] = {first, static_cast<std::uint32_t>(end - first)};
    return state;
}

Runs runs_of(const VXDRV_disk_state& state) {
    Runs out;
    for (std::uint32_t i = 0; i < state.count; ++i)
        out.emplace_back(state.runs[i].first, state.runs[i].first + state.runs[i].count);
    return out;
}

enum class Op { add, remove };

struct Case {
    const char* name;
    Runs before;
    Op op;
    std::uint64_t first, end;
    Runs after;
};

// In the first case [100, 200) touches both neighbours without overlapping either, so it goes in
// as a third run and joining then folds all three into [50, 300). Adding [15, 55) over three runs
// instead widens the second to [20, 40) and the third to [40, 60), and joining gives [10, 60).
TEST(driver_diskstate_regions, documented_cases) {
    const Case cases[] = {
        {"add bridges two runs", {{50, 100}, {200, 300}}, Op::add, 100, 200, {{50, 300}}},
        {"add inside a run", {{100, 200}}, Op::add, 120, 180, {{100, 200}}},
        {"add over a run's tail", {{100, 200}}, Op::add, 150, 250, {{100, 250}}},
        {"add over a run's head", {{100, 200}}, Op::add, 50, 150, {{50, 200}}},
        {"add to an empty list", {}, Op::add, 10, 20, {{10, 20}}},
        {"add before, between, after",
         {{100, 200}, {300, 400}}, Op::add, 250, 260, {{100, 200}, {250, 260}, {300, 400}}},
        {"add over several runs", {{10, 20}, {30, 40}, {50, 60}}, Op::add, 15, 55, {{10, 60}}},
        {"add touching a run's end", {{10, 20}}, Op::add, 20, 30, {{10, 30}}},
        {"remove the middle splits", {{100, 200}}, Op::remove, 120, 180, {{100, 120}, {180, 200}}},
        {"remove the head", {{100, 200}}, Op::remove, 50, 150, {{150, 200}}},
        {"remove the tail", {{100, 200}}, Op::remove, 150, 250, {{100, 150}}},
        {"remove everything", {{100, 200}, {300, 400}}, Op::remove, 50, 500, {}},
        {"remove exactly one run", {{10, 20}, {30, 40}, {50, 60}}, Op::remove, 30, 40,
         {{10, 20}, {50, 60}}},
        {"remove across runs", {{10, 20}, {30, 40}, {50, 60}}, Op::remove, 15, 55,
         {{10, 15}, {55, 60}}},
        {"remove from a gap", {{10, 20}}, Op::remove, 20, 30, {{10, 20}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VXDRV_disk_state state = make(c.before);
        auto count = static_cast<ULONG>(c.end - c.first);
        ULONG status = c.op == Op::add ? vxdrv_region_list_add(&state, c.first, count)
                                       : vxdrv_region_list_remove(&state, c.first, count);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(runs_of(state), c.after);
        // Both operations clear the whole state before copying the result back, so runs that were
        // dropped must not linger in the slots past the count.
        for (std::uint32_t i = state.count; i < VXDRV_disk_state::max_runs; ++i)
            EXPECT_EQ(state.runs[i].count, 0u) << "slot " << i;
    }
}

TEST(driver_diskstate_regions, a_full_list_refuses_a_new_run_and_stays_as_it_was) {
    Runs thirty;
    for (std::uint64_t i = 0; i < 30; ++i) thirty.emplace_back(i * 100, i * 100 + 10);
    VXDRV_disk_state state = make(thirty);

    // [50, 55) lies in the gap between [0, 10) and [100, 110), so it would be run 31. Removing [2,
    // 5) would split [0, 10) into [0, 2) and [5, 10), again 31.
    EXPECT_EQ(vxdrv_region_list_add(&state, 50, 5), 0xE0020013u);
    EXPECT_EQ(vxdrv_region_list_remove(&state, 2, 3), 0xE0020013u);
    EXPECT_EQ(runs_of(state), thirty);

    // Changes that need no new run still go through.
    EXPECT_EQ(vxdrv_region_list_add(&state, 10, 90), 0u);
    // [10, 100) fills the first gap exactly. The work list holds 31 runs for a moment, then
    // joining makes [0, 110) out of three of them, which leaves 29 to store.
    EXPECT_EQ(state.count, 29u);
    EXPECT_EQ(vxdrv_region_list_remove(&state, 0, 5), 0u);
    EXPECT_EQ(runs_of(state).front(), (std::pair<std::uint64_t, std::uint64_t>{5, 110}));
}

TEST(driver_diskstate_regions, runs_never_outgrow_a_count_nor_the_sector_numbers) {
    constexpr std::uint64_t most = 0xFFFFFFFF;
    // The added range starts where the run ends, but a joined count of 0xFFFFFFFF + 10 does not
    // fit in 32 bits, so the two stay touching.
    VXDRV_disk_state joined = make({{0, most}});
    ASSERT_EQ(vxdrv_region_list_add(&joined, most, 10), 0u);
    EXPECT_EQ(runs_of(joined), (Runs{{0, most}, {most, most + 10}}));

    // Widening the run down to 50 would need 0xFFFFFFFF + 50 sectors. Only the uncovered part,
    // [50, 100), becomes a new run; the rest of the range is already encrypted.
    VXDRV_disk_state widened = make({{100, 100 + most}});
    ASSERT_EQ(vxdrv_region_list_add(&widened, 50, 100), 0u);
    EXPECT_EQ(runs_of(widened), (Runs{{50, 100}, {100, 100 + most}}));

    // The end would wrap, so it is cut at UINT64_MAX. That leaves 5 sectors, the last of them
    // UINT64_MAX - 1.
    VXDRV_disk_state top;
    ASSERT_EQ(vxdrv_region_list_add(&top, UINT64_MAX - 5, 10), 0u);
    EXPECT_EQ(runs_of(top), (Runs{{UINT64_MAX - 5, UINT64_MAX}}));
    EXPECT_EQ(vxdrv_region_list_contains(&top, UINT64_MAX - 1), 1u);
    EXPECT_EQ(vxdrv_region_list_valid(&top), 1u);
}

TEST(driver_diskstate_regions, validity_of_a_stored_list) {
    struct Row {
        const char* name;
        VXDRV_disk_state state;
        ULONG valid;
    };
    // The count is tested before any run is read, so the check never indexes past the 30 slots.
    VXDRV_disk_state over = make({{1, 2}});
    over.count = 31;
    // Only 1 sector number remains above this first sector, less than the count of 5, so the end
    // would wrap. Set by hand because make() takes an end, not a count.
    VXDRV_disk_state wraps;
    wraps.count = 1;
    wraps.runs[0] = {UINT64_MAX - 1, 5};
    const Row rows[] = {
        {"empty", make({}), 1},
        {"ordered and touching", make({{1, 5}, {5, 9}, {20, 30}}), 1},
        {"count 31", over, 0},
        {"overlapping", make({{1, 10}, {5, 20}}), 0},
        {"unsorted", make({{50, 60}, {1, 10}}), 0},
        {"end past the sector numbers", wraps, 0},
    };
    for (const Row& row : rows) EXPECT_EQ(vxdrv_region_list_valid(&row.state), row.valid) << row.name;
}

// A run of no sectors is malformed wherever it sits, as the stored
// record's reader and VXDRV_SET_DISK_STATE both check.
TEST(driver_diskstate_regions, hardening_a_run_of_no_sectors_makes_the_list_malformed) {
    const std::pair<const char*, VXDRV_disk_state> rows[] = {
        {"alone", make({{7, 7}})},
        {"between touching runs", make({{1, 5}, {5, 5}, {5, 9}})},
        {"last", make({{1, 5}, {9, 9}})},
    };
    // These lists are all in ascending order without overlap, so only the test for a zero count
    // can reject them.
    for (const auto& [name, state] : rows) EXPECT_EQ(vxdrv_region_list_valid(&state), 0u) << name;
}

// Random sequences over 512 sectors against a bitmap of what must be encrypted.
TEST(driver_diskstate_regions, random_sequences_match_a_sector_model) {
    constexpr std::size_t sectors = 512;
    // The fixed seed repeats the same sequences on each run, so a failing round and step can be
    // reproduced.
    std::mt19937 random(20261214);
    for (int round = 0; round < 200; ++round) {
        std::bitset<sectors> model;
        VXDRV_disk_state state;
        for (int step = 0; step < 60; ++step) {
            std::uint64_t first = random() % sectors;
            // Gives 1 to 64 sectors and never passes the end of the model: with first at 510 the
            // remainder is 0 or 1, so the range ends at 512 at the latest.
            auto count = static_cast<ULONG>(random() % (sectors - first) % 64 + 1);
            bool add = random() % 2 == 0;
            VXDRV_disk_state before = state;
            ULONG status = add ? vxdrv_region_list_add(&state, first, count)
                               : vxdrv_region_list_remove(&state, first, count);
            // One change adds at most one run, so a refusal is right only when 30 were already
            // held. The list must then be unchanged, and the model is left alone to match.
            if (status != 0) {
                ASSERT_EQ(status, 0xE0020013u);
                ASSERT_EQ(before.count, 30u);
                ASSERT_EQ(runs_of(state), runs_of(before));
                continue;
            }
            for (std::uint64_t s = first; s < first + count; ++s) model[s] = add;
            ASSERT_LE(state.count, before.count + 1);
            ASSERT_EQ(vxdrv_region_list_valid(&state), 1u);
            for (std::uint32_t i = 0; i < state.count; ++i) {
                ASSERT_GT(state.runs[i].count, 0u);
                if (i == 0) continue;
                // The validity check accepts touching runs, so joining is tested apart from it.
                // With 512 sectors the length limit can never be the reason two runs stay
                // separate.
                ASSERT_NE(state.runs[i - 1].first + state.runs[i - 1].count, state.runs[i].first)
                    << "touching runs left apart";
            }
            for (std::uint64_t s = 0; s < sectors; ++s)
                ASSERT_EQ(vxdrv_region_list_contains(&state, s), model[s] ? 1u : 0u)
                    << "round " << round << " step " << step << " sector " << s;
        }
    }
}

}  // namespace
