// Partition volume devices: transfers shifted by the partition's offset and
// sent to the top of the disk's stack, and the volume's own control codes.

#include "machine/volume.h"

#include <cstring>
#include <vector>

#include "device_kind.h"
#include "machine/disk_records.h"
#include "machine/simdisk.h"
#include "nt/object.h"

namespace machine {
namespace {

// The volume's request finishes with the disk stack's status; the request
// sent down goes back to the pool with the MDL left to its owner.
NTSTATUS transfer_done(PDEVICE_OBJECT, PIRP lower, PVOID context) {
    // The context is the caller's own request, handed over by IoSetCompletionRoutine in
    // forward_transfer or forward_control.
    auto* original = static_cast<PIRP>(context);
    // The status block must be copied before the lower request is freed; it also carries the byte
    // count back.
    original->IoStatus = lower->IoStatus;
    lower->MdlAddress = nullptr;
    IoFreeIrp(lower);
    IoCompleteRequest(original, IO_DISK_INCREMENT);
    // The lower request is already freed, so this status keeps the I/O manager from touching it
    // again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Copies a fixed-size answer into the system buffer without completing the request; dispatch does
// that. A short buffer is left untouched and Information stays at the 0 dispatch set.
template <typename Record>
NTSTATUS reply(PIRP irp, ULONG out_length, const Record& record) {
    if (out_length < sizeof(Record)) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &record, sizeof(Record));
    irp->IoStatus.Information = sizeof(Record);
    return STATUS_SUCCESS;
}

}  // namespace

// type_ starts as the entry's type but is kept apart from it, because set_partition_type can
// change it later while the rest of the entry stays as given.
Volume::Volume(SimDisk& disk, const LayoutEntry& entry, ULONG volume_number)
    : disk_(disk), entry_(entry), type_(entry.type), volume_number_(volume_number) {}

// Decimal digits are ASCII, so each char widens directly to a char16_t; volume 3 gives
// \Device\HarddiskVolume3.
std::u16string Volume::name() const {
    std::string digits = std::to_string(volume_number_);
    return u"\\Device\\HarddiskVolume" + std::u16string(digits.begin(), digits.end());
}

// A request is completed either on the way through here or later by transfer_done, never both. The
// forwarding methods and complete_irp's callers own the completion; answer_control only returns a
// status.
NTSTATUS Volume::dispatch(PDEVICE_OBJECT, PIRP irp) {
    if (removed_) return complete_irp(irp, STATUS_NO_SUCH_DEVICE, 0);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_FLUSH_BUFFERS: return forward_transfer(irp);
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        // Geometry belongs to the whole disk, so the disk's stack answers it; other codes are
        // answered from the volume's own fields.
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_DISK_GET_DRIVE_GEOMETRY)
            return forward_control(irp);
    {
        // answer_control sets a byte count only where it has output, so a failure or a code
        // without output must find 0 here.
        irp->IoStatus.Information = 0;
        const NTSTATUS status = answer_control(irp);
        return complete_irp(irp, status, irp->IoStatus.Information);
    }
    // No file system is here: a file-system control on an open of the
    // device itself is no request of a volume.
    case IRP_MJ_FILE_SYSTEM_CONTROL: return complete_irp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    default: return complete_irp(irp, STATUS_SUCCESS, 0);
    }
}

// Reads, writes (with their stack flags) and flushes go down to the disk.
NTSTATUS Volume::forward_transfer(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool flush = stack->MajorFunction == IRP_MJ_FLUSH_BUFFERS;
    // A flush has no range; zeros let it pass the bounds check below. Reads and writes share the
    // same parameter layout, so Read serves both.
    const LONGLONG offset = flush ? 0 : stack->Parameters.Read.ByteOffset.QuadPart;
    const ULONG length = flush ? 0 : stack->Parameters.Read.Length;
    const std::uint64_t size = this->length();
    // The offset is tested first so that the subtraction cannot wrap. In a 4096-byte volume,
    // offset 3584 with length 512 passes, while length 1024 is refused because only 512 bytes
    // remain.
    if (offset < 0 || std::uint64_t(offset) > size || length > size - std::uint64_t(offset))
        return complete_irp(irp, STATUS_INVALID_PARAMETER, 0);
    // The reference keeps the top device alive across the call down, and every path from here must
    // drop it.
    PDEVICE_OBJECT top = disk_.top_reference();
    if (!top) return complete_irp(irp, STATUS_NO_SUCH_DEVICE, 0);
    // StackSize covers the disk's stack alone; the volume takes no location of its own, and
    // transfer_done ignores its device argument.
    PIRP lower = IoAllocateIrp(top->StackSize, FALSE);
    if (!lower) {
        ObDereferenceObject(top);
        return complete_irp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(lower);
    next->MajorFunction = stack->MajorFunction;
    next->Flags = stack->Flags;
    if (!flush) {
        next->Parameters.Read.Length = length;
        // The caller's offset counts from the volume's start, the disk's from the disk's start:
        // offset 512 in a volume beginning at byte 1048576 becomes 1049088.
        next->Parameters.Read.ByteOffset.QuadPart = offset + LONGLONG(first_byte());
    }
    // Both requests share the caller's MDL, which is why transfer_done clears the pointer before
    // freeing the lower one.
    lower->MdlAddress = irp->MdlAddress;
    lower->Tail.Overlay.Thread = irp->Tail.Overlay.Thread;
    IoSetCompletionRoutine(lower, transfer_done, irp, TRUE, TRUE, TRUE);
    // Marking must precede the call, since the disk may finish at once and transfer_done then
    // completes irp. After the call irp must not be touched, and the result is STATUS_PENDING even
    // if it has already finished.
    IoMarkIrpPending(irp);
    IoCallDriver(top, lower);
    ObDereferenceObject(top);
    return STATUS_PENDING;
}

NTSTATUS Volume::forward_control(PIRP irp) {
    PDEVICE_OBJECT top = disk_.top_reference();
    if (!top) return complete_irp(irp, STATUS_NO_SUCH_DEVICE, 0);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PIRP lower = IoAllocateIrp(top->StackSize, FALSE);
    if (!lower) {
        ObDereferenceObject(top);
        return complete_irp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(lower);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl = stack->Parameters.DeviceIoControl;
    // The disk writes its answer straight into the caller's system buffer, so transfer_done has
    // only the status and count to carry back.
    lower->AssociatedIrp.SystemBuffer = irp->AssociatedIrp.SystemBuffer;
    IoSetCompletionRoutine(lower, transfer_done, irp, TRUE, TRUE, TRUE);
    IoMarkIrpPending(irp);
    IoCallDriver(top, lower);
    ObDereferenceObject(top);
    return STATUS_PENDING;
}

NTSTATUS Volume::answer_control(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG out_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_DISK_GET_PARTITION_INFO: {
        // Zero initialisation makes fields not set below go out as zero.
        PARTITION_INFORMATION p{};
        p.StartingOffset.QuadPart = LONGLONG(first_byte());
        p.PartitionLength.QuadPart = LONGLONG(length());
        p.HiddenSectors = entry_.hidden;
        p.PartitionNumber = entry_.number;
        // Taken from type_, not entry_, so a change made by set_partition_type shows in later
        // queries.
        p.PartitionType = type_;
        p.BootIndicator = entry_.boot;
        p.RecognizedPartition = entry_.recognized;
        return reply(irp, out_length, p);
    }
    case IOCTL_DISK_GET_PARTITION_INFO_EX: {
        PARTITION_INFORMATION_EX p{};
        p.PartitionStyle = PARTITION_STYLE_MBR;
        p.StartingOffset.QuadPart = LONGLONG(first_byte());
        p.PartitionLength.QuadPart = LONGLONG(length());
        p.PartitionNumber = entry_.number;
        p.Mbr.PartitionType = type_;
        p.Mbr.BootIndicator = entry_.boot;
        p.Mbr.RecognizedPartition = entry_.recognized;
        p.Mbr.HiddenSectors = entry_.hidden;
        return reply(irp, out_length, p);
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
        GET_LENGTH_INFORMATION l{};
        l.Length.QuadPart = LONGLONG(length());
        return reply(irp, out_length, l);
    }
    case IOCTL_STORAGE_GET_DEVICE_NUMBER:
        return reply(irp, out_length,
                     STORAGE_DEVICE_NUMBER{FILE_DEVICE_DISK, disk_.spec().number, entry_.number});
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME: return device_name(irp, out_length);
    case IOCTL_DISK_SET_PARTITION_INFO:
        return set_partition_type(irp, stack->Parameters.DeviceIoControl.InputBufferLength);
    default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// Rewrites the one byte in the disk sector holding the entry's table; the
// disk's faults apply (a lost write budget fails it).
NTSTATUS Volume::set_partition_type(PIRP irp, ULONG in_length) {
    if (in_length < sizeof(SET_PARTITION_INFORMATION)) return STATUS_INVALID_PARAMETER;
    SET_PARTITION_INFORMATION set{};
    std::memcpy(&set, irp->AssociatedIrp.SystemBuffer, sizeof set);
    // Type 0 marks an unused table entry, so accepting it would erase the partition.
    if (set.PartitionType == 0 || is_container_type(set.PartitionType))
        return STATUS_INVALID_PARAMETER;
    const std::size_t size = disk_.spec().sector_size;
    // The table sector counts in 512-byte units whatever the disk's sector size. Entries start at
    // 446, take 16 bytes each and hold the type at byte 4: table 0, slot 1 gives byte 466.
    const std::uint64_t byte = entry_.table * 512 + 446 + 16 * std::uint64_t(entry_.slot) + 4;
    std::vector<std::byte> sector(size);
    // The whole sector is read first so that writing it back preserves the other entries and the
    // boot code around the one byte.
    NTSTATUS status = disk_.faults().read(disk_.store(), byte / size, size, sector);
    if (!NT_SUCCESS(status)) return status;
    sector[byte % size] = std::byte{set.PartitionType};
    status = disk_.faults().write(disk_.store(), byte / size, size, sector);
    // Updated only after the write succeeds, so a failed write leaves queries reporting the
    // previous type.
    if (NT_SUCCESS(status)) type_ = set.PartitionType;
    return status;
}

// Too small for the name: the length alone, with STATUS_BUFFER_OVERFLOW.
NTSTATUS Volume::device_name(PIRP irp, ULONG out_length) {
    if (out_length < sizeof(MOUNTDEV_NAME)) return STATUS_BUFFER_TOO_SMALL;
    const std::u16string text = name();
    auto* out = static_cast<MOUNTDEV_NAME*>(irp->AssociatedIrp.SystemBuffer);
    // Counts bytes, without a terminator. It is stored before the size check so that a caller with
    // a short buffer learns how much to allocate.
    out->NameLength = USHORT(text.size() * sizeof(char16_t));
    // For volume 3 the name is 23 characters, 46 bytes; with the 2-byte length field before it, 48
    // bytes are needed.
    const std::size_t needed = offsetof(MOUNTDEV_NAME, Name) + out->NameLength;
    if (out_length < needed) {
        // STATUS_BUFFER_OVERFLOW is a warning, so this count is still copied back to the caller
        // and delivers the length.
        irp->IoStatus.Information = sizeof(MOUNTDEV_NAME);
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(out->Name, text.data(), out->NameLength);
    irp->IoStatus.Information = needed;
    return STATUS_SUCCESS;
}

}  // namespace machine
