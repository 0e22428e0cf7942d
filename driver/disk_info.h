#pragma once
// A disk's information record: its 480-byte form, finding and loading it at
// start, creating it from the lists the client library chose, and the
// information commands' operations. A disk has information while its info
// sector count is not 0.
//
// Everything that reads or writes the disk (load, read_at, create, set) must
// be called with the disk's record mutex held (record_lock.h), at
// PASSIVE_LEVEL; the record itself is copied and changed under the disk lock.

#include "nt/ntddk.h"
#include "vaultrix.h"

inline constexpr ULONG VXDRV_INFO_RECORD_SIZE = 480;
inline constexpr char VXDRV_INFO_SIGNATURE[16] = "VaultrixDiskInf";
inline constexpr USHORT VXDRV_INFO_VERSION = 0x0100;

// The little-endian packed form and back. Decoding keeps every field as it
// is found (a run count above 30 included); vxdrv_info_record_check judges it.
void vxdrv_encode_info_record(const vxdrv_info_record& record,
                              UCHAR out[VXDRV_INFO_RECORD_SIZE]);
void vxdrv_decode_info_record(const UCHAR in[VXDRV_INFO_RECORD_SIZE],
                              vxdrv_info_record& record);

// 0 for a record the driver can use with `power_fail_capacity` checksums of
// room, else 0xe002000c: a wrong signature, a version whose high byte is not
// 1, a power-fail state above 2, a step of a recorded state larger than the
// room or ending past the sector numbers, or runs that are more than 30,
// unordered, overlapping or ending past the sector numbers.
ULONG vxdrv_info_record_check(const vxdrv_info_record& record, ULONG power_fail_capacity);

// At start, before the disk enters the disk table: the old hand-over's runs
// when the hook was of version 4 (then no record is read), else the record at
// the sector that sector 0's boot record names, else the first of sectors
// 1-62 that holds one. 0 when a record or the old runs were taken; else
// 0xe002000a and the disk has no information and no runs.
ULONG vxdrv_load_disk_info(vxdrv_device_extension* disk);

// Loads the record whose chain starts at `sector`, with both sector lists. On
// any failure the disk has no information (its runs are kept) and the error
// is returned; a record that fails vxdrv_info_record_check gives 0xe002000c.
ULONG vxdrv_read_disk_info_at(vxdrv_device_extension* disk, ULONG64 sector);

// VXDRV_CREATE_DISK_INFO. Refused before anything changes: a count of 0
// (0xe002000b), above 64 (0xe0020003), a sector 0 or one listed twice in
// either or both lists (0xe002000d). Then the information is cleared (with
// the runs when `clear_runs`), both chains are formatted and the new record
// written; any failure there leaves the disk without information.
ULONG vxdrv_create_disk_info(vxdrv_device_extension* disk, ULONG info_count,
                             const ULONG64* info_sectors, ULONG power_fail_count,
                             const ULONG64* power_fail_sectors, ULONG clear_runs,
                             const VXDRV_disk_info& disk_info);

// Forgets the record and both sector lists; the runs too when `clear_runs`.
void vxdrv_clear_disk_info(vxdrv_device_extension* disk, ULONG clear_runs);

// 0, or 0xe002000a without information.
ULONG vxdrv_get_disk_info(vxdrv_device_extension* disk, VXDRV_disk_info* disk_info,
                          ULONG* conversion_limit);
// Replaces the disk's VXDRV_disk_info and writes the record; when the write
// fails the in-memory one is put back and the write error returned.
ULONG vxdrv_set_disk_info(vxdrv_device_extension* disk, const VXDRV_disk_info& disk_info);
// VXDRV_CLEAR_DISK_INFO: zeroes the information and power-fail sectors on
// disk, then forgets the record and both lists (the runs stay in memory).
// 0 also for a disk without information; 0xe0020015 while a power-fail
// state is set (its checksums are still needed); a failed write is returned
// with the information kept.
ULONG vxdrv_erase_disk_info(vxdrv_device_extension* disk);
// Both counts and lists (room for 64 each); 0xe002000a without information.
ULONG vxdrv_get_info_sectors(vxdrv_device_extension* disk, ULONG* info_count,
                             ULONG64* info_sectors, ULONG* power_fail_count,
                             ULONG64* power_fail_sectors);
