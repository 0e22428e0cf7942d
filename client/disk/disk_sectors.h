#pragma once
// The disk object's decisions that need no driver: whether a sector before
// the first partition may take the disk information, how a sector list
// becomes runs, and how large each conversion chunk is.

#include <cstdint>
#include <span>

#include "vaultrix/driver_records.h"
#include "win32/types.h"

// A sector may be overwritten when every byte is zero or it is a sealed
// chained sector of this system (magic at 480 and a checksum that sums to 0).
// Anything else, including foreign data that starts with zeros, is in use.
bool is_sector_free(std::span<const std::uint8_t, 512> sector) noexcept;

// Sorts `sectors` ascending and joins consecutive sectors into runs. With an
// empty `runs` only counts; otherwise fills at most runs.size() runs. Returns
// the number of runs counted or stored.
DWORD coalesce_sector_list(std::span<std::uint64_t> sectors,
                           std::span<VXDRV_sector_run> runs = {});

// The sectors one conversion step covers for a run of `count` sectors: a
// tenth of the run (at least 1) while that is below the driver's `limit`,
// else the limit. A limit of 0 gives 0.
DWORD crypt_chunk_size(DWORD limit, std::uint64_t count) noexcept;
