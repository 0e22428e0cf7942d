// What a simulated disk answers: transfers through the request's MDL, flush
// and shutdown, the storage control codes, PnP and power. Output records
// are checked against the caller's length before anything is written.

#include <algorithm>
#include <cstring>

#include "machine/dump_port.h"
#include "machine/simdisk.h"
#include "nt/mdl.h"

namespace machine {
namespace {

// The buffer is the system buffer, shared by input and output: input has to be copied out before a
// reply is written over it.
struct Control {
    PIRP irp;
    ULONG code;
    ULONG in_length;
    ULONG out_length;
    void* buffer;  // METHOD_BUFFERED: input and output
};

// Writes the whole record or nothing. A short buffer leaves Information at the 0 that
// simdisk_process set, and a longer one keeps its bytes past the record.
template <typename Record>
NTSTATUS reply(PIRP irp, const Control& c, const Record& record) {
    if (c.out_length < sizeof(Record)) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(c.buffer, &record, sizeof(Record));
    irp->IoStatus.Information = sizeof(Record);
    return STATUS_SUCCESS;
}

// Checks alignment and range before looking at the buffer, so a malformed request fails the same
// way whether or not it carries an MDL. Offsets and counts are in the disk's own sectors, not the
// store's.
NTSTATUS transfer(SimDisk& disk, PIRP irp, bool writing) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const std::uint64_t size = disk.spec().sector_size;
    const LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
    const ULONG length = stack->Parameters.Read.Length;
    if (offset < 0 || std::uint64_t(offset) % size != 0 || length % size != 0) return STATUS_INVALID_PARAMETER;
    const std::uint64_t first = std::uint64_t(offset) / size;
    const std::uint64_t count = length / size;
    // Subtracting instead of adding keeps the test free of overflow, and the first half guarantees
    // the difference is not negative. On a disk of 1000 sectors, first 998 with count 4 is refused
    // because 4 > 2.
    if (first > disk.sectors() || count > disk.sectors() - first) return STATUS_INVALID_PARAMETER;
    // An empty transfer within range succeeds without an MDL, and also as a write to a read-only
    // disk.
    if (length == 0) return STATUS_SUCCESS;
    if (!irp->MdlAddress || MmGetMdlByteCount(irp->MdlAddress) < length) return STATUS_INVALID_PARAMETER;
    if (writing && disk.spec().read_only) return STATUS_MEDIA_WRITE_PROTECTED;
    auto* data = static_cast<std::byte*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    if (!data) return STATUS_INSUFFICIENT_RESOURCES;
    // Goes through the fault layer, not straight to the store, so that injected errors and the
    // write cache apply. A write-through request is passed on as such.
    NTSTATUS status = writing ? disk.faults().write(disk.store(), first, size, {data, length},
                                                    (stack->Flags & SL_WRITE_THROUGH) != 0)
                              : disk.faults().read(disk.store(), first, size, {data, length});
    if (NT_SUCCESS(status)) irp->IoStatus.Information = length;
    return status;
}

// Uses a fixed 255 by 63 shape, 16065 sectors to a cylinder, and drops the remainder: 65536
// sectors give 4 cylinders and 8192 give 0. The exact size comes from IOCTL_DISK_GET_LENGTH_INFO.
DISK_GEOMETRY geometry(SimDisk& disk) {
    DISK_GEOMETRY g{};
    g.MediaType = disk.spec().removable ? RemovableMedia : FixedMedia;
    g.TracksPerCylinder = 255;
    g.SectorsPerTrack = 63;
    g.BytesPerSector = disk.spec().sector_size;
    g.Cylinders.QuadPart = LONGLONG(disk.sectors() / (255 * 63));
    return g;
}

// Layout entries count in units of 512 bytes whatever the disk's sector size, so an entry starting
// at 63 is at byte 32256.
PARTITION_INFORMATION partition_record(const LayoutEntry& e) {
    PARTITION_INFORMATION p{};
    p.StartingOffset.QuadPart = LONGLONG(e.first * 512);
    p.PartitionLength.QuadPart = LONGLONG(e.count * 512);
    p.HiddenSectors = e.hidden;
    p.PartitionNumber = e.number;
    p.PartitionType = e.type;
    p.BootIndicator = e.boot;
    p.RecognizedPartition = e.recognized;
    return p;
}

// Parses the tables again for each request, so a partition type changed on the disk shows up in
// the next answer. The buffer must hold all the entries: 12 of them need 8 + 12 * 32 = 392 bytes.
NTSTATUS drive_layout(SimDisk& disk, PIRP irp, const Control& c) {
    DiskLayout layout;
    NTSTATUS status = read_layout(disk.store(), layout);
    if (!NT_SUCCESS(status)) return status;
    const std::size_t needed = offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) +
                               layout.entries.size() * sizeof(PARTITION_INFORMATION);
    if (c.out_length < needed) return STATUS_BUFFER_TOO_SMALL;
    auto* out = static_cast<std::byte*>(c.buffer);
    const ULONG header[2] = {ULONG(layout.entries.size()), layout.signature};
    std::memcpy(out, header, sizeof header);
    for (std::size_t i = 0; i < layout.entries.size(); ++i) {
        PARTITION_INFORMATION p = partition_record(layout.entries[i]);
        // The 8 is the header just written, the entry count and the signature, and matches the
        // offset of PartitionEntry used for the length check.
        std::memcpy(out + 8 + i * sizeof p, &p, sizeof p);
    }
    irp->IoStatus.Information = needed;
    return STATUS_SUCCESS;
}

NTSTATUS query_property(SimDisk& disk, PIRP irp, const Control& c) {
    // Only the fixed part of the query is required and copied, so a caller may leave out the
    // trailing parameters. The copy is taken before reply() overwrites the same buffer.
    if (c.in_length < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters)) return STATUS_INVALID_PARAMETER;
    STORAGE_PROPERTY_QUERY query{};
    std::memcpy(&query, c.buffer, offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters));
    if (query.PropertyId != StorageDeviceProperty) return STATUS_NOT_SUPPORTED;
    // An existence query is answered by the status alone, with no data.
    if (query.QueryType == PropertyExistsQuery) return STATUS_SUCCESS;
    if (query.QueryType != PropertyStandardQuery) return STATUS_INVALID_PARAMETER;
    STORAGE_DEVICE_DESCRIPTOR d{};
    d.Version = sizeof d;
    d.Size = sizeof d;
    d.RemovableMedia = disk.spec().removable;
    d.BusType = disk.spec().bus;
    return reply(irp, c, d);
}

NTSTATUS control(SimDisk& disk, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const Control c{irp, stack->Parameters.DeviceIoControl.IoControlCode,
                    stack->Parameters.DeviceIoControl.InputBufferLength,
                    stack->Parameters.DeviceIoControl.OutputBufferLength,
                    irp->AssociatedIrp.SystemBuffer};
    // An injected failure wins over everything else, including the lost-power check and codes the
    // disk does not support.
    if (auto failure = disk.faults().control_failure(c.code)) return *failure;
    if (disk.faults().power_lost()) return STATUS_DEVICE_NOT_READY;
    switch (c.code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: return reply(irp, c, geometry(disk));
    case IOCTL_DISK_GET_DRIVE_LAYOUT: return drive_layout(disk, irp, c);
    case IOCTL_DISK_GET_PARTITION_INFO: {
        // Converts the disk's sectors to the 512-byte units partition_record expects: 1000 sectors
        // of 4096 bytes become 8000 units, 4096000 bytes. Partition number 0 stands for the whole
        // disk.
        LayoutEntry whole{0, disk.sectors() * (disk.spec().sector_size / 512), 0, 0, 0, false, false};
        return reply(irp, c, partition_record(whole));
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
        GET_LENGTH_INFORMATION length{};
        length.Length.QuadPart = LONGLONG(disk.sectors() * disk.spec().sector_size);
        return reply(irp, c, length);
    }
    case IOCTL_STORAGE_GET_DEVICE_NUMBER:
        return reply(irp, c, STORAGE_DEVICE_NUMBER{FILE_DEVICE_DISK, disk.spec().number, 0});
    case IOCTL_STORAGE_QUERY_PROPERTY: return query_property(disk, irp, c);
    case IOCTL_STORAGE_GET_HOTPLUG_INFO:
        return reply(irp, c, STORAGE_HOTPLUG_INFO{sizeof(STORAGE_HOTPLUG_INFO), disk.spec().media_removable,
                                                  disk.spec().media_hotplug, disk.spec().device_hotplug, FALSE});
    case IOCTL_DISK_GET_CACHE_INFORMATION: {
        DISK_CACHE_INFORMATION cache{};
        cache.WriteCacheEnabled = disk.faults().write_cache();
        return reply(irp, c, cache);
    }
    case IOCTL_SCSI_GET_DUMP_POINTERS: {
        // Only the device object is filled in; the other fields stay zero.
        DUMP_POINTERS pointers{};
        pointers.DeviceObject = disk.device();
        return reply(irp, c, pointers);
    }
    default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// The disk is its own bus driver: minors it does not handle keep the
// status the request came with.
NTSTATUS pnp(PIRP irp) {
    // Chooses the status only. The work of a removal, failing what waits and deleting the device,
    // is done by SimDisk::process around this call.
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
    case 0x01:  // query remove
    case 0x03:  // cancel remove
        return STATUS_SUCCESS;
    default: return irp->IoStatus.Status;
    }
}

}  // namespace

// Works out the answer but does not complete the request; SimDisk::process does that with the
// status returned here. Information starts at 0 so that a failure reports no bytes, and the
// handlers set it when they succeed.
NTSTATUS simdisk_process(SimDisk& disk, PIRP irp) {
    irp->IoStatus.Information = 0;
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_READ: return transfer(disk, irp, false);
    case IRP_MJ_WRITE: return transfer(disk, irp, true);
    case IRP_MJ_FLUSH_BUFFERS:
    // Shutdown is treated as a flush, so cached writes are pushed to the store in both cases.
    case IRP_MJ_SHUTDOWN: return disk.faults().flush(disk.store());
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: return control(disk, irp);
    case IRP_MJ_PNP: return pnp(irp);
    case IRP_MJ_POWER:
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP: return STATUS_SUCCESS;
    default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace machine
