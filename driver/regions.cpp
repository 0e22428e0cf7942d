// The crypt run list. Both changes work on a copy and store it only when the
// result fits, so a change that would leave 31 runs leaves the list as it was.

#include "regions.h"

#include <cstdint>

namespace {

constexpr ULONG64 longest_run = 0xFFFFFFFF;
constexpr ULONG regions_full = 0xE0020013;

ULONG64 end_of(ULONG64 first, ULONG64 count) {
    return count > UINT64_MAX - first ? UINT64_MAX : first + count;
}

ULONG64 end_of(const VXDRV_sector_run& run) { return end_of(run.first, run.count); }

// The list being changed, with room for one run more than a list may keep:
// a new run can be joined away again before the result is judged.
struct work_list {
    VXDRV_sector_run runs[VXDRV_disk_state::max_runs + 1];
    ULONG count;
};

work_list work_of(const VXDRV_disk_state& state) {
    work_list list{};
    list.count = vxproto::run_count(state);
    for (ULONG i = 0; i < list.count; ++i) list.runs[i] = state.runs[i];
    return list;
}

// Stores the result, or refuses it when it holds more than 30 runs.
ULONG store(const work_list& list, VXDRV_disk_state* state) {
    if (list.count > VXDRV_disk_state::max_runs) return regions_full;
    *state = VXDRV_disk_state{};
    state->count = list.count;
    for (ULONG i = 0; i < list.count; ++i) state->runs[i] = list.runs[i];
    return 0;
}

// Puts [first, end) at `at`, shifting the later runs up.
void insert_run(work_list& list, ULONG at, ULONG64 first, ULONG64 end) {
    for (ULONG i = list.count; i > at; --i) list.runs[i] = list.runs[i - 1];
    list.runs[at] = VXDRV_sector_run{first, static_cast<std::uint32_t>(end - first)};
    ++list.count;
}

void erase_run(work_list& list, ULONG at) {
    for (ULONG i = at; i + 1 < list.count; ++i) list.runs[i] = list.runs[i + 1];
    --list.count;
}

// Joins every run that ends exactly where the next begins, unless the joined
// run would be longer than a count can say.
void join_touching(work_list& list) {
    for (ULONG i = 0; i + 1 < list.count;) {
        VXDRV_sector_run& run = list.runs[i];
        const VXDRV_sector_run& next = list.runs[i + 1];
        if (end_of(run) == next.first && ULONG64{run.count} + next.count <= longest_run) {
            run.count += next.count;
            erase_run(list, i + 1);
        } else {
            ++i;
        }
    }
}

ULONG runs_before(const work_list& list, ULONG64 sector) {
    ULONG at = 0;
    while (at < list.count && list.runs[at].first < sector) ++at;
    return at;
}

}  // namespace

ULONG vxdrv_region_list_add(VXDRV_disk_state* runs, ULONG64 first, ULONG count) {
    work_list list = work_of(*runs);
    ULONG64 s = first, e = end_of(first, count);
    ULONG64 new_first = 0, new_end = 0;  // the one run this change may add
    for (ULONG i = 0; i < list.count && s < e; ++i) {
        VXDRV_sector_run& run = list.runs[i];
        ULONG64 rs = run.first, re = end_of(run);
        if (s <= rs && rs < e) {
            if (re - s <= longest_run) {
                run.first = s;
                run.count = static_cast<std::uint32_t>(re - s);
            } else {
                // Too long to widen; then the run reaches past the range, so
                // [s, rs) is all that is left and becomes the new run.
                new_first = s;
                new_end = rs;
            }
            s = re < e ? re : e;
        } else if (rs < s && s <= re) {
            s = re < e ? re : e;
        }
    }
    if (s < e) {
        new_first = s;
        new_end = e;
    }
    if (new_first < new_end) insert_run(list, runs_before(list, new_first), new_first, new_end);
    join_touching(list);
    return store(list, runs);
}

ULONG vxdrv_region_list_remove(VXDRV_disk_state* runs, ULONG64 first, ULONG count) {
    work_list list = work_of(*runs);
    ULONG64 s = first, e = end_of(first, count);
    for (ULONG i = 0; i < list.count && s < e;) {
        VXDRV_sector_run& run = list.runs[i];
        ULONG64 rs = run.first, re = end_of(run);
        if (rs >= e) break;
        if (re <= s) {
            ++i;
            continue;
        }
        bool keeps_head = rs < s, keeps_tail = e < re;
        if (keeps_head && keeps_tail) {  // split: nothing is left to remove
            run.count = static_cast<std::uint32_t>(s - rs);
            insert_run(list, i + 1, e, re);
            break;
        }
        if (keeps_head) {
            run.count = static_cast<std::uint32_t>(s - rs);
            ++i;
        } else if (keeps_tail) {
            run.first = e;
            run.count = static_cast<std::uint32_t>(re - e);
            ++i;
        } else {
            erase_run(list, i);
        }
    }
    return store(list, runs);
}

ULONG vxdrv_region_list_contains(const VXDRV_disk_state* runs, ULONG64 sector) {
    for (ULONG i = 0; i < vxproto::run_count(*runs); ++i) {
        const VXDRV_sector_run& run = runs->runs[i];
        if (sector >= run.first && sector - run.first < run.count) return 1;
    }
    return 0;
}

ULONG vxdrv_region_list_valid(const VXDRV_disk_state* runs) {
    if (runs->count > VXDRV_disk_state::max_runs) return 0;
    ULONG64 previous_end = 0;
    for (ULONG i = 0; i < runs->count; ++i) {
        const VXDRV_sector_run& run = runs->runs[i];
        // A run of no sectors is never written by the driver: whoever sends one is confused.
        if (run.count == 0 || run.count > UINT64_MAX - run.first) return 0;
        if (i > 0 && run.first < previous_end) return 0;
        previous_end = run.first + run.count;
    }
    return 1;
}
