#pragma once
// Raw transfer of a range with a per-sector fallback, for conversion steps:
// sectors that cannot be read are marked and then never written back.

#include "nt/ntddk.h"
#include "vaultrix.h"

// Moves `count` sectors from `first` between the disk's lower device and
// `buffer` (count x 512 bytes; `read` non-zero reads). Sector mode 0 tries
// the whole range in one request and falls back to mode 1 when it fails;
// mode 1 transfers sector by sector those whose bit is clear in `bitmap`
// (bit i mod 8 of byte i / 8 for sector first + i, at least (count + 7) / 8
// bytes) and sets the bit of each one that fails. Returns the mode used;
// failures are reported only through the bitmap. PASSIVE_LEVEL, no locks held.
ULONG vxdrv_raw_io_retry(vxdrv_device_extension* disk, ULONG read, ULONG64 first, ULONG count,
                         PVOID buffer, UCHAR* bitmap, ULONG sector_mode);
