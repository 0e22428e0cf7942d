// Sector decisions of the disk object that are pure functions of their input.

#include "disk/disk_sectors.h"

#include <algorithm>
#include <cstring>

#include "vaultrix/chain_records.h"

bool is_sector_free(std::span<const std::uint8_t, 512> sector) noexcept {
    if (std::all_of(sector.begin(), sector.end(), [](std::uint8_t b) { return b == 0; }))
        return true;
    // Taken from the trailer type's own default, so the magic isn't spelled out a second time
    // here.
    constexpr auto magic = VXLX_chain_trailer{}.magic;
    return std::memcmp(sector.data() + VXLX_chain_trailer::offset, magic.data(), magic.size()) == 0 &&
           chain_checksum(sector) == 0;
}

DWORD coalesce_sector_list(std::span<std::uint64_t> sectors, std::span<VXDRV_sector_run> runs) {
    // Sorts the caller's list in place. A duplicate is not a successor, so 4, 4 gives two runs of
    // one sector each.
    std::sort(sectors.begin(), sectors.end());
    DWORD count = 0;
    for (std::size_t i = 0; i < sectors.size();) {
        std::size_t end = i + 1;
        // A run's count is 32 bits: a longer stretch starts a new run.
        while (end < sectors.size() && sectors[end] == sectors[end - 1] + 1 &&
               end - i < 0xFFFFFFFFu)
            ++end;
        if (!runs.empty()) {
            // Reached when another run is waiting but the output is full; the rest is dropped and
            // the count equals runs.size().
            if (count == runs.size()) break;
            runs[count] = VXDRV_sector_run{sectors[i], DWORD(end - i)};
        }
        ++count;
        i = end;
    }
    return count;
}

DWORD crypt_chunk_size(DWORD limit, std::uint64_t count) noexcept {
    if (limit == 0) return 0;
    const std::uint64_t tenth = count / 10;
    // With a limit of 960, 5000 sectors give 500 and 15 give 1. A tenth below 1 is raised to 1 so
    // that a step makes progress.
    if (tenth < limit) return DWORD(std::max<std::uint64_t>(tenth, 1));
    return limit;
}
