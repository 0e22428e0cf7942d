#pragma once
// A disk's crypt runs: the sector ranges that are encrypted on the disk, kept
// in ascending order of first sector, never overlapping, touching runs joined
// when a range is added. At most 30 runs; callers hold the disk lock or own
// the list, and refuse a change while 30 runs are held (0xe0020013).

#include "nt/ntddk.h"
#include "vaultrix/driver_records.h"

// Marks [first, first + count) as encrypted. Adds at most one run. 0, or
// 0xe0020013 with the list unchanged when the result would hold 31 runs.
// A range reaching past the last sector number is cut at it. No run grows
// past 0xFFFFFFFF sectors: where a join would, the runs stay apart.
ULONG vxdrv_region_list_add(VXDRV_disk_state* runs, ULONG64 first, ULONG count);

// Marks [first, first + count) as clear. Adds at most one run (splitting
// one); 0, or 0xe0020013 with the list unchanged when that run has no room.
// Slots past the last run are left zero by both.
ULONG vxdrv_region_list_remove(VXDRV_disk_state* runs, ULONG64 first, ULONG count);

// 1 when a run holds the sector.
ULONG vxdrv_region_list_contains(const VXDRV_disk_state* runs, ULONG64 sector);

// 1 when the list is one these operations can work on: at most 30 runs, each
// non-empty, ending within the sector numbers, in order and apart.
ULONG vxdrv_region_list_valid(const VXDRV_disk_state* runs);
