// The whole-range transfer and its sector-by-sector fallback.

#include "raw_retry.h"

#include "utils.h"

// Passes over failed sectors instead of stopping, so one bad sector does not keep the rest of the
// range from being moved.
ULONG vxdrv_raw_io_retry(vxdrv_device_extension* disk, ULONG read, ULONG64 first, ULONG count,
                         PVOID buffer, UCHAR* bitmap, ULONG sector_mode) {
    if (sector_mode == 0) {
        // This request ignores the bitmap; bits already set there hold sectors back only in mode
        // 1.
        if (vxdrv_sector_io(disk, read, first, count, buffer) == 0) return 0;
        sector_mode = 1;
    }
    auto* bytes = static_cast<UCHAR*>(buffer);
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR bit = static_cast<UCHAR>(1u << (i % 8));
        // For i = 10 this tests 0x04 in byte 1.
        if (bitmap[i / 8] & bit) continue;
        if (vxdrv_sector_io(disk, read, first + i, 1, bytes + SIZE_T{i} * VXDRV_SECTOR_SIZE) != 0)
            bitmap[i / 8] |= bit;
    }
    return sector_mode;
}
