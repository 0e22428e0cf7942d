#pragma once
// The read and write path of the disk filters: every transfer is crypted,
// sector by sector, for exactly the sectors that lie inside the disk's crypt
// runs (writes through a shadow buffer, reads in place on the way up), and
// requests that touch a running conversion step are held until it ends.
// Transfers of 512 KiB and more are crypted in slices by the crypt workers
// along with the thread that has them; a read whose slices a worker ends
// is completed by that worker.

#include "bootkey.h"
#include "vaultrix.h"

// One read or write, from dispatch to the end of its completion (or to its
// resubmission when held). Non-paged pool, owned by the path.
struct vxdrv_request {
    ULONG disk_number;
    PIRP irp;
    ULONG direction;  // 1 write, 0 read
    PMDL caller_mdl;
    PVOID system_address;  // the caller's buffer, mapped
    LONG64 first_sector;   // byte offset / 512
    ULONG count;           // length >> 9
    PMDL shadow_mdl;       // writes only
    PVOID crypt_buffer;    // the caller's buffer (read) or the shadow buffer (write)
    VXDRV_disk_state runs;  // taken under the disk lock at dispatch
    vxdrv_key_snapshot key;  // taken before the disk lock at dispatch
    vxdrv_request* next;
    vxdrv_device_extension* disk;
    // A large transfer's crypt, spread over the crypt workers.
    vxdrv_crypt_job job;
};

// IRP_MJ_READ and IRP_MJ_WRITE. A VXFS volume hands the request to its
// queue; a disk filter takes its remove lock, which the request keeps until
// its completion (also while it is held); other kinds forward it. A remove
// lock that cannot be taken completes the request with that status.
NTSTATUS vxdrv_dispatch_read_write(PDEVICE_OBJECT device, PIRP irp);

// One request of a disk filter whose remove lock is held for this IRP; the
// lock is released when the request ends (completion, refusal or failure).
// Returns what the lower driver returned for a write, STATUS_PENDING for a
// read sent down (its completion may still fail it) or a held request, or
// the status the request was completed with:
//   STATUS_INSUFFICIENT_RESOURCES  no request record, buffer or mapping
//   STATUS_INVALID_PARAMETER       offset or length not whole sectors and
//                                  touching a run, or a buffer shorter than
//                                  the length
//   STATUS_DEVICE_NOT_READY        a write touching a run while no key is installed
//   STATUS_DEVICE_DATA_ERROR       a write whose encryption failed (nothing sent down)
// A read whose decryption fails completes with STATUS_DEVICE_DATA_ERROR.
NTSTATUS vxdrv_read_write(PDEVICE_OBJECT device, PIRP irp);

// Registered for success, error and cancel; `context` is the vxdrv_request.
// Returns STATUS_MORE_PROCESSING_REQUIRED when a crypt worker is still on
// the read's last slice; that worker finishes the request and completes
// the IRP again.
NTSTATUS vxdrv_read_write_completion(PDEVICE_OBJECT device, PIRP irp, PVOID context);

// Crypts in place the sectors of `buffer` (count sectors from `first`) that
// lie inside `runs`: one block-crypt call per run overlap, block number =
// the low 32 bits of the absolute sector. 0 when every call succeeded (or
// nothing lay inside a run); 0xe002001A without a key when something did
// (nothing is crypted then); else the algorithm's status. `disk` is unused.
ULONG vxdrv_crypt_transfer(vxdrv_device_extension* disk, const VXDRV_disk_state* runs,
                           const vxdrv_key_snapshot* key, ULONG direction, LONG64 first,
                           ULONG count, PVOID buffer);

// 1 when the request's sectors [rs, re) and [first, first + count) overlap
// (a zero-length request overlaps a range that holds its offset, ends
// included); 0 for a count of 0.
ULONG vxdrv_request_conflicts(const vxdrv_request* request, ULONG64 first, ULONG count);
// 0, or 0xe0020016 when a request of the disk's in-flight list overlaps the
// range. Disk lock held.
ULONG vxdrv_range_conflicts(vxdrv_device_extension* disk, ULONG64 first, ULONG count);
// Unlinks the request from the in-flight list; one not in it is ignored.
// Disk lock held.
void vxdrv_request_list_remove(vxdrv_device_extension* disk, vxdrv_request* request);
// Sends every held request of the disk again, in arrival order, through
// vxdrv_read_write with the remove lock it already holds. Passive level,
// after the conversion range was cleared; no lock held.
void vxdrv_release_pending(vxdrv_device_extension* disk);

// The sector locator over a decrypted buffer: when armed for this disk (or
// 0xFFFFFFFF), every sector whose first 508 bytes equal the pattern's and
// whose u32 at 508 is below 128 sets that located-sector entry. Takes the
// driver-wide lock; never called under the disk lock.
void vxdrv_locator_scan(ULONG disk_number, ULONG64 first, ULONG count, const void* buffer);
