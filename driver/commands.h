#pragma once
// The control device's two request forms: acceptance of IOCTL_VXDRV_COMMAND
// and IOCTL_VXDRV_PARTITION_REGIONS, the dispatcher over the protocol's one
// command table, and every command's handler. A command's outcome travels
// in the request buffer; the request itself succeeds once it is accepted.
//
// Every handler runs at PASSIVE_LEVEL in the sender's thread, reads no
// further than the input length and writes no further than the output
// length, both of which the dispatcher has checked against the command's
// minimum. A handler that names a disk holds a reference on it while it
// works and drops it on every path.

#include "nt/ntddk.h"
#include "vaultrix.h"

// The status of a command whose work belongs to a part of the driver that
// is not in this build (STATUS_NOT_IMPLEMENTED).
inline constexpr ULONG VXDRV_STATUS_NOT_AVAILABLE = 0xC0000002;

// Serves a request to the control device and completes it. An accepted
// request completes with STATUS_SUCCESS and the output length; anything
// else (another code, short lengths, no buffer, a header size other than
// 76) with STATUS_INVALID_PARAMETER and no data.
NTSTATUS vxdrv_control_request(PIRP irp);

// Runs the command named in the header of `buffer`, which holds
// max(input_length, output_length) bytes. 0xe0020003 for lengths below the
// header or the command's minimum, 0xe0020002 for a number not in the
// table, 0xe0020021 for a privileged command from an unprivileged caller or
// a kernel-only command from user mode (`requestor`, or the thread's
// previous mode, not KernelMode); else the handler's status. Failures are
// traced with the command's name, never with its data.
ULONG vxdrv_dispatch_command(PVOID buffer, ULONG input_length, ULONG output_length,
                             KPROCESSOR_MODE requestor);

// A VXDRV_partition_request in `buffer` (max of both lengths, at least 24
// bytes): sub-command 0 queries whether a crypt run touches a partition,
// 1 (privileged) drops the partition's range from the crypt runs; other
// sub-commands 0xe0020002.
ULONG vxdrv_partition_request(PVOID buffer, ULONG input_length, ULONG output_length);

// The clear's work once its partition is found, holding the disk's record
// mutex: 0xe0020013 when the disk holds 30 runs; else drops the sectors
// {first, count} from its runs under the disk lock and rewrites its
// information record. A failed write puts the runs back; its status.
ULONG vxdrv_clear_partition_runs(vxdrv_device_extension* disk, ULONG64 first, ULONG count);

// ---- handlers, one per command ------------------------------------------------------

using vxdrv_command_handler = ULONG (*)(UCHAR* buffer, ULONG input_length, ULONG output_length);

ULONG vxdrv_cmd_get_version(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_get_disks(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_create_disk_info(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_get_disk_info(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_set_disk_info(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_get_info_sectors(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_clear_disk_info(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_get_disk_state(UCHAR* buffer, ULONG input_length, ULONG output_length);
// Runs must number at most 30, each non-empty, ascending, without overlap
// and without passing the end of a u64 sector number; else 0xe0020003.
ULONG vxdrv_cmd_set_disk_state(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_get_partitions(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_get_algorithms(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_set_key(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_get_key(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_sector_io(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_crypt_sectors(UCHAR* buffer, ULONG input_length, ULONG output_length);
// A count whose runs do not fit in the input gives 0xe0020004, compared in
// 64-bit arithmetic so no count wraps past the check.
ULONG vxdrv_cmd_set_reserved_regions(UCHAR* buffer, ULONG input_length, ULONG output_length);
// Mode 1 arms the locator afresh; every other mode disarms it and keeps
// the located-sector table.
ULONG vxdrv_cmd_sector_locator(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_get_located_sectors(UCHAR* buffer, ULONG input_length, ULONG output_length);
// Mode 0 reads; any other mode checks the caller and writes. Both under the
// driver-wide lock.
ULONG vxdrv_cmd_boot_flags(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_get_vxfs_volume(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_mount_vxfs(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_dismount_vxfs(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_vxfs_sector_io(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_get_power_fail(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_clear_power_fail(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_set_crypt_slot(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_get_crypt_slot(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_set_boot_handover(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_get_boot_handover(UCHAR* buffer, ULONG input_length, ULONG output_length);
ULONG vxdrv_cmd_get_dump_callbacks(UCHAR* buffer, ULONG input_length, ULONG output_length);
