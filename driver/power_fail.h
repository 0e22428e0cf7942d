#pragma once
// Turning back a conversion step that a power cut (or a failed write-back)
// interrupted between its power-fail record and its commit, at the disk's
// start (right after the information record is loaded) and through
// VXDRV_CLEAR_POWER_FAIL.
// Everything here runs at PASSIVE_LEVEL with no spin lock held.

#include "nt/ntddk.h"
#include "vaultrix.h"

// The recorded step's sectors whose checksum differs from the saved one are
// crypted back (decrypted after an encrypting step, encrypted after a
// decrypting one) and written raw; then the power-fail state, first sector
// and count are cleared and the record written (set back when that write
// fails). The runs are not touched. The caller holds the record mutex.
//   0           nothing recorded, or recovered
//   0xe002001a  no boot key: nothing changes
//   0xe0020022  a sector does not return to its checksum: the state stays set
//   0xe0000001, read/write and chain errors: the state stays set
// Holds no reads or writes back: at start none can reach the disk yet; a
// live disk goes through vxdrv_clear_power_fail.
ULONG vxdrv_recover_power_fail(vxdrv_device_extension* disk);

// VXDRV_CLEAR_POWER_FAIL's back end on a live disk: rewrites a record whose
// commit write failed, then recovers with the recorded range set as the
// conversion range, so reads and writes of it wait and are sent again after.
// 0xe0020016 when a step or recovery holds the record, or requests in flight
// overlap the recorded range (nothing changes); else as the recovery.
ULONG vxdrv_clear_power_fail(vxdrv_device_extension* disk);

// Sets the power-fail state, first sector and count in memory, under the
// disk lock; the record on disk is not written.
void vxdrv_set_power_fail(vxdrv_device_extension* disk, UCHAR state, ULONG64 first, ULONG count);

// Writes the record again when a commit write failed (record_dirty): 0 when
// it is clean or the write succeeded, else the write's error. Record mutex held.
ULONG vxdrv_flush_dirty_record(vxdrv_device_extension* disk);

