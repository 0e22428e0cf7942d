#pragma once
// A disk's two chained records as the driver keeps them: the information
// record over the info sectors (type 1) and the power-fail checksums over the
// power-fail sectors (type 2), read and written through the shared chain code
// with the disk's scratch sector and raw lower-device I/O. Every write covers
// the whole sector list, so the last listed sector carries the end marker.
//
// Each function here bug-checks unless the calling thread holds the disk's
// record mutex (record_lock.h); none takes the disk lock across I/O.
// Errors: 0xe002000b data longer than its sectors hold, 0xe002000e-0xe0020011
// chain checks (0xe002000e also for a chain longer than its limit), and the
// raw transfer's 0xe0020007, 0xe0020008, 0xe0000001.

#include "nt/ntddk.h"
#include "vaultrix.h"

// The byte the pre-boot loader prints for every sector of the driver's records.
inline constexpr UCHAR VXDRV_CHAIN_DISPLAY = 0x20;
// Checksums one power-fail sector holds.
inline constexpr ULONG VXDRV_CHECKSUMS_PER_SECTOR = 120;

// s = (s rotated right by one) + b over the sector's first 128 bytes.
ULONG vxdrv_sector_checksum(const UCHAR* sector);
// The most sectors one conversion step may cover: power-fail sectors x 120.
ULONG vxdrv_pf_capacity(const vxdrv_device_extension* disk);

// Follows the chain of `type` from `first`, storing at most `limit` sectors
// (and never more than 64) in `sectors`; `count` is the number stored, also
// on failure.
ULONG vxdrv_walk_chain(vxdrv_device_extension* disk, ULONG64 first, UCHAR type,
                       ULONG64* sectors, ULONG* count, ULONG limit);

// Reads `length` bytes of the record of `type` over the listed sectors
// (`read` non-zero) or writes them as the whole record over every listed
// sector, those past the data with length 0.
ULONG vxdrv_chain_io(vxdrv_device_extension* disk, UCHAR type, ULONG read,
                     const ULONG64* sectors, ULONG count, PVOID data, ULONG length);

// An empty record of `type` over every listed sector.
ULONG vxdrv_format_chain(vxdrv_device_extension* disk, UCHAR type, const ULONG64* sectors,
                         ULONG count);

// The extension's information record, as 480 bytes over the info sectors.
ULONG vxdrv_write_disk_info(vxdrv_device_extension* disk);

// The checksums of the `n` sectors in `sectors` (n x 512 bytes) over the
// power-fail sectors, 120 to a sector; 0xe002000b when n is above the
// conversion limit (nothing written).
ULONG vxdrv_pf_save_checksums(vxdrv_device_extension* disk, ULONG n, const UCHAR* sectors);
// The same in two parts: the checksums of `n` sectors, 4 little-endian bytes
// each into `out` (no I/O, shared with the crypt workers), and writing those
// `n` checksums over the power-fail sectors (n at least 1).
void vxdrv_pf_checksums(const UCHAR* sectors, ULONG n, UCHAR* out);
ULONG vxdrv_pf_write_checksums(vxdrv_device_extension* disk, ULONG n, const UCHAR* checksums);
// The first `n` checksums saved, into `checksums`.
ULONG vxdrv_pf_read_checksums(vxdrv_device_extension* disk, ULONG n, ULONG* checksums);
