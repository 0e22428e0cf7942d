#pragma once
// Converting a disk region in place, one step at a time, so that a power cut
// at any moment loses nothing: the step records the checksums of its sectors
// and itself before it rewrites them, and commits by rewriting the record
// with the new runs. vxdrv_recover_power_fail (power_fail.h) undoes a step
// that never reached its commit.

#include "nt/ntddk.h"
#include "vaultrix.h"

// The most bitmap bytes one step touches: (conversion limit + 7) / 8.
inline constexpr ULONG VXDRV_STEP_BITMAP_BYTES = (VXDRV_MAX_INFO_SECTORS * 120 + 7) / 8;

// Crypts in place the sectors of `buffer` (count sectors from `first`) that
// are not yet in the wanted state: encrypting, those no run of `runs` holds;
// decrypting, those a run holds. Sectors of the disk's reserved regions
// (copied under the disk lock) are left alone. Each sector is crypted with
// the boot key's snapshot and the low 32 bits of its own number as its
// block number, as the read and write path crypts it. Marks every sector it
// changed in `changed` (bit i mod 8 of byte i / 8; may be null; the caller
// zeroes it) and stores 0 or the first failing call's status in `status`
// (may be null; 0xe002001A without a key, 0xe0000001 without memory for
// the reserved regions' copy; the buffer is then partly converted).
// 1 when any sector was changed.
ULONG vxdrv_convert_buffer(vxdrv_device_extension* disk, const VXDRV_disk_state* runs,
                           ULONG encrypt, ULONG64 first, ULONG count, PVOID buffer,
                           UCHAR* changed = nullptr, ULONG* status = nullptr);

// One conversion step (VXDRV_CRYPT_SECTORS), at PASSIVE_LEVEL with no lock
// held; it waits for disk I/O. `bitmap` has room for (count + 7) / 8 bytes
// and is zeroed here; a sector's bit is set when its read or write failed.
// Refused before any I/O:
//   0                count 0
//   0xe0020003       first + count past the last sector number
//   0xe0020016       another step or a recovery holds the disk's record,
//                    a step's range is set, a request in flight overlaps
//                    the step, or a VXFS transfer runs on the disk
//   0xe0020014       count above the conversion limit
//   0xe002001a       no boot key
//   0xe0020015       a recorded step awaits its recovery, or the record of
//                    the last commit could not be written and still cannot
//   0xe0020013       30 runs held
//   0xe0000001       no memory
// After that, on any failure the disk and its runs are as before the step:
//   0xe0020007       a sector could not be read: nothing written
//   0xe0020008       a sector could not be written back: the written ones
//                    were turned back by the recovery, which leaves the
//                    power-fail state set (0xe0020015 later) only when it
//                    failed itself
//   checksum or record write errors (nothing written back; a failed record
//   write leaves the power-fail state set in memory until a recovery)
// An error of the commit write is returned with the step applied in memory
// and the record marked for rewriting (0xe0020015 until a rewrite works);
// a restart before that turns the step back.
// Reads and writes that touch the step wait on the held list and are sent
// again at the end.
ULONG vxdrv_crypt_sectors(vxdrv_device_extension* disk, ULONG encrypt, ULONG64 first,
                          ULONG count, UCHAR* bitmap);

// Frees the step buffer the disk's first step made (none is ignored); the
// disk's end does this. Record mutex held, or the disk past its last use.
void vxdrv_release_step_buffer(vxdrv_device_extension* disk);

// A raw transfer of a VXFS volume's sectors on its host disk (as
// vxdrv_sector_io): it first waits, at PASSIVE_LEVEL, while the range
// overlaps a running step or recovery, and while it runs no step starts, so
// no sector of a step changes between its checksums and its commit.
ULONG vxdrv_vxfs_sector_io(vxdrv_device_extension* disk, ULONG read, ULONG64 first, ULONG count,
                           PVOID buffer);
