// MBR and EBR chain reading with the checks that keep a damaged chain finite.

#include "machine/partition_table.h"

#include <array>
#include <set>

namespace machine {
namespace {

using Sector = std::array<std::byte, store_sector_bytes>;

// Flattens the MBR and its chain of EBRs into one list, four entries for each table read. The
// reader goes through the primary slots, remembers the first usable container and then follows the
// links inside it; add lists each slot and numbers the partitions that pass the checks. Numbers
// and used ranges run on through the whole walk, so of two overlapping partitions the one found
// first wins. Damage ends the walk with success and the entries so far, while a failed sector read
// returns its error.
std::uint32_t u32_at(const Sector& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | std::uint32_t(s[at + i]);
    return v;
}

bool recognized_type(std::uint8_t type) {
    // The top bit is ignored, so 0x87 counts as 0x07.
    switch (type & 0x7F) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E: return true;
    default: return false;
    }
}

struct RawEntry {
    std::uint8_t type;
    bool boot;
    std::uint32_t relative;
    std::uint32_t count;
};

RawEntry raw_entry(const Sector& s, int slot) {
    // Slot 1 starts at byte 462, with its type at 466, its start at 470 and its count at 474.
    const std::size_t at = 446 + 16 * static_cast<std::size_t>(slot);
    return {std::uint8_t(s[at + 4]), s[at] == std::byte{0x80}, u32_at(s, at + 8),
            u32_at(s, at + 12)};
}

class Reader {
public:
    Reader(SectorStore& store, DiskLayout& layout) : store_(store), layout_(layout) {}

    NTSTATUS read() {
        Sector mbr{};
        NTSTATUS status = store_.read(0, mbr);
        if (!NT_SUCCESS(status)) return status;
        if (mbr[510] != std::byte{0x55} || mbr[511] != std::byte{0xAA}) return STATUS_SUCCESS;
        layout_.signature = u32_at(mbr, 440);
        std::uint64_t extended = 0, extended_count = 0;
        for (int slot = 0; slot < 4; ++slot) {
            RawEntry e = raw_entry(mbr, slot);
            // Only the first container that starts past sector 0 and fits the disk is followed.
            // The sum is made in 64 bits, so a huge start cannot wrap into range.
            if (is_container_type(e.type) && extended == 0 && e.relative != 0 &&
                std::uint64_t(e.relative) + e.count <= store_.sector_count()) {
                extended = e.relative;
                extended_count = e.count;
            }
            add(e, e.relative, 0, slot);
        }
        return extended ? chain(extended, extended_count) : STATUS_SUCCESS;
    }

private:
    void add(const RawEntry& e, std::uint64_t first, std::uint64_t table, int slot) {
        LayoutEntry out;
        out.table = table;
        out.slot = std::uint8_t(slot);
        if (e.type != 0) {
            out.first = first;
            out.count = e.count;
            out.hidden = e.relative;
            out.type = e.type;
            out.boot = e.boot;
            // Containers are listed but not recorded as used, or each logical partition inside
            // would count as overlapping.
            if (!is_container_type(e.type) && sound(first, e.count)) {
                out.recognized = recognized_type(e.type);
                if (out.recognized) out.number = ++numbers_;
                // Recorded even when the type is not recognized, so such a partition still keeps
                // later ones off its sectors.
                used_.push_back({first, e.count});
            }
        }
        layout_.entries.push_back(out);
    }

    bool sound(std::uint64_t first, std::uint64_t count) const {
        if (count == 0 || first == 0 || first + count > store_.sector_count()) return false;
        for (const auto& [f, c] : used_) {
            // Ranges are half open: 100 with count 1000 ends before 1100, so it clashes with a
            // start of 500 but not with one of 1100.
            if (first < f + c && f < first + count) return false;
        }
        return true;
    }

    // Follows EBR links; each must stay inside the extended partition and
    // reach a table not yet visited.
    NTSTATUS chain(std::uint64_t extended, std::uint64_t extended_count) {
        std::set<std::uint64_t> seen;
        std::uint64_t ebr = extended;
        // Room for four more entries is checked before each read, so the limit is never passed.
        // The insert fails for a table already visited, which ends a loop.
        while (layout_.entries.size() + 4 <= layout_entry_limit && seen.insert(ebr).second) {
            Sector s{};
            NTSTATUS status = store_.read(ebr, s);
            if (!NT_SUCCESS(status)) return status;
            if (s[510] != std::byte{0x55} || s[511] != std::byte{0xAA}) return STATUS_SUCCESS;
            std::uint64_t next = 0;
            for (int slot = 0; slot < 4; ++slot) {
                RawEntry e = raw_entry(s, slot);
                if (is_container_type(e.type)) {
                    // Links count from the start of the extended partition, logical partitions
                    // from their own EBR. With the extended partition at 1000, a link of 1000
                    // leads to the EBR at 2000, where a partition at relative 1 starts at 2001.
                    const std::uint64_t at = extended + e.relative;
                    if (next == 0 && e.relative != 0 && at + e.count <= extended + extended_count)
                        next = at;
                    add(e, at, ebr, slot);
                } else {
                    add(e, ebr + e.relative, ebr, slot);
                }
            }
            if (next == 0) break;
            ebr = next;
        }
        return STATUS_SUCCESS;
    }

    SectorStore& store_;
    DiskLayout& layout_;
    std::uint32_t numbers_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> used_;
};

}  // namespace

bool is_container_type(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

NTSTATUS read_layout(SectorStore& store, DiskLayout& layout) {
    // Cleared first, so a layout used before keeps nothing of its old entries.
    layout = DiskLayout{};
    return Reader(store, layout).read();
}

}  // namespace machine
