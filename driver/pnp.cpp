// Plug and Play and power for the driver's devices: the disk filter's start,
// removal and paging-file notifications, synchronous forwarding, and power
// requests passed down the disk stack.

#include "pnp.h"

#include "disk_info.h"
#include "machine/disk_records.h"
#include "power_fail.h"
#include "record_lock.h"
#include "safe_mode.h"
#include "utils.h"

namespace {

constexpr ULONG copied_characteristics =
    FILE_REMOVABLE_MEDIA | FILE_READ_ONLY_DEVICE | FILE_FLOPPY_DISKETTE;
constexpr ULONG no_disk_number = 0xFFFFFFFF;

vxdrv_device_extension* extension_of(PDEVICE_OBJECT device) {
    return static_cast<vxdrv_device_extension*>(device->DeviceExtension);
}

// Every kind's extension starts with the header; only disk filters have more.
const vxdrv_extension_header* header_of(PDEVICE_OBJECT device) {
    return static_cast<const vxdrv_extension_header*>(device->DeviceExtension);
}

ULONG query_disk_number(PDEVICE_OBJECT lower) {
    STORAGE_DEVICE_NUMBER answer{};
    ULONG_PTR returned = 0;
    const NTSTATUS status = vxdrv_device_io_control(
        lower, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &answer, sizeof answer, &returned);
    if (!NT_SUCCESS(status) || returned < sizeof answer) return no_disk_number;
    return answer.DeviceNumber;
}

// A disk the driver can serve: 512-byte sectors and a number the table has
// a slot for. Any other disk stays a plain pass-through filter.
bool in_disk_table(const vxdrv_device_extension* disk) {
    vxdrv_lock_global();
    const bool in = disk->disk_number < VXDRV_MAX_DISKS &&
                    vxdrv_globals.disks[disk->disk_number] == disk->self;
    vxdrv_unlock_global();
    return in;
}

void join_disk_table(vxdrv_device_extension* disk) {
    // Started again after a stop: its I/O flows on the runs it has, which a
    // reload (of a record that may since have become unreadable) must not replace.
    if (in_disk_table(disk)) return;
    if (!vxdrv_has_512_byte_sectors(disk->lower_device)) return;
    disk->disk_number = query_disk_number(disk->lower_device);
    if (disk->disk_number >= VXDRV_MAX_DISKS) return;
    vxdrv_start_disk_state(disk);
    vxdrv_insert_disk(disk);
}

NTSTATUS unc_pnp(PDEVICE_OBJECT device, PIRP irp) {
    // Without a provider below there is nothing to refuse the request.
    return vxdrv_forward_irp(device, irp);
}

NTSTATUS disk_pnp(PDEVICE_OBJECT device, PIRP irp) {
    vxdrv_device_extension* disk = extension_of(device);
    NTSTATUS status = IoAcquireRemoveLock(&disk->remove_lock, irp);
    if (!NT_SUCCESS(status)) return vxdrv_complete_irp(irp, status, 0);

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        vxdrv_safe_mode_lockout();
        status = vxdrv_pnp_start(device, irp);
        break;
    case IRP_MN_REMOVE_DEVICE:
        return vxdrv_pnp_remove(device, irp);  // the lock is released there
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        if (stack->Parameters.UsageNotification.Type == DeviceUsageTypePaging) {
            status = vxdrv_pnp_paging(device, irp);
            break;
        }
        status = vxdrv_pnp_forward(device, irp);
        break;
    default: status = vxdrv_pnp_forward(device, irp); break;
    }
    IoReleaseRemoveLock(&disk->remove_lock, irp);
    return status;
}

}  // namespace

NTSTATUS vxdrv_dispatch_pnp(PDEVICE_OBJECT device, PIRP irp) {
    switch (header_of(device)->kind) {
    case VXDRV_KIND_UNC: return unc_pnp(device, irp);
    case VXDRV_KIND_DISK: return disk_pnp(device, irp);
    default: return vxdrv_complete_irp(irp, STATUS_NOT_IMPLEMENTED, 0);
    }
}

NTSTATUS vxdrv_synch_irp_completion(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS vxdrv_forward_synchronous(PDEVICE_OBJECT device, PIRP irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, vxdrv_synch_irp_completion, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(extension_of(device)->lower_device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS vxdrv_pnp_forward(PDEVICE_OBJECT device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(extension_of(device)->lower_device, irp);
}

void vxdrv_start_disk_state(vxdrv_device_extension* disk) {
    vxdrv_record_guard guard(disk);
    vxdrv_load_disk_info(disk);
    // A conversion that a power cut interrupted is turned back here, right
    // after the record that tells of it was loaded.
    vxdrv_recover_power_fail(disk);
}

NTSTATUS vxdrv_pnp_start(PDEVICE_OBJECT device, PIRP irp) {
    vxdrv_device_extension* disk = extension_of(device);
    const NTSTATUS status = vxdrv_forward_synchronous(device, irp);
    device->Characteristics |= disk->lower_device->Characteristics & copied_characteristics;
    if (NT_SUCCESS(status)) join_disk_table(disk);
    return vxdrv_complete_irp(irp, status, irp->IoStatus.Information);
}

NTSTATUS vxdrv_pnp_remove(PDEVICE_OBJECT device, PIRP irp) {
    vxdrv_device_extension* disk = extension_of(device);
    const NTSTATUS status = vxdrv_pnp_forward(device, irp);
    IoReleaseRemoveLockAndWait(&disk->remove_lock, irp);
    vxdrv_lock_global();
    disk->removed = 1;
    vxdrv_unlock_global();
    vxdrv_unref_disk(disk);
    return status;
}

NTSTATUS vxdrv_pnp_paging(PDEVICE_OBJECT device, PIRP irp) {
    vxdrv_device_extension* disk = extension_of(device);
    const bool in_path = IoGetCurrentIrpStackLocation(irp)->Parameters.UsageNotification.InPath;
    KeWaitForSingleObject(&disk->paging_event, Executive, KernelMode, FALSE, nullptr);

    // Before the last paging file goes the disk may be powered as pageable
    // again; set here first so the stack below never sees a stale flag.
    bool set_here = false;
    if (!in_path && disk->paging_count == 1 && !(device->Flags & DO_POWER_INRUSH)) {
        device->Flags |= DO_POWER_PAGABLE;
        set_here = true;
    }

    const NTSTATUS status = vxdrv_forward_synchronous(device, irp);
    if (NT_SUCCESS(status)) {
        if (in_path)
            ++disk->paging_count;
        else if (disk->paging_count > 0)  // a file the disk never reported: nothing to take back
            --disk->paging_count;
        if (in_path && disk->paging_count == 1) device->Flags &= ~DO_POWER_PAGABLE;
    } else if (set_here) {
        device->Flags &= ~DO_POWER_PAGABLE;
    }

    KeSetEvent(&disk->paging_event, IO_NO_INCREMENT, FALSE);
    return vxdrv_complete_irp(irp, status, irp->IoStatus.Information);
}

NTSTATUS vxdrv_dispatch_power(PDEVICE_OBJECT device, PIRP irp) {
    const vxdrv_extension_header* header = header_of(device);
    if (header->kind != VXDRV_KIND_DISK || !header->lower_device) {
        PoStartNextPowerIrp(irp);
        return vxdrv_complete_irp(irp, STATUS_NOT_IMPLEMENTED, 0);
    }
    ULONG major = 0;
    PsGetVersion(&major, nullptr, nullptr, nullptr);
    if (major <= 5) {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(header->lower_device, irp);
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IofCallDriver(header->lower_device, irp);
}
