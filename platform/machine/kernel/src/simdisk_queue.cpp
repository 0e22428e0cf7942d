// A disk's request flow: log, refuse after removal, hold at gates, hand to
// the completion worker or answer at once.

#include <algorithm>

#include "device_kind.h"
#include "machine/simdisk.h"
#include "machine/volume.h"
#include "nt/irql.h"
#include "nt/object.h"
#include "nt/thread.h"

namespace machine {
namespace {

// Summarises a request for the log and for matching gates, without changing it. For PnP and power
// the code field holds the minor function; for control requests it holds the control code.
DiskRequest describe(SimDisk& disk, PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    DiskRequest request;
    request.device = device;
    const std::uint64_t size = disk.spec().sector_size;
    switch (stack->MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        request.op = stack->MajorFunction == IRP_MJ_READ ? DiskOp::read : DiskOp::write;
        // This runs before transfer() has validated anything, so an unaligned request is logged
        // rounded down: byte offset 700 on 512-byte sectors becomes sector 1.
        request.first = std::uint64_t(stack->Parameters.Read.ByteOffset.QuadPart) / size;
        request.count = stack->Parameters.Read.Length / size;
        request.write_through = request.op == DiskOp::write && (stack->Flags & SL_WRITE_THROUGH);
        break;
    case IRP_MJ_FLUSH_BUFFERS: request.op = DiskOp::flush; break;
    case IRP_MJ_SHUTDOWN: request.op = DiskOp::shutdown; break;
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        request.op = DiskOp::control;
        request.code = stack->Parameters.DeviceIoControl.IoControlCode;
        break;
    case IRP_MJ_PNP: request.op = DiskOp::pnp; request.code = stack->MinorFunction; break;
    case IRP_MJ_POWER: request.op = DiskOp::power; request.code = stack->MinorFunction; break;
    default: break;
    }
    return request;
}

void worker_entry(PVOID context) { static_cast<SimDisk*>(context)->worker_loop(); }

}  // namespace

// Once completed, the IRP may already be freed, so the status returned is the parameter and not a
// value read back from it.
NTSTATUS complete_irp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

SimDisk::SimDisk(DiskSpec spec) : spec_(std::move(spec)) {
    // A synchronization event resets itself when it wakes the worker. Several signals may merge
    // into one, which is why worker_loop takes the whole queue each time.
    KeInitializeEvent(&work_event_, SynchronizationEvent, FALSE);
    faults_.set_write_cache(spec_.write_cache);
    faults_.set_logging(spec_.log_requests);
}

// The disk goes with its boot: what its cache still held is lost as at a cut.
SimDisk::~SimDisk() { faults_.power_off(*spec_.backing); }

// The store counts in 512-byte sectors: 65536 of them make 8192 sectors of 4096 bytes. A remainder
// too small for a whole sector is not counted.
std::uint64_t SimDisk::sectors() const {
    return spec_.backing->sector_count() / (spec_.sector_size / store_sector_bytes);
}

PDEVICE_OBJECT SimDisk::device() const {
    std::lock_guard lock(mutex_);
    return device_;
}

void SimDisk::set_device(PDEVICE_OBJECT device) {
    std::lock_guard lock(mutex_);
    device_ = device;
}

// Takes the reference under the same lock that process() uses to clear device_ before deleting it,
// so the device cannot go away in between. The caller must release the reference. Null means no
// device.
PDEVICE_OBJECT SimDisk::top_reference() const {
    std::lock_guard lock(mutex_);
    return device_ ? IoGetAttachedDeviceReference(device_) : nullptr;
}

bool SimDisk::removed() const {
    std::lock_guard lock(mutex_);
    return removed_;
}

// Counts requests held at gates or queued, but not those the worker has already taken into its
// batch.
std::size_t SimDisk::pending() const {
    std::lock_guard lock(mutex_);
    return held_.size() + queued_.size();
}

// Logs first, so refused requests are recorded too. A request then has one of four ends: refused,
// held at a gate, queued for the worker, or answered in the caller's thread.
NTSTATUS SimDisk::dispatch(PDEVICE_OBJECT device, PIRP irp) {
    const DiskRequest request = describe(*this, device, irp);
    faults_.record(request);
    const bool power_request = request.op == DiskOp::power;
    // Must come before the request is completed, held or queued, because afterwards the IRP may
    // belong to someone else.
    if (power_request) PoStartNextPowerIrp(irp);
    std::optional<int> gate = faults_.gate_for(request);
    {
        std::lock_guard lock(mutex_);
        // PnP still reaches a removed disk: remove follows surprise removal.
        if (removed_ && request.op != DiskOp::pnp) {
            return complete_irp(irp, STATUS_NO_SUCH_DEVICE, 0);
        }
        // PnP to a removed disk skips the gate, as fail_pending has already emptied the list.
        // Marking the IRP pending comes before storing it, since release_gate on another thread
        // may complete it as soon as the lock is free.
        if (gate && !removed_) {
            IoMarkIrpPending(irp);
            held_.push_back({irp, *gate});
            return STATUS_PENDING;
        }
    }
    // If the worker thread cannot be started, the request is answered inline below.
    if (faults_.async_completion() && NT_SUCCESS(start_worker())) {
        IoMarkIrpPending(irp);
        std::lock_guard lock(mutex_);
        queued_.push_back(irp);
        KeSetEvent(&work_event_, IO_NO_INCREMENT, FALSE);
        return STATUS_PENDING;
    }
    return process(irp);
}

// Answers and completes one request. It must be called without mutex_ held, because removal takes
// that lock here and in fail_pending.
NTSTATUS SimDisk::process(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool removing = stack->MajorFunction == IRP_MJ_PNP &&
                          (stack->MinorFunction == IRP_MN_REMOVE_DEVICE ||
                           stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL);
    if (removing) {
        fail_pending(STATUS_NO_SUCH_DEVICE);
    }
    NTSTATUS status = simdisk_process(*this, irp);
    const ULONG_PTR information = irp->IoStatus.Information;
    // Read before completion, after which neither the IRP nor its stack location may be touched.
    const bool delete_now = removing && stack->MinorFunction == IRP_MN_REMOVE_DEVICE;
    complete_irp(irp, status, information);
    if (delete_now) {
        // Nobody reaches the device through the disk once it is deleted.
        PDEVICE_OBJECT gone = nullptr;
        {
            std::lock_guard lock(mutex_);
            // The swap lets only one caller obtain the pointer, so the device is deleted once. A
            // surprise removal does not come here and leaves the device for the remove that
            // follows.
            std::swap(gone, device_);
        }
        if (gone) IoDeleteDevice(gone);
    }
    return status;
}

bool SimDisk::release_gate(int gate) {
    // The gate goes first, so new requests no longer match it while the held ones are collected.
    // An unknown gate returns false.
    if (!faults_.remove_gate(gate)) return false;
    std::vector<PIRP> released;
    {
        std::lock_guard lock(mutex_);
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->gate == gate) {
                released.push_back(it->irp);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Runs in order of arrival and outside the lock. The requests go to process() and not back
    // through dispatch, so they are neither logged again nor stopped by another gate.
    for (PIRP irp : released) process(irp);
    return true;
}

// Removal takes every waiting request, so each is completed exactly once.
void SimDisk::fail_pending(NTSTATUS status) {
    std::vector<PIRP> failed;
    {
        std::lock_guard lock(mutex_);
        // Set in the same locked section that empties the lists, so dispatch cannot hold another
        // request at a gate afterwards.
        removed_ = true;
        for (const Held& held : held_) failed.push_back(held.irp);
        failed.insert(failed.end(), queued_.begin(), queued_.end());
        held_.clear();
        queued_.clear();
    }
    for (PIRP irp : failed) complete_irp(irp, status, 0);
}

NTSTATUS SimDisk::start_worker() {
    {
        std::lock_guard lock(mutex_);
        if (worker_started_) return STATUS_SUCCESS;
        // Claimed before the thread exists, so that two callers cannot each start one. A failed
        // start clears it again and the next request retries.
        worker_started_ = true;
    }
    HANDLE thread = nullptr;
    NTSTATUS status = PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, worker_entry, this);
    if (!NT_SUCCESS(status)) {
        std::lock_guard lock(mutex_);
        worker_started_ = false;
        return status;
    }
    // Closing the handle does not end the thread.
    ZwClose(thread);
    return STATUS_SUCCESS;
}

// Runs until the power goes off (the wait then unwinds). Completes at
// DISPATCH_LEVEL, as a port driver's DPC would.
void SimDisk::worker_loop() {
    for (;;) {
        KeWaitForSingleObject(&work_event_, Executive, KernelMode, FALSE, nullptr);
        std::vector<PIRP> batch;
        {
            std::lock_guard lock(mutex_);
            // Takes everything queued so far: three requests that arrived while the worker was
            // busy may have left a single signal, and all three are in this batch.
            batch.swap(queued_);
        }
        for (PIRP irp : batch) {
            KIRQL old = PASSIVE_LEVEL;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            process(irp);
            KeLowerIrql(old);
        }
    }
}

}  // namespace machine
