#pragma once
// The small kernel services every part of the driver uses: pool memory,
// the two spin locks, locked buffers, synchronous requests to other
// drivers, the reference-counted disk table, raw sector transfers,
// partition lists with drive letters and bus codes, service-key values and
// the caller check of privileged commands.
//
// Everything that sends a request, waits or touches the registry runs at
// PASSIVE_LEVEL and never under either spin lock.

#include "nt/ntddk.h"
#include "vaultrix.h"

inline constexpr ULONG VXDRV_POOL_TAG = nt::pool_tag("Ddk ");

// ---- memory and locks -----------------------------------------------------------

// Non-paged pool tagged "Ddk "; none for a size of 0 or when the pool refuses.
PVOID vxdrv_alloc(SIZE_T size);
// Ignores none.
void vxdrv_free(PVOID pointer);

// The driver-wide spin lock; its saved IRQL lives in the driver state.
void vxdrv_lock_global();
void vxdrv_unlock_global();
// The disk's spin lock; its saved IRQL lives in the extension.
void vxdrv_lock_disk(vxdrv_device_extension* disk);
void vxdrv_unlock_disk(vxdrv_device_extension* disk);

// A pool buffer with an MDL whose pages are locked for modify access; none
// (and nothing left behind) when the MDL cannot be made or locking fails.
PVOID vxdrv_alloc_locked_buffer(ULONG length, PMDL* mdl);
void vxdrv_free_locked_buffer(PMDL mdl, PVOID buffer);

// ---- requests to other drivers --------------------------------------------------

// The device a name leads to, or none. No reference is kept.
PDEVICE_OBJECT vxdrv_get_device(PCWSTR name);
// Completes with no priority boost; returns `status`.
NTSTATUS vxdrv_complete_irp(PIRP irp, NTSTATUS status, ULONG_PTR information);
// Sends a synchronous request built with `event` and `io_status` and waits
// for it when it pends; its final status.
NTSTATUS vxdrv_call_and_wait(PDEVICE_OBJECT device, PIRP irp, PKEVENT event,
                             PIO_STATUS_BLOCK io_status);
// An ordinary device-control request, waited for; its final status, or
// STATUS_INSUFFICIENT_RESOURCES when it cannot be built. `information`,
// when given, receives the bytes the device returned.
NTSTATUS vxdrv_device_io_control(PDEVICE_OBJECT device, ULONG code, PVOID input,
                                 ULONG input_length, PVOID output, ULONG output_length,
                                 ULONG_PTR* information = nullptr);
// True when the geometry request succeeds with a whole record that says
// 512 bytes per sector.
bool vxdrv_has_512_byte_sectors(PDEVICE_OBJECT device);

// ---- the disk table -------------------------------------------------------------

// Disk numbers of the occupied slots among the first min(room, 128).
ULONG vxdrv_list_disks(ULONG* numbers, ULONG room);
// The live (not removed, still referenced) disk of that number with one
// more reference, or none.
vxdrv_device_extension* vxdrv_ref_disk(ULONG disk_number);
// Drops a reference. The last one of a removed disk takes it out of its
// table slot (only if the slot still holds it), dismounts its VXFS volume,
// detaches it, frees its reserved regions and deletes its device.
void vxdrv_unref_disk(vxdrv_device_extension* disk);
// Puts a started disk's filter in the slot of its number. False when the
// number is not below 128.
bool vxdrv_insert_disk(vxdrv_device_extension* disk);

// Raw transfer to the disk's lower device, bypassing the filter: 0,
// 0xe0020007 (read failed), 0xe0020008 (write failed) or 0xe0000001.
// `stack_flags` go on the request's stack location (SL_WRITE_THROUGH: the
// write is on the medium when it completes, past any write cache). The
// transfer uses `buffer` itself, so a failed read may leave it partly written.
ULONG vxdrv_sector_io(vxdrv_device_extension* disk, ULONG read, ULONG64 first_sector,
                      ULONG count, PVOID buffer, UCHAR stack_flags = 0);
// IRP_MJ_FLUSH_BUFFERS to the disk's lower device: every write it has
// acknowledged is on the medium. 0, 0xe0020008 or 0xe0000001.
ULONG vxdrv_flush_disk(vxdrv_device_extension* disk);

// ---- partitions and drive letters -----------------------------------------------

// Fills bytes 0-33 of up to `room` 98-byte partition entries at `entries`
// (the drive letter only for recognised partitions) and sets `count` to the
// number of partitions with a length. 0, 0xe0020004 when they did not all
// fit, 0xe0020009 when the disk answers neither layout request, 0xe0000001.
ULONG vxdrv_get_partitions(vxdrv_device_extension* disk, ULONG room, UCHAR* entries,
                           ULONG* count);
// The bus code of the partition entries (0 unknown ... 9 PCMCIA).
UCHAR vxdrv_bus_code(vxdrv_device_extension* disk);
// Upper-case letter whose link leads to the volume, or 0.
UCHAR vxdrv_volume_letter(PDEVICE_OBJECT volume);
UCHAR vxdrv_partition_letter(vxdrv_device_extension* disk, ULONG partition_number);
// Bit (letter - 'A') for every drive-letter link whose target is `name`.
// `buffer` is scratch room for the link targets.
ULONG vxdrv_find_dos_link(PCUNICODE_STRING name, PWSTR buffer, USHORT buffer_length);

// ---- the service key ------------------------------------------------------------

// Read access; none when it cannot be opened.
HANDLE vxdrv_open_service_key(PUNICODE_STRING registry_path);
// Stores the value only when it is a REG_DWORD (else
// STATUS_OBJECT_TYPE_MISMATCH and `value` unchanged).
NTSTATUS vxdrv_reg_read_dword(HANDLE key, PCWSTR name, ULONG* value);
// A REG_BINARY value into `buffer` of *length bytes; a longer value gives
// STATUS_BUFFER_OVERFLOW with the first *length bytes. *length becomes the
// number of bytes copied (0 on failure or for another type).
NTSTATUS vxdrv_reg_read_binary(HANDLE key, PCWSTR name, PVOID buffer, ULONG* length);
NTSTATUS vxdrv_reg_write_binary(HANDLE key, PCWSTR name, const void* data, ULONG length);

// ---- the caller check -----------------------------------------------------------

// 0 for a caller with the load-driver privilege or the local system,
// else 0xe0020021.
ULONG vxdrv_check_caller();
bool vxdrv_caller_has_privilege();
bool vxdrv_caller_is_system();
