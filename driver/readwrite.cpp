// Dispatch and completion of the disk filters' reads and writes. A request
// takes the key snapshot before the disk lock and the runs snapshot under
// it; nothing is crypted under a lock. The remove lock taken at dispatch is
// released only when the request ends, so a held or pending request keeps
// its filter alive.

#include "readwrite.h"

#include <algorithm>

#include "utils.h"
#include "vxfs_volume.h"

namespace {

struct sector_span {
    LONG64 first;
    LONG64 end;  // exclusive
};

LONG64 floor_sector(LONG64 offset) {
    return offset >= 0 ? offset / 512 : -((-(offset + 1)) / 512) - 1;
}

// The sectors the request's bytes reach, partial sectors included. Worked
// from the first sector so no offset near the ends of the range overflows.
sector_span touched_sectors(LONG64 offset, ULONG length) {
    const LONG64 first = floor_sector(offset);
    const LONG64 within = offset - first * 512;  // 0..511
    return {first, first + (within + length + 511) / 512 * (length ? 1 : 0)};
}

// The sectors of `run` that `span` covers; empty when end <= first.
sector_span common_sectors(const VXDRV_sector_run& run, sector_span span) {
    const LONG64 run_first = static_cast<LONG64>(run.first);
    const LONG64 run_end = run_first + run.count;
    return {std::max(span.first, run_first), std::min(span.end, run_end)};
}

bool touches_runs(const VXDRV_disk_state& runs, sector_span span) {
    for (ULONG i = 0; i < vxproto::run_count(runs); ++i) {
        const sector_span common = common_sectors(runs.runs[i], span);
        if (common.end > common.first) return true;
    }
    return false;
}

// Completes a request that never reached the lower device and ends its hold
// on the remove lock.
NTSTATUS finish(vxdrv_device_extension* disk, PIRP irp, NTSTATUS status) {
    vxdrv_complete_irp(irp, status, 0);
    IoReleaseRemoveLock(&disk->remove_lock, irp);
    return status;
}

NTSTATUS end_in_flight(vxdrv_device_extension* disk, vxdrv_request* request, NTSTATUS status) {
    vxdrv_lock_disk(disk);
    vxdrv_request_list_remove(disk, request);
    vxdrv_unlock_disk(disk);
    PIRP irp = request->irp;
    vxdrv_free(request);
    return finish(disk, irp, status);
}

// Why a request whose runs snapshot is taken may not go on, or 0.
NTSTATUS refusal(const vxdrv_request* request, LONG64 offset, ULONG length) {
    if (!touches_runs(request->runs, touched_sectors(offset, length))) return STATUS_SUCCESS;
    // Partial sectors of a run would be crypted from the wrong bytes.
    if (offset % 512 != 0 || length % 512 != 0) return STATUS_INVALID_PARAMETER;
    // A write without the key would land clear in a region recorded as encrypted.
    if (request->direction == 1 && !vxdrv_has_key(request->key)) return STATUS_DEVICE_NOT_READY;
    return STATUS_SUCCESS;
}

void append_held(vxdrv_device_extension* disk, vxdrv_request* request) {
    request->next = nullptr;
    vxdrv_request** tail = &disk->held;
    while (*tail) tail = &(*tail)->next;
    *tail = request;
}

// Sectors copied and then crypted together, so the crypt finds them in
// the cache the copy just filled.
constexpr ULONG kSliceSectors = 64;

// Sectors [from, from + n) of the request copied into the shadow buffer
// and encrypted there, in one pass over the bytes.
ULONG shadow_sectors(vxdrv_request* request, ULONG from, ULONG n) {
    const auto* source = static_cast<const UCHAR*>(request->system_address);
    auto* shadow = static_cast<UCHAR*>(request->crypt_buffer);
    for (ULONG done = from; done < from + n;) {
        const ULONG step = std::min(kSliceSectors, from + n - done);
        const SIZE_T at = SIZE_T{done} * VXDRV_SECTOR_SIZE;
        RtlCopyMemory(shadow + at, source + at, SIZE_T{step} * VXDRV_SECTOR_SIZE);
        const ULONG status = vxdrv_crypt_transfer(nullptr, &request->runs, &request->key, 1,
                                                  request->first_sector + done, step,
                                                  shadow + at);
        if (status != 0) return status;
        done += step;
    }
    return 0;
}

ULONG shadow_slice(void* context, ULONG from, ULONG n) {
    return shadow_sectors(static_cast<vxdrv_request*>(context), from, n);
}

ULONG decrypt_slice(vxdrv_crypt_job* job, ULONG slice) {
    auto* request = CONTAINING_RECORD(job, vxdrv_request, job);
    ULONG from = 0, n = 0;
    vxdrv_slice_span(job, slice, request->count, &from, &n);
    return vxdrv_crypt_transfer(nullptr, &request->runs, &request->key, 0,
                                request->first_sector + from, n,
                                static_cast<UCHAR*>(request->crypt_buffer) +
                                    SIZE_T{from} * VXDRV_SECTOR_SIZE);
}

// Step 7: the caller's pages stay clear; the disk gets the shadow copy. A
// write that touches no run goes down on the caller's pages as it is: it is
// in flight, so no conversion step can claim its sectors before it ends.
NTSTATUS prepare_write(vxdrv_request* request, ULONG length) {
    if (length == 0 || !touches_runs(request->runs, {request->first_sector,
                                                     request->first_sector + request->count}))
        return STATUS_SUCCESS;
    PVOID shadow = vxdrv_alloc_locked_buffer(length, &request->shadow_mdl);
    if (!shadow) return STATUS_INSUFFICIENT_RESOURCES;
    request->crypt_buffer = shadow;
    request->irp->MdlAddress = request->shadow_mdl;
    // A write that touches a run is whole sectors (refusal()). Only a
    // caller that may wait shares the work with the crypt workers.
    ULONG status = 0;
    if (KeGetCurrentIrql() <= APC_LEVEL)
        status = vxdrv_run_sliced(request->count, shadow_slice, request);
    else
        status = shadow_sectors(request, 0, request->count);
    return status == 0 ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
}

void drop_shadow(vxdrv_request* request) {
    if (!request->shadow_mdl) return;
    request->irp->MdlAddress = request->caller_mdl;
    vxdrv_free_locked_buffer(request->shadow_mdl, request->crypt_buffer);
    request->shadow_mdl = nullptr;
    request->crypt_buffer = request->system_address;
}

// Steps 2 and 3: none when the record or the mapping cannot be had.
vxdrv_request* new_request(vxdrv_device_extension* disk, PIRP irp, ULONG direction,
                           LONG64 offset, ULONG length) {
    auto* request = static_cast<vxdrv_request*>(vxdrv_alloc(sizeof(vxdrv_request)));
    if (!request) return nullptr;
    RtlZeroMemory(request, sizeof *request);
    request->disk = disk;
    request->disk_number = disk->disk_number;
    request->irp = irp;
    request->direction = direction;
    request->caller_mdl = irp->MdlAddress;
    if (length != 0) {
        request->system_address = MmGetSystemAddressForMdlSafe(irp->MdlAddress, HighPagePriority);
        if (!request->system_address) {
            vxdrv_free(request);
            return nullptr;
        }
    }
    request->crypt_buffer = request->system_address;
    request->first_sector = floor_sector(offset);
    request->count = length >> 9;
    return request;
}

}  // namespace

NTSTATUS vxdrv_dispatch_read_write(PDEVICE_OBJECT device, PIRP irp) {
    auto* extension = static_cast<vxdrv_device_extension*>(device->DeviceExtension);
    switch (extension->kind) {
    case VXDRV_KIND_VOLUME: return vxdrv_volume_read_write(device, irp);
    case VXDRV_KIND_CONTROL: return vxdrv_control_device_request(irp);
    case VXDRV_KIND_DISK: break;
    default: return vxdrv_forward_irp(device, irp);
    }
    if (!extension->lower_device) return vxdrv_forward_irp(device, irp);
    // Released when the request ends, not when this returns: the completion
    // and a held request's resubmission still use the extension.
    const NTSTATUS locked = IoAcquireRemoveLock(&extension->remove_lock, irp);
    if (!NT_SUCCESS(locked)) return vxdrv_complete_irp(irp, locked, 0);
    return vxdrv_read_write(device, irp);
}

NTSTATUS vxdrv_read_write(PDEVICE_OBJECT device, PIRP irp) {
    auto* disk = static_cast<vxdrv_device_extension*>(device->DeviceExtension);
    IoCopyCurrentIrpStackLocationToNext(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG direction = stack->MajorFunction == IRP_MJ_WRITE ? 1 : 0;
    const LONG64 offset = direction ? stack->Parameters.Write.ByteOffset.QuadPart
                                    : stack->Parameters.Read.ByteOffset.QuadPart;
    const ULONG length = direction ? stack->Parameters.Write.Length : stack->Parameters.Read.Length;

    // The buffer must hold what the request says it moves, or the shadow
    // copy and the crypt would run past it.
    if (length != 0 && (!irp->MdlAddress || MmGetMdlByteCount(irp->MdlAddress) < length))
        return finish(disk, irp, STATUS_INVALID_PARAMETER);
    vxdrv_request* request = new_request(disk, irp, direction, offset, length);
    if (!request) return finish(disk, irp, STATUS_INSUFFICIENT_RESOURCES);
    request->key = vxdrv_boot_key_snapshot();

    vxdrv_lock_disk(disk);
    request->runs = disk->info.state;
    if (vxdrv_request_conflicts(request, disk->conversion_first, disk->conversion_count)) {
        append_held(disk, request);
        vxdrv_unlock_disk(disk);
        IoMarkIrpPending(irp);
        return STATUS_PENDING;
    }
    const NTSTATUS refused = refusal(request, offset, length);
    if (refused == STATUS_SUCCESS) {
        request->next = disk->in_flight;
        disk->in_flight = request;
    }
    vxdrv_unlock_disk(disk);
    if (refused != STATUS_SUCCESS) {
        vxdrv_free(request);
        return finish(disk, irp, refused);
    }

    if (direction == 1) {
        const NTSTATUS prepared = prepare_write(request, length);
        if (prepared != STATUS_SUCCESS) {
            drop_shadow(request);
            return end_in_flight(disk, request, prepared);
        }
    }
    IoSetCompletionRoutine(irp, vxdrv_read_write_completion, request, TRUE, TRUE, TRUE);
    if (direction == 1) return IoCallDriver(disk->lower_device, irp);
    // The completion may turn a read the disk served into a failed
    // decryption, so the caller takes the status from the request only.
    IoMarkIrpPending(irp);
    IoCallDriver(disk->lower_device, irp);
    return STATUS_PENDING;
}

namespace {

// The end of a request that went down: a read's decryption outcome, the
// shadow, the in-flight list and the remove lock, in that order.
void end_request(vxdrv_request* request, ULONG decrypted) {
    vxdrv_device_extension* disk = request->disk;
    PIRP irp = request->irp;
    if (request->direction == 0 && request->count != 0) {
        // Without a key, reads of encrypted runs pass as they are.
        if (decrypted != 0 && decrypted != VXDRV_STATUS_NO_KEY) {
            irp->IoStatus.Status = STATUS_DEVICE_DATA_ERROR;
            irp->IoStatus.Information = 0;
        } else {
            vxdrv_locator_scan(request->disk_number, static_cast<ULONG64>(request->first_sector),
                               request->count, request->crypt_buffer);
        }
    }
    drop_shadow(request);

    vxdrv_lock_disk(disk);
    vxdrv_request_list_remove(disk, request);
    vxdrv_unlock_disk(disk);
    vxdrv_free(request);
    IoReleaseRemoveLock(&disk->remove_lock, irp);
}

// A read whose last slice a worker ended: the completion routine has gone
// on, so the worker finishes the request and lets the IRP complete upward.
void read_decrypted(vxdrv_crypt_job* job) {
    auto* request = CONTAINING_RECORD(job, vxdrv_request, job);
    PIRP irp = request->irp;
    end_request(request, job->status);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace

NTSTATUS vxdrv_read_write_completion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<vxdrv_request*>(context);
    if (irp->PendingReturned) IoMarkIrpPending(irp);

    ULONG decrypted = 0;
    if (request->direction == 0 && request->count != 0) {
        // A large read goes through the pool even as one slice, so the pool
        // counts its thread when it plans the next job.
        if (vxdrv_pooled(request->count) &&
            touches_runs(request->runs, {request->first_sector,
                                         request->first_sector + request->count})) {
            vxdrv_plan_job(&request->job, request->count);
            request->job.crypt = decrypt_slice;
            request->job.done = read_decrypted;
            if (!vxdrv_start_job(&request->job)) return STATUS_MORE_PROCESSING_REQUIRED;
            decrypted = request->job.status;
        } else {
            decrypted = vxdrv_crypt_transfer(nullptr, &request->runs, &request->key, 0,
                                             request->first_sector, request->count,
                                             request->crypt_buffer);
        }
    }
    end_request(request, decrypted);
    return STATUS_SUCCESS;
}

ULONG vxdrv_crypt_transfer(vxdrv_device_extension*, const VXDRV_disk_state* runs,
                           const vxdrv_key_snapshot* key, ULONG direction, LONG64 first,
                           ULONG count, PVOID buffer) {
    const sector_span span{first, first + count};
    for (ULONG i = 0; i < vxproto::run_count(*runs); ++i) {
        const sector_span common = common_sectors(runs->runs[i], span);
        const LONG64 low = common.first, high = common.end;
        if (high <= low) continue;
        if (!vxdrv_has_key(*key)) return VXDRV_STATUS_NO_KEY;
        const ULONG status = vxdrv_alg_crypt_blocks(
            key->index, static_cast<USHORT>(direction), key->handle, static_cast<ULONG>(low),
            static_cast<ULONG>(high - low),
            static_cast<UCHAR*>(buffer) + (low - first) * VXDRV_SECTOR_SIZE);
        if (status != 0) return status;
    }
    return 0;
}

ULONG vxdrv_request_conflicts(const vxdrv_request* request, ULONG64 first, ULONG count) {
    if (count == 0) return 0;
    const LONG64 rs = request->first_sector, re = rs + request->count;
    const LONG64 s = static_cast<LONG64>(first), e = s + count;
    return (rs <= s && s < re) || (rs < e && e <= re) || (s <= rs && re <= e);
}

ULONG vxdrv_range_conflicts(vxdrv_device_extension* disk, ULONG64 first, ULONG count) {
    for (const vxdrv_request* r = disk->in_flight; r; r = r->next)
        if (vxdrv_request_conflicts(r, first, count)) return VXDRV_STATUS_BUSY;
    return 0;
}

void vxdrv_request_list_remove(vxdrv_device_extension* disk, vxdrv_request* request) {
    for (vxdrv_request** link = &disk->in_flight; *link; link = &(*link)->next) {
        if (*link != request) continue;
        *link = request->next;
        request->next = nullptr;
        return;
    }
}

void vxdrv_release_pending(vxdrv_device_extension* disk) {
    for (;;) {
        vxdrv_lock_disk(disk);
        vxdrv_request* head = disk->held;
        if (head) disk->held = head->next;
        vxdrv_unlock_disk(disk);
        if (!head) return;
        PIRP irp = head->irp;
        vxdrv_free(head);
        vxdrv_read_write(disk->self, irp);
    }
}
