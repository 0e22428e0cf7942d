#pragma once
// The console's own FAT32 formatter for recovery media above 20 MiB: the
// drive's volume device is opened exclusively and locked, a FAT32 volume is
// written over the partition, its partition type becomes 0x0C, and the
// volume is dismounted (the next open mounts the new file system) and
// unlocked.

#include "disk/fat_formatter.h"
#include "format_progress_sink.h"
#include "win32/disk_io.h"

// What a drive's geometry and partition make of the format: a failure code,
// a size too small for a sound FAT32 volume, or the layout and the boot
// sector's drive fields.
struct VXLX_fat32_plan {
    DWORD code = 0;          // 0 or a VXLX_FORMAT_ code
    bool too_small = false;  // left to the system formatter
    VXLX_fat_layout layout;
    VXLX_fat_geometry geometry;
};

// Pure: a sector size other than 512 fails; the length is taken in whole
// sectors; fewer than 65,536 sectors, fewer than 65,525 clusters or a FAT
// too small for them is too small; 0xFFFFFFFF sectors or more fails.
VXLX_fat32_plan fat32_plan(const DISK_GEOMETRY& geometry, const PARTITION_INFORMATION& partition);

enum class VXLX_fat32_outcome { formatted, too_small };

// Formats drive `letter` ('A'-'Z') reporting progress 10, 20, 30, 40, 60,
// 75, 90 and 100, then done. Too small: the device is unlocked and closed
// with nothing written and nothing more reported. A failure throws its
// VXLX_FORMAT_ code (VXLX_error) with the device unlocked once locked and
// closed, before done. `clock` gives the local time of the volume id (the
// platform's by default). Runs on any thread; the caller keeps one format
// of a drive at a time.
VXLX_fat32_outcome fat32_format(char letter, VXLX_format_progress_sink& sink,
                                VXLX_fat_formatter::LocalClock clock = {});
