// Builds the crypt work list from plain data. The order of items matters to
// the caller: per disk, per partition in sector order, so conversion walks a
// disk from its start and a paused list resumes where the runs stop.

#include "disk/crypt_work_list.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "util/trace_scope.h"
#include "vxlx/error.h"

namespace {

// Stands for an end that would not fit in 64 bits; range ends saturate here instead of wrapping.
constexpr std::uint64_t sector_max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t run_end(const VXDRV_sector_run& run) noexcept {
    return VXLX_sector_range{run.first, run.count}.end();
}

// Folds ASCII capitals only. Other bytes, 0 for no letter among them, come back unchanged.
BYTE lower(BYTE c) noexcept { return c >= 'A' && c <= 'Z' ? BYTE(c - 'A' + 'a') : c; }

// Types 5 and 15 mark extended partitions, which are containers for logical ones and not volumes
// of their own.
bool is_extended(const VXDRV_partition_entry& p) noexcept { return p.type == 5 || p.type == 15; }

// Callers keep every item within one recorded run or one wanted run, both
// of which have 32-bit counts.
void append(std::span<VXLX_crypt_work_item> out, std::size_t at, BYTE letter, DWORD disk,
            DWORD encrypt, std::uint64_t first, std::uint64_t end) {
    // Tested before the write, so nothing lands outside the list. When it throws, the items added
    // earlier are already in the caller's span.
    if (at >= out.size()) VXLX_throw(VXLX_ERROR_CRYPT_LIST_FULL);
    out[at] = VXLX_crypt_work_item{letter, disk, encrypt, first, DWORD(end - first)};
}

// One disk's items; returns the new used count.
std::size_t add_disk_items(const VXLX_crypt_disk_layout& disk,
                           std::span<const VXLX_crypt_letter> table,
                           std::span<VXLX_crypt_work_item> out, std::size_t used) {
    VXLX_trace_scope scope("VXLX_disk_manager::build_crypt_work_list");
    // Sorted copies are used because the layout is read-only and add_encrypt_items needs its runs
    // in ascending order.
    std::vector<VXDRV_sector_run> runs(disk.runs.begin(), disk.runs.end());
    sort_sector_runs(runs);
    // The cap applies before sorting, so the entries dropped are the last in table order, not
    // those highest on the disk.
    const auto listed = disk.partitions.first(
        std::min(disk.partitions.size(), VXLX_CRYPT_MAX_PARTITIONS));
    std::vector<VXDRV_partition_entry> parts(listed.begin(), listed.end());
    scope.print("Disk%d has %d partitions", int(disk.disk), int(parts.size()));
    sort_partitions(parts);

    std::uint64_t previous_end = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const VXDRV_partition_entry& p = parts[i];
        scope.print("Disk%d partitiion%d=Start %I64d, Count=%I64d, Letter=%c", int(disk.disk),
                    int(i), p.first, p.count, p.drive_letter ? p.drive_letter : ' ');
        // A skipped entry leaves previous_end alone, so its sectors count as part of the gap
        // before the next usable partition.
        if (p.count == 0 || is_extended(p)) continue;
        const VXLX_sector_range whole{p.first, p.count};
        const VXDRV_sector_run wanted = get_letter_crypt_run(p, table);
        const std::uint64_t wanted_end = run_end(wanted);
        used += add_encrypt_items(p.drive_letter, disk.disk, runs, {wanted.first, wanted.count},
                                  out, used);
        // Whatever lies behind the wanted part must end up plain. For a partition at 100 with 1000
        // sectors in first-tenth mode, [100, 200) is wanted and runs inside [200, 1100) are
        // decrypted. With no mode the wanted part is empty and this covers the whole partition.
        used += add_decrypt_items(p.drive_letter, disk.disk, runs,
                                  {wanted_end, whole.end() - wanted_end}, out, used);
        // Encrypted sectors between partitions are decrypted under the letter of the partition
        // that follows. The test also keeps the subtraction from wrapping when partitions overlap.
        if (p.first > previous_end) {
            used += add_decrypt_items(p.drive_letter, disk.disk, runs,
                                      {previous_end, p.first - previous_end}, out, used);
        }
        previous_end = whole.end();
    }
    // Without a usable partition there is no end to measure from, and the loop below would decrypt
    // every run on the disk.
    if (previous_end == 0) return used;
    for (const VXDRV_sector_run& run : runs) {
        const std::uint64_t end = run_end(run);
        if (end <= previous_end) continue;
        // Sectors after the last partition belong to no drive, so the letter is 0. A run [900,
        // 1200) with the last partition ending at 1000 gives only [1000, 1200).
        append(out, used++, 0, disk.disk, 0, std::max(run.first, previous_end), end);
    }
    return used;
}

// Only the part of an overlapping run inside the partition counts: the
// driver joins touching runs, so one run may cover neighbours encrypted too.
BYTE run_state(const VXDRV_partition_entry& p, const VXDRV_sector_run& run) noexcept {
    const std::uint64_t first = std::max(run.first, p.first);
    // The run must overlap the partition, as partition_state makes sure; otherwise this
    // subtraction could wrap.
    const std::uint64_t count =
        std::min(run_end(run), VXLX_sector_range{p.first, p.count}.end()) - first;
    if (first != p.first) return VXLX_DRIVE_PARTLY_ENCRYPTED;
    if (count == p.count) return VXLX_DRIVE_ENCRYPTED;
    // Division rounds down as in get_letter_crypt_run, so a partition of 1005 sectors matches at
    // exactly 100. Both places must round alike, or a finished first tenth would show as partly
    // encrypted.
    if (count == p.count / 10) return VXLX_DRIVE_FIRST_TENTH_ENCRYPTED;
    return VXLX_DRIVE_PARTLY_ENCRYPTED;
}

// The disk-wide answers come first: without runs the key does not matter, and with another key the
// runs are not looked at.
BYTE partition_state(const VXLX_crypt_disk_layout& disk, const VXDRV_partition_entry& p) noexcept {
    if (disk.runs.empty()) return VXLX_DRIVE_NOT_ENCRYPTED;
    if (!disk.uses_current_key) return VXLX_DRIVE_OTHER_KEY;
    const VXLX_sector_range whole{p.first, p.count};
    BYTE state = VXLX_DRIVE_NOT_ENCRYPTED;
    for (const VXDRV_sector_run& run : disk.runs) {
        if (run.first >= whole.end() || run_end(run) <= p.first) continue;
        state = run_state(p, run);
        // Partly encrypted is final. A run over the first tenth followed by another further inside
        // the partition ends here too, since the second does not begin at the partition's start.
        if (state == VXLX_DRIVE_PARTLY_ENCRYPTED) break;
    }
    return state;
}

}  // namespace

std::uint64_t VXLX_sector_range::end() const noexcept {
    // Comparing with the room left above first avoids an addition that could itself overflow.
    return count > sector_max - first ? sector_max : first + count;
}

void sort_partitions(std::span<VXDRV_partition_entry> entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const VXDRV_partition_entry& a, const VXDRV_partition_entry& b) {
                         // Empty entries go last. Two empty ones compare as equal below, so the
                         // stable sort keeps their order.
                         if ((a.count == 0) != (b.count == 0)) return b.count == 0;
                         return a.count != 0 && a.first < b.first;
                     });
}

void sort_sector_runs(std::span<VXDRV_sector_run> runs) {
    std::stable_sort(runs.begin(), runs.end(),
                     [](const VXDRV_sector_run& a, const VXDRV_sector_run& b) {
                         return a.first < b.first;
                     });
}

// A partition without a matching table entry gets a run of count 0 at its first sector, which
// callers read as nothing wanted encrypted.
VXDRV_sector_run get_letter_crypt_run(const VXDRV_partition_entry& partition,
                                      std::span<const VXLX_crypt_letter> table) {
    DWORD mode = VXLX_CRYPT_MODE_NONE;
    for (const VXLX_crypt_letter& entry : table) {
        // Entries with letter 0 are passed over, so a partition without a letter matches none of
        // them.
        if (entry.drive_letter == 0) continue;
        if (lower(entry.drive_letter) != lower(partition.drive_letter)) continue;
        mode = entry.crypt_mode;
        // The first matching entry wins; later ones for the same letter have no effect.
        break;
    }
    const auto low = static_cast<DWORD>(partition.count);
    DWORD count = 0;
    if (mode == VXLX_CRYPT_MODE_WHOLE) count = low;
    if (mode == VXLX_CRYPT_MODE_FIRST_TENTH) count = low / 10;
    return VXDRV_sector_run{partition.first, count};
}

// Adds the gaps between runs, with cursor at the first sector not yet accounted for. For the range
// [100, 200) and runs [120, 130) and [150, 160) the items are [100, 120), [130, 150) and [160,
// 200). Runs must be sorted by first sector. The result counts only the items added here, placed
// from index used on.
std::size_t add_encrypt_items(BYTE letter, DWORD disk, std::span<const VXDRV_sector_run> runs,
                              VXLX_sector_range range, std::span<VXLX_crypt_work_item> out,
                              std::size_t used) {
    const std::uint64_t end = range.end();
    std::uint64_t cursor = range.first;
    std::size_t added = 0;
    for (const VXDRV_sector_run& run : runs) {
        if (cursor >= end) break;
        const std::uint64_t stop = std::min(run_end(run), end);
        if (run.first > cursor && run.first < end) {
            append(out, used + added++, letter, disk, 1, cursor, run.first);
            // The gap before the run is listed; the run itself is already encrypted and is stepped
            // over, at most to the end of the range.
            cursor = stop;
        } else if (run.first <= cursor && stop > cursor) {
            cursor = stop;
        }
    }
    // The rest after the last run, or the whole range if no run touches it.
    if (cursor < end) append(out, used + added++, letter, disk, 1, cursor, end);
    return added;
}

// The counterpart of add_encrypt_items: each run is cut to the range and what remains becomes one
// item. Runs [50, 120) and [180, 300) against [100, 200) give [100, 120) and [180, 200).
std::size_t add_decrypt_items(BYTE letter, DWORD disk, std::span<const VXDRV_sector_run> runs,
                              VXLX_sector_range range, std::span<VXLX_crypt_work_item> out,
                              std::size_t used) {
    const std::uint64_t end = range.end();
    std::size_t added = 0;
    for (const VXDRV_sector_run& run : runs) {
        const std::uint64_t first = std::max(run.first, range.first);
        const std::uint64_t last = std::min(run_end(run), end);
        // An empty range (a partition wanted whole, partitions that touch)
        // overlaps nothing, even where a run spans its point.
        if (first >= last) continue;
        append(out, used + added++, letter, disk, 0, first, last);
    }
    return added;
}

std::size_t build_crypt_work_list(std::span<const VXLX_crypt_disk_layout> disks,
                                  std::span<const VXLX_crypt_letter> table,
                                  std::span<VXLX_crypt_work_item> out) {
    VXLX_trace_scope scope("VXLX_disk_manager::build_crypt_work_list");
    std::size_t used = 0;
    for (const VXLX_crypt_disk_layout& disk : disks) {
        if (!disk.uses_current_key) {
            scope.print("Skipping Disk%d because it is using a different key", int(disk.disk));
            continue;
        }
        if (!disk.can_hold_disk_info) {
            scope.print("Skipping Disk%d because it has no space for disk information",
                        int(disk.disk));
            continue;
        }
        // Assigned, not added: add_disk_items returns the running total, while the two item
        // helpers return only what they added.
        used = add_disk_items(disk, table, out, used);
    }
    return used;
}

// Slots are filled from the front in disk and table order, not indexed by letter, so the letter
// has to travel inside each byte.
void fill_drive_crypt_states(std::span<const VXLX_crypt_disk_layout> disks,
                             std::span<std::uint8_t, VXLX_DRIVE_STATE_COUNT> states) {
    std::fill(states.begin(), states.end(), std::uint8_t{0});
    std::size_t filled = 0;
    for (const VXLX_crypt_disk_layout& disk : disks) {
        const auto listed = disk.partitions.first(
            std::min(disk.partitions.size(), VXLX_CRYPT_MAX_PARTITIONS));
        for (const VXDRV_partition_entry& p : listed) {
            // A full array ends the work quietly, unlike the work list, which throws.
            if (filled == states.size()) return;
            const BYTE letter = lower(p.drive_letter);
            if (letter < 'a' || letter > 'z' || p.count == 0) continue;
            // The letter takes the low five bits, a as 0 to z as 25, so the state constants must
            // keep those bits clear.
            states[filled++] = BYTE(partition_state(disk, p) | (letter - 'a'));
        }
    }
}
