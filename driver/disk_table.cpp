// The disk table: started disk filters by disk number, their reference
// counts (both under the driver-wide lock) and the end of a removed disk's
// filter when its last reference goes. Also the raw sector transfer that
// bypasses the filter.

#include "conversion.h"
#include "utils.h"
#include "vxfs_volume.h"

ULONG vxdrv_list_disks(ULONG* numbers, ULONG room) {
    const ULONG slots = room < VXDRV_MAX_DISKS ? room : VXDRV_MAX_DISKS;
    ULONG count = 0;
    vxdrv_lock_global();
    for (ULONG slot = 0; slot < slots; ++slot) {
        PDEVICE_OBJECT device = vxdrv_globals.disks[slot];
        if (!device) continue;
        numbers[count++] = static_cast<vxdrv_device_extension*>(device->DeviceExtension)->disk_number;
    }
    vxdrv_unlock_global();
    return count;
}

bool vxdrv_insert_disk(vxdrv_device_extension* disk) {
    if (disk->disk_number >= VXDRV_MAX_DISKS) return false;
    vxdrv_lock_global();
    vxdrv_globals.disks[disk->disk_number] = disk->self;
    vxdrv_unlock_global();
    return true;
}

// A removed disk is not handed out even while others still hold it: its
// number may already belong to a newly started disk.
vxdrv_device_extension* vxdrv_ref_disk(ULONG disk_number) {
    vxdrv_device_extension* found = nullptr;
    vxdrv_lock_global();
    for (PDEVICE_OBJECT device : vxdrv_globals.disks) {
        if (!device) continue;
        auto* disk = static_cast<vxdrv_device_extension*>(device->DeviceExtension);
        if (disk->disk_number != disk_number || disk->reference_count == 0 || disk->removed)
            continue;
        ++disk->reference_count;
        found = disk;
        break;
    }
    vxdrv_unlock_global();
    return found;
}

namespace {

// After the last reference of a removed disk; outside the lock.
void destroy_filter(vxdrv_device_extension* disk) {
    // Forced: the volume's thread and devices point at this filter.
    if (disk->vxfs_mounted) vxdrv_dismount_volume(disk, TRUE);
    if (disk->lower_device) {
        if (disk->lower_device->AttachedDevice) IoDetachDevice(disk->lower_device);
        ObDereferenceObject(disk->lower_device);  // taken when the filter attached
    }
    vxdrv_lock_disk(disk);
    VXDRV_sector_run* regions = disk->reserved_regions;
    disk->reserved_regions = nullptr;
    disk->reserved_region_count = 0;
    vxdrv_unlock_disk(disk);
    vxdrv_free(regions);
    vxdrv_release_step_buffer(disk);
    IoDeleteDevice(disk->self);
}

}  // namespace

void vxdrv_unref_disk(vxdrv_device_extension* disk) {
    bool last = false;
    vxdrv_lock_global();
    if (disk->reference_count > 0) --disk->reference_count;
    if (disk->reference_count == 0 && disk->removed) {
        last = true;
        // Only this disk's own slot entry: a new disk may have taken the number.
        if (disk->disk_number < VXDRV_MAX_DISKS &&
            vxdrv_globals.disks[disk->disk_number] == disk->self)
            vxdrv_globals.disks[disk->disk_number] = nullptr;
    }
    vxdrv_unlock_global();
    if (last) destroy_filter(disk);
}

ULONG vxdrv_sector_io(vxdrv_device_extension* disk, ULONG read, ULONG64 first_sector,
                      ULONG count, PVOID buffer, UCHAR stack_flags) {
    const ULONG failed = read ? VXDRV_STATUS_READ_FAILED : VXDRV_STATUS_WRITE_FAILED;
    // Transfers that cannot be expressed in one request fail as I/O.
    if (count > 0xFFFFFFFFu / VXDRV_SECTOR_SIZE || first_sector > (~ULONG64(0) >> 1) / VXDRV_SECTOR_SIZE)
        return failed;
    const ULONG bytes = count * VXDRV_SECTOR_SIZE;

    // The request goes down on the caller's buffer as it is: the transfer
    // is synchronous, so the buffer outlives it.
    ULONG result = failed;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io_status{};
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(first_sector * VXDRV_SECTOR_SIZE);
    PIRP irp = IoBuildSynchronousFsdRequest(read ? IRP_MJ_READ : IRP_MJ_WRITE, disk->lower_device,
                                            buffer, bytes, &offset, &event, &io_status);
    if (!irp) result = VXDRV_STATUS_NO_MEMORY;
    if (irp) {
        IoGetNextIrpStackLocation(irp)->Flags = stack_flags;
        // A short transfer is a failure: the rest of the buffer was never filled.
        if (NT_SUCCESS(vxdrv_call_and_wait(disk->lower_device, irp, &event, &io_status)) &&
            io_status.Information == bytes)
            result = VXDRV_STATUS_SUCCESS;
    }
    return result;
}

ULONG vxdrv_flush_disk(vxdrv_device_extension* disk) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io_status{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, disk->lower_device, nullptr, 0,
                                            nullptr, &event, &io_status);
    if (!irp) return VXDRV_STATUS_NO_MEMORY;
    return NT_SUCCESS(vxdrv_call_and_wait(disk->lower_device, irp, &event, &io_status))
               ? VXDRV_STATUS_SUCCESS
               : VXDRV_STATUS_WRITE_FAILED;
}
