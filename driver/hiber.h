#pragma once
// Hibernation and crash-dump support. Dump and hibernation writes bypass the
// disk stack through a second copy of the disk's port driver; before 6.0 the
// driver learns that driver's name from the dump-pointer request, replaces
// the entry of its dump copy when it loads, and wraps the routines the entry
// hands out so every dump write is encrypted by the disk's crypt runs. Kernel
// callers outside this system get write callbacks that do the same in place.

#include "machine/dump_port.h"
#include "nt/ntddk.h"

inline constexpr ULONG VXDRV_DUMP_BUFFER_SIZE = 65536;
inline constexpr USHORT VXDRV_DUMP_NAME_CHARS = 64;

// DumpSupport bits.
inline constexpr ULONG VXDRV_DUMP_INTERCEPT = 1;
inline constexpr ULONG VXDRV_DUMP_DROP_WRITE_PENDING = 2;
inline constexpr ULONG VXDRV_DUMP_WITHOUT_KEY = 4;

// One hooked dump driver: its entry slot and the routines it handed out.
struct vxdrv_dump_slot {
    nt::IMAGE_ENTRY_ROUTINE* replacement;  // vxdrv_dump_entry_hook_a / _b
    UCHAR hooked;
    nt::IMAGE_ENTRY_ROUTINE* saved_entry;     // what the slot held before the hook
    nt::IMAGE_ENTRY_ROUTINE** entry_address;  // the image's entry slot
    PDEVICE_OBJECT disk;                      // the dump disk at hook time, referenced
    LONG64 partition_offset;                  // bytes, from the open routine
    DUMP_DRIVER_WRITE* write;
    DUMP_DRIVER_OPEN* open;
    DUMP_DRIVER_FINISH* finish;
    DUMP_DRIVER_WRITE_PENDING* write_pending;
};

// Driver-wide dump state. Not locked: the notification and the completion
// run in ordinary kernel threads one at a time, the wrapped routines in the
// dump stack's single-threaded environment.
struct vxdrv_dump_state {
    ULONG dump_support;
    WCHAR driver_name[VXDRV_DUMP_NAME_CHARS];
    USHORT driver_name_chars;  // 0: no dump driver to hook
    PDEVICE_OBJECT dump_disk;  // referenced
    vxdrv_dump_slot slots[2];
    ULONG slot_counter;        // 0 until the first hook, then 1
    vxdrv_dump_slot* current;  // the slot whose replacement entry ran last
    // Work copy, saved copy and the copy of a write-pending buffer, each
    // VXDRV_DUMP_BUFFER_SIZE bytes of non-paged pool: allocated when a dump
    // driver is hooked (the open replacement allocates what is missing),
    // freed by the finish replacement.
    UCHAR* work;
    UCHAR* saved;
    UCHAR* pending_copy;
    // The caller's buffer encrypted in place by a write-pending START and
    // not yet put back (none when nothing is pending).
    UCHAR* pending_data;
    ULONG pending_length;
};

// Reset by every vxdrv_hiber_init.
extern vxdrv_dump_state vxdrv_dump;

// Called once by DriverEntry (service key or none). Below 6.0 DumpSupport is
// 1 or the service key's REG_DWORD; from 6.0 it is 0 without reading it.
// Clears both slots and, when DumpSupport is not 0, registers
// vxdrv_image_load_notify (never unregistered).
void vxdrv_hiber_init(HANDLE service_key);

// Seen first by the device control of disk filters: takes
// IOCTL_SCSI_GET_DUMP_POINTERS when bit 0 is set, passes it down under the
// remove lock with vxdrv_hiber_completion for success, and gives the lower
// driver's status in `status`. Anything else, and every device that is not a
// disk filter with a lower device, is not taken (false).
bool vxdrv_intercept_dump_pointers(PDEVICE_OBJECT device, PIRP irp, NTSTATUS* status);
// Notes the dump driver's name (the last component of the answer's device's
// driver name, cut to 64 characters; "diskdump" for an answer without a
// device) and the dump disk. STATUS_SUCCESS.
NTSTATUS vxdrv_hiber_completion(PDEVICE_OBJECT device, PIRP irp, PVOID context);

// Hooks the next kernel image whose base name (after the last backslash, up
// to the first dot) equals the noted dump driver name, ignoring case: slot 1
// the first time, slot 2 for good (a reused slot is put back first). Stops
// without a boot key unless bit 2 is set.
void vxdrv_image_load_notify(PUNICODE_STRING full_name, HANDLE process_id, PIMAGE_INFO info);

// The replacement entries and their common body: put the entry back, run
// it, and on success wrap the routines it filled in the context.
NTSTATUS vxdrv_dump_entry_hook_a(PVOID argument1, PVOID argument2);
NTSTATUS vxdrv_dump_entry_hook_b(PVOID argument1, PVOID argument2);
NTSTATUS vxdrv_dump_entry_common(vxdrv_dump_slot* slot, PVOID argument1, PVOID argument2);
// Puts the slot's saved entry back and clears its hooked flag (nothing when
// the flag is clear).
void vxdrv_patch_image(vxdrv_dump_slot* slot);

// The wrapped routines of the current slot. Writes and write-pending STARTs:
//   STATUS_INSUFFICIENT_RESOURCES  unmappable MDL, missing MDL or buffers, or
//                                  more than 64 KiB (nothing written)
//   STATUS_INVALID_PARAMETER       no offset, or not whole sectors
//   STATUS_DEVICE_NOT_READY        touches a run while no boot key is set
//   STATUS_DEVICE_DATA_ERROR       the encryption failed (nothing written)
// The caller's data is unchanged after a write; after a write-pending START
// it stays encrypted until the matching FINISH puts it back (a second START
// puts the pending one back first, so nothing is encrypted twice).
BOOLEAN vxdrv_dump_open_hook(LARGE_INTEGER partition_offset);
NTSTATUS vxdrv_dump_write_hook(PLARGE_INTEGER disk_byte_offset, PMDL mdl);
VOID vxdrv_dump_finish_hook();
NTSTATUS vxdrv_dump_write_pending_hook(LONG action, PLARGE_INTEGER disk_byte_offset, PMDL mdl,
                                       PVOID local_data);

// The back end of VXDRV_GET_DUMP_CALLBACKS over the 86-byte block: 0xC00000BB
// for a size below 86 or a disk number of no live disk; else 0 with the
// start, write and finish fields holding nt::register_callback handles and
// the context the disk number.
ULONG vxdrv_dump_crypt_callbacks(UCHAR* block);
// Start and finish callbacks: STATUS_SUCCESS, nothing done.
NTSTATUS vxdrv_dump_noop_callback(PVOID context);
// Encrypts the MDL's pages in place by the crypt runs of disk `context`
// (a disk number) from sector offset / 512; no partition offset. Holds a
// disk reference for the call: STATUS_NO_SUCH_DEVICE once the disk is gone,
// STATUS_INSUFFICIENT_RESOURCES for an MDL that cannot be mapped,
// STATUS_INVALID_PARAMETER for a missing offset or partial sectors,
// STATUS_DEVICE_NOT_READY / STATUS_DEVICE_DATA_ERROR as for the write
// replacement; no size limit (nothing is copied).
NTSTATUS vxdrv_dump_write_callback(PVOID context, PLARGE_INTEGER disk_byte_offset, PMDL mdl);
