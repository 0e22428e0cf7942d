#pragma once
// Taking over the pre-boot hook's record: found in the driver's patch area,
// in low memory or in the service key's Int13Data value, matched against
// the known hook layouts and read into the driver-wide hand-over values.
// Runs once, in the driver entry, before any disk starts.

#include "nt/ntddk.h"
#include "vaultrix/driver_records.h"
#include "vaultrix/handover_constants.h"

using vxdrv_hook_layout = VXHO_layout;

// 1 when a record was found and a layout matched it (the values are then
// taken and the patch area wiped), else 0 with every value at its default.
// `service_key` may be none: then neither HookPatchingFlags nor Int13Data is used.
ULONG vxdrv_read_hook_record(HANDLE service_key);

// The image form: packs the payloads of marker blocks 2 to 9 to the start
// of the patch area when they hold a record; sets the hook-found flag.
void vxdrv_compact_patch_area();

// The low-memory form: the highest record in 576..636 KB is copied (4096
// bytes) to the start of the patch area.
void vxdrv_find_hook_in_memory();
// A read-only view of the 64 KB from 0x90000, or none (traced).
PVOID vxdrv_map_low_memory();

// The registry form: takes a record from Int13Data when none was found yet,
// then always rewrites the value (48 marker blocks, or 6144 zeros with bit 0
// of `patching_flags`), so a record there serves one boot only.
void vxdrv_replay_int13data(HANDLE service_key, ULONG patching_flags);

// The matching row of the layout table, or none.
const vxdrv_hook_layout* vxdrv_find_hook_layout();

// For a version-4 hook: replaces `state` with the old EPT's runs of that
// disk number and returns 1; entries without a key number or whose end is
// not past their first sector are skipped. Else 0, `state` untouched.
ULONG vxdrv_apply_old_ept(ULONG disk_number, VXDRV_disk_state* state);

// Copies `length` bytes of the compact record from `offset`; 0 and nothing
// copied while no record is held or when the range leaves the patch area.
ULONG vxdrv_hook_read(ULONG offset, ULONG length, PVOID destination);
// 1 when the record holds those bytes (at most 32) at that offset.
ULONG vxdrv_hook_compare(ULONG offset, const void* bytes, ULONG length);
