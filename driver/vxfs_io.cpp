// Requests of a VXFS volume: reads and writes queued for the volume's
// thread, which maps image sectors onto raw transfers of the host disk, and
// the disk control codes a file system asks, answered from the geometry.

#include "vxfs_volume.h"

#include "conversion.h"
#include "utils.h"

namespace {

// Valid for volume devices only: the cast is not checked against the extension's kind.
vxdrv_volume_extension* volume_of(PDEVICE_OBJECT device) {
    return static_cast<vxdrv_volume_extension*>(device->DeviceExtension);
}

// Accepts whole sectors that lie fully inside the volume; an empty transfer is refused. The length
// is compared with what is left after the start, since start + length could overflow. In a volume
// of 1024 bytes, offset 512 leaves 512: a length of 512 passes and 1024 fails. A start right at
// the end leaves 0, so no length fits.
bool valid_range(const vxdrv_volume_extension* volume, LONGLONG offset, ULONG length) {
    if (length == 0 || offset < 0) return false;
    if (offset % VXDRV_SECTOR_SIZE || length % VXDRV_SECTOR_SIZE) return false;
    const ULONG64 start = static_cast<ULONG64>(offset);
    return start <= volume->volume_length && length <= volume->volume_length - start;
}

// The next queued request, or none; `stopping` tells, under the same lock
// that refuses new requests, whether none will come any more.
PIRP next_request(vxdrv_volume_extension* volume, bool& stopping) {
    KIRQL irql;
    KeAcquireSpinLock(&volume->queue_lock, &irql);
    PIRP irp = nullptr;
    if (!IsListEmpty(&volume->queue))
        irp = CONTAINING_RECORD(RemoveHeadList(&volume->queue), IRP, Tail.Overlay.ListEntry);
    stopping = volume->stop != 0;
    KeReleaseSpinLock(&volume->queue_lock, irql);
    return irp;
}

// Runs on the volume's thread, carries out one queued request and completes it whatever the
// outcome.
void serve(vxdrv_volume_extension* volume, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    auto* buffer = irp->MdlAddress ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(
                                         irp->MdlAddress, NormalPagePriority))
                                   : nullptr;
    ULONG_PTR information = 0;
    // Stands when a read or write has no MDL or its pages can't be mapped, as neither branch below
    // then sets it.
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    // A flush follows the writes queued before it down to the host disk's medium.
    if (location->MajorFunction == IRP_MJ_FLUSH_BUFFERS) {
        // Tested before the buffer, because a flush carries none.
        status = vxdrv_flush_disk(volume->disk) == 0 ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
    } else if (buffer) {
        // Parameters.Read serves for writes too, as both have the same layout. Offset 0 of the
        // volume is image sector first_fat_sector, so that is passed as the base.
        status = vxdrv_volume_io(volume, location->MajorFunction == IRP_MJ_READ, buffer,
                                 location->Parameters.Read.Length,
                                 static_cast<ULONG64>(location->Parameters.Read.ByteOffset.QuadPart),
                                 volume->first_fat_sector, &information);
    }
    irp->IoStatus.Status = status;
    // After a failure partway this still holds the bytes moved before it.
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, NT_SUCCESS(status) ? IO_DISK_INCREMENT : IO_NO_INCREMENT);
}

// Hands the request to the volume's thread, or completes it at once when the volume is stopping.
// Either way the caller no longer owns it.
NTSTATUS queue_request(vxdrv_volume_extension* volume, PIRP irp) {
    KIRQL irql;
    KeAcquireSpinLock(&volume->queue_lock, &irql);
    // Once stopping, the thread may already have seen its queue empty for
    // the last time: a request queued now would never complete.
    if (volume->stop) {
        KeReleaseSpinLock(&volume->queue_lock, irql);
        return vxdrv_complete_irp(irp, STATUS_NO_SUCH_DEVICE, 0);
    }
    // Marked before it is queued: as soon as the lock is released the thread may complete the
    // request, so it must not be touched after that. A request marked pending also obliges the
    // routine to return STATUS_PENDING.
    IoMarkIrpPending(irp);
    InsertTailList(&volume->queue, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&volume->queue_lock, irql);
    // One wake-up may stand for several requests, which is enough because the thread empties the
    // queue each time it wakes.
    KeSetEvent(&volume->request_event, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

}  // namespace

// The range is checked here, on the caller's side, so a bad request fails at once and the thread
// sees only whole sectors inside the volume.
NTSTATUS vxdrv_volume_read_write(PDEVICE_OBJECT device, PIRP irp) {
    vxdrv_volume_extension* volume = volume_of(device);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (!valid_range(volume, location->Parameters.Read.ByteOffset.QuadPart,
                     location->Parameters.Read.Length))
        return vxdrv_complete_irp(irp, STATUS_INVALID_PARAMETER, 0);
    return queue_request(volume, irp);
}

NTSTATUS vxdrv_volume_dispatch_other(PDEVICE_OBJECT device, PIRP irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) return vxdrv_volume_read_write(device, irp);
    // Queued like a write instead of being answered here, so it keeps its place behind the writes
    // that came before it.
    if (major == IRP_MJ_FLUSH_BUFFERS) return queue_request(volume_of(device), irp);
    // The volume device holds no file system: a file-system control on an
    // open of the device itself is no request of it.
    if (major == IRP_MJ_FILE_SYSTEM_CONTROL)
        return vxdrv_complete_irp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return vxdrv_complete_irp(irp, STATUS_SUCCESS, 0);
}

// The volume's only consumer of the queue, so requests are carried out one at a time in order of
// arrival. The context is the device object, not the extension.
void vxdrv_volume_thread(PVOID context) {
    vxdrv_volume_extension* volume = volume_of(static_cast<PDEVICE_OBJECT>(context));
    KeSetPriorityThread(KeGetCurrentThread(), VXDRV_VOLUME_THREAD_PRIORITY);
    for (;;) {
        KeWaitForSingleObject(&volume->request_event, Executive, KernelMode, FALSE, nullptr);
        bool stopping = false;
        while (PIRP irp = next_request(volume, stopping)) serve(volume, irp);
        // The value comes from the last next_request call, the one that found the queue empty.
        // Empty and stopping were thus seen under one lock, and requests queued before the stop
        // have been served.
        if (stopping) break;
    }
    // The thread's last use of the volume: whoever waits for this event may take the volume apart
    // afterwards.
    KeSetEvent(&volume->stopped_event, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Splits a transfer along the map entries, since sectors that adjoin in the image may lie apart on
// the disk. Offset and length must be multiples of the sector size, as the divisions drop any
// remainder. `information` counts the bytes moved so far, on failure too.
NTSTATUS vxdrv_volume_io(vxdrv_volume_extension* volume, BOOLEAN read, PUCHAR buffer,
                         ULONG length, ULONG64 offset, ULONG first_sector,
                         ULONG_PTR* information) {
    // With 512-byte sectors, offset 8192 and a first sector of 63 give image sector 16 + 63 = 79.
    ULONG64 sector = offset / VXDRV_SECTOR_SIZE + first_sector;
    ULONG left = length / VXDRV_SECTOR_SIZE;
    *information = 0;
    while (left) {
        // The map is searched by 32-bit sector numbers. A larger number cut down to 32 bits would
        // find some other sector's entry, so it counts as not mapped.
        const VXDRV_vxfs_map_entry* entry =
            sector <= 0xFFFFFFFFu ? vxdrv_volume_map_lookup(volume, static_cast<ULONG>(sector))
                                  : nullptr;
        if (!entry) return STATUS_NONEXISTENT_SECTOR;
        // Sectors from here to the entry's end. For an entry of 50 sectors at image sector 100 and
        // a transfer at 120, that is 150 - 120 = 30; with 40 left, n is 30 and the next round
        // looks up sector 150. The sum is made in 64 bits because it may pass 32.
        const ULONG64 in_entry = ULONG64(entry->image_sector) + entry->count - sector;
        const ULONG n = in_entry < left ? static_cast<ULONG>(in_entry) : left;
        // The distance into the entry is the same on both sides: if that entry starts at disk
        // sector 5000, image sector 120 is disk sector 5020.
        ULONG64 disk_sector = 0;
        // A disk sector that wraps would land at the disk's start.
        if (__builtin_add_overflow(entry->disk_sector, sector - entry->image_sector, &disk_sector) ||
            vxdrv_vxfs_sector_io(volume->disk, read, disk_sector, n, buffer) != VXDRV_STATUS_SUCCESS)
            return STATUS_DEVICE_DATA_ERROR;
        *information += ULONG_PTR(n) * VXDRV_SECTOR_SIZE;
        buffer += SIZE_T(n) * VXDRV_SECTOR_SIZE;
        sector += n;
        left -= n;
    }
    return STATUS_SUCCESS;
}

// ---- device control -----------------------------------------------------------------

namespace {

// Builds the newer form from the same stored partition that the older codes return, so both
// describe the volume alike. Zeroing first keeps old buffer contents out of fields that aren't
// set.
void fill_partition_ex(const vxdrv_volume_extension* volume, PARTITION_INFORMATION_EX& out) {
    RtlZeroMemory(&out, sizeof out);
    const PARTITION_INFORMATION& in = volume->partition;
    out.PartitionStyle = PARTITION_STYLE_MBR;
    out.StartingOffset = in.StartingOffset;
    out.PartitionLength = in.PartitionLength;
    out.PartitionNumber = in.PartitionNumber;
    out.RewritePartition = in.RewritePartition;
    out.Mbr.PartitionType = in.PartitionType;
    out.Mbr.BootIndicator = in.BootIndicator;
    out.Mbr.RecognizedPartition = in.RecognizedPartition;
    out.Mbr.HiddenSectors = in.HiddenSectors;
}

// One control code on its way through control(). Input and output share the buffer, so input has
// to be read before an answer is written. The information starts at 0, so a refused code returns
// no bytes.
struct ControlRequest {
    PVOID buffer;  // the system buffer: input in, output out
    ULONG input;
    ULONG output;
    ULONG_PTR information = 0;
};

// The answer to an output-only code of `size` bytes.
NTSTATUS answer(ControlRequest& request, ULONG size) {
    // Callers fill the buffer only after success here, so this check is what keeps them from
    // writing past its end.
    if (request.output < size) return STATUS_BUFFER_TOO_SMALL;
    request.information = size;
    return STATUS_SUCCESS;
}

// A caller may not know the name's length, so a short buffer still gets NameLength and can be
// followed by a second request of the right size. A name of 30 characters has NameLength 60 and
// needs 62 bytes; no terminator is added.
NTSTATUS query_device_name(const vxdrv_volume_extension* volume, ControlRequest& request) {
    if (request.output < sizeof(MOUNTDEV_NAME)) return STATUS_INVALID_PARAMETER;
    // The limit ends the count when the name fills its array and no zero follows.
    ULONG chars = 0;
    while (chars < VXDRV_VOLUME_NAME_CHARS && volume->device_name[chars]) ++chars;
    auto* name = static_cast<MOUNTDEV_NAME*>(request.buffer);
    name->NameLength = static_cast<USHORT>(chars * sizeof(WCHAR));
    if (request.output < ULONG(name->NameLength) + sizeof(USHORT)) {
        // STATUS_BUFFER_OVERFLOW is a warning, so this many bytes still reach the caller,
        // NameLength among them.
        request.information = sizeof(MOUNTDEV_NAME);
        return STATUS_BUFFER_OVERFLOW;
    }
    RtlCopyMemory(name->Name, volume->device_name, name->NameLength);
    request.information = name->NameLength + sizeof(USHORT);
    return STATUS_SUCCESS;
}

// Answers from the volume's stored fields without touching the host disk. The volume is const
// here, so no code can change its geometry or partition.
NTSTATUS control(const vxdrv_volume_extension* volume, ULONG code, ControlRequest& request) {
    switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
        const NTSTATUS status = answer(request, sizeof(DISK_GEOMETRY));
        if (NT_SUCCESS(status)) RtlCopyMemory(request.buffer, &volume->geometry, sizeof(DISK_GEOMETRY));
        return status;
    }
    case IOCTL_DISK_GET_PARTITION_INFO: {
        const NTSTATUS status = answer(request, sizeof(PARTITION_INFORMATION));
        if (NT_SUCCESS(status))
            RtlCopyMemory(request.buffer, &volume->partition, sizeof(PARTITION_INFORMATION));
        return status;
    }
    // The volume presents itself as a disk with a single partition. The structure already has room
    // for one entry, so its plain size is enough.
    case IOCTL_DISK_GET_DRIVE_LAYOUT: {
        const NTSTATUS status = answer(request, sizeof(DRIVE_LAYOUT_INFORMATION));
        if (!NT_SUCCESS(status)) return status;
        auto* layout = static_cast<DRIVE_LAYOUT_INFORMATION*>(request.buffer);
        layout->PartitionCount = 1;
        layout->Signature = 0x55AA;
        layout->PartitionEntry[0] = volume->partition;
        return status;
    }
    case IOCTL_DISK_GET_PARTITION_INFO_EX: {
        const NTSTATUS status = answer(request, sizeof(PARTITION_INFORMATION_EX));
        if (NT_SUCCESS(status))
            fill_partition_ex(volume, *static_cast<PARTITION_INFORMATION_EX*>(request.buffer));
        return status;
    }
    case IOCTL_DISK_GET_DRIVE_LAYOUT_EX: {
        const NTSTATUS status = answer(request, sizeof(DRIVE_LAYOUT_INFORMATION_EX));
        if (!NT_SUCCESS(status)) return status;
        auto* layout = static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(request.buffer);
        RtlZeroMemory(layout, sizeof *layout);
        layout->PartitionStyle = PARTITION_STYLE_MBR;
        layout->PartitionCount = 1;
        layout->Mbr.Signature = 0;
        fill_partition_ex(volume, layout->PartitionEntry[0]);
        return status;
    }
    // The same length that valid_range checks against, so a file system that keeps within it has
    // no read or write refused for its range.
    case IOCTL_DISK_GET_LENGTH_INFO: {
        const NTSTATUS status = answer(request, sizeof(GET_LENGTH_INFORMATION));
        if (NT_SUCCESS(status))
            static_cast<GET_LENGTH_INFORMATION*>(request.buffer)->Length.QuadPart =
                static_cast<LONGLONG>(volume->volume_length);
        return status;
    }
    case IOCTL_DISK_VERIFY:
        if (request.input < sizeof(VERIFY_INFORMATION)) return STATUS_INVALID_PARAMETER;
        request.information = static_cast<const VERIFY_INFORMATION*>(request.buffer)->Length;
        return STATUS_SUCCESS;
    case IOCTL_DISK_SET_PARTITION_INFO:
        return request.input < 1 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    // Questions answered by the status alone; no data goes back.
    case IOCTL_DISK_IS_WRITABLE:
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_DISK_MEDIA_REMOVAL:
        return STATUS_SUCCESS;
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME:
        return query_device_name(volume, request);
    default:
        return STATUS_NOT_IMPLEMENTED;
    }
}

}  // namespace

NTSTATUS vxdrv_volume_device_control(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    ControlRequest request{irp->AssociatedIrp.SystemBuffer,
                           location->Parameters.DeviceIoControl.InputBufferLength,
                           location->Parameters.DeviceIoControl.OutputBufferLength};
    // Without a system buffer there is nothing to read or write an answer in.
    if (!request.buffer) request.input = request.output = 0;
    // Answered on the caller's thread and not queued, as it needs no disk transfer.
    const NTSTATUS status =
        control(volume_of(device), location->Parameters.DeviceIoControl.IoControlCode, request);
    return vxdrv_complete_irp(irp, status, request.information);
}
