// Partition lists for the control channel: the drive layout of a disk with
// drive letters and the bus code, and the drive-letter lookups behind them.
// Every answer of the disk is read only as far as the bytes it returned.

#include "utils.h"

#include "machine/disk_records.h"
#include "vaultrix/le_bytes.h"

using vxproto::le_store;

namespace {

// Turns what the storage stack reports about a disk into fixed-size entries in a buffer the caller
// owns. vxdrv_get_partitions works out the bus code once, asks the top of the device stack for its
// layout and lists the partitions of nonzero length; a disk without a usable layout is tried as
// one single partition. Letters come from the volume device where it can be found, and otherwise
// from comparing the targets of the DOS links A: to Z:. Nothing is kept between calls.
inline constexpr ULONG first_layout_room = 1024;
inline constexpr ULONG layout_room_cap = 64 * 1024;
inline constexpr ULONG layout_header = offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry);

UCHAR bus_code_of(STORAGE_BUS_TYPE bus) {
    switch (bus) {
    case BusTypeScsi: return 3;
    case BusTypeAtapi: return 2;
    case BusTypeAta: return 1;
    case BusType1394: return 5;
    case BusTypeSsa: return 8;
    case BusTypeFibre: return 6;
    case BusTypeUsb: return 4;
    case BusTypeRAID: return 7;
    default: return 0;
    }
}

UCHAR queried_bus_code(PDEVICE_OBJECT lower) {
    STORAGE_PROPERTY_QUERY query;
    RtlZeroMemory(&query, sizeof query);
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    UCHAR answer[512];
    ULONG_PTR returned = 0;
    if (!NT_SUCCESS(vxdrv_device_io_control(lower, IOCTL_STORAGE_QUERY_PROPERTY, &query,
                                            sizeof query, answer, sizeof answer, &returned)))
        return 0;
    // The copy below takes a whole descriptor out of the larger answer buffer, perhaps beyond what
    // was returned; that holds because BusType, the one field used, is covered by this check.
    if (returned < offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof(ULONG)) return 0;
    STORAGE_DEVICE_DESCRIPTOR descriptor;
    RtlCopyMemory(&descriptor, answer, sizeof descriptor);
    return bus_code_of(descriptor.BusType);
}

bool hot_pluggable(PDEVICE_OBJECT lower) {
    STORAGE_HOTPLUG_INFO info;
    RtlZeroMemory(&info, sizeof info);
    ULONG_PTR returned = 0;
    if (!NT_SUCCESS(vxdrv_device_io_control(lower, IOCTL_STORAGE_GET_HOTPLUG_INFO, nullptr, 0,
                                            &info, sizeof info, &returned)))
        return false;
    if (returned < offsetof(STORAGE_HOTPLUG_INFO, DeviceHotplug) + 1) return false;
    return info.MediaRemovable || info.MediaHotplug || info.DeviceHotplug;
}

bool enumerator_is(const UNICODE_STRING& enumerator, PCWSTR name) {
    UNICODE_STRING expected;
    RtlInitUnicodeString(&expected, name);
    return RtlEqualUnicodeString(&enumerator, &expected, TRUE);
}

// Gives 9, 4 or 5 for three known enumerators and 0 for everything else, failures included, which
// vxdrv_bus_code takes as nothing to override.
UCHAR enumerator_bus_code(PDEVICE_OBJECT physical_device) {
    WCHAR name[64];
    ULONG length = 0;
    if (!NT_SUCCESS(IoGetDeviceProperty(physical_device, DevicePropertyEnumeratorName,
                                        sizeof name - sizeof(WCHAR), name, &length)))
        return 0;
    UNICODE_STRING enumerator;
    enumerator.Buffer = name;
    enumerator.MaximumLength = sizeof name;
    if (length > sizeof name - sizeof(WCHAR)) length = sizeof name - sizeof(WCHAR);
    enumerator.Length = static_cast<USHORT>(length & ~ULONG(1));
    // The property is terminated; the name is what comes before the zero.
    for (USHORT i = 0; i < enumerator.Length / sizeof(WCHAR); ++i) {
        if (name[i] == 0) {
            enumerator.Length = static_cast<USHORT>(i * sizeof(WCHAR));
            break;
        }
    }
    if (enumerator_is(enumerator, u"PCMCIA")) return 9;
    if (enumerator_is(enumerator, u"USBSTOR")) return 4;
    if (enumerator_is(enumerator, u"SBP2")) return 5;
    return 0;
}

// Fills one entry; offsets and lengths go from bytes to 512-byte sectors, so a start of 1048576
// becomes 2048. For an unrecognised partition without whole_disk_volume the letter byte is not
// written and keeps what the caller's buffer held, so a caller that reads it must zero the buffer
// first.
void put_entry(UCHAR* entry, const PARTITION_INFORMATION& partition, UCHAR bus,
               vxdrv_device_extension* disk, PDEVICE_OBJECT whole_disk_volume) {
    namespace at = VXDRV_partition_entry_at;
    le_store<std::uint32_t>(entry + at::number, partition.PartitionNumber);
    le_store<std::uint32_t>(entry + at::type, partition.PartitionType);
    le_store<std::uint32_t>(entry + at::boot_indicator, partition.BootIndicator);
    le_store<std::uint32_t>(entry + at::recognised, partition.RecognizedPartition);
    if (whole_disk_volume)
        entry[at::drive_letter] = vxdrv_volume_letter(whole_disk_volume);
    else if (partition.RecognizedPartition)
        entry[at::drive_letter] = vxdrv_partition_letter(disk, partition.PartitionNumber);
    le_store<std::uint64_t>(entry + at::first,
                            static_cast<std::uint64_t>(partition.StartingOffset.QuadPart) / 512);
    le_store<std::uint64_t>(entry + at::count,
                            static_cast<std::uint64_t>(partition.PartitionLength.QuadPart) / 512);
    entry[at::bus] = bus;
}

// The layout into a pool buffer, doubling the room while the disk says it
// is too small. None when the disk refuses or the answer does not hold the
// entries it counts.
DRIVE_LAYOUT_INFORMATION* query_layout(PDEVICE_OBJECT top, ULONG* status_out) {
    *status_out = VXDRV_STATUS_SUCCESS;
    for (ULONG room = first_layout_room; room <= layout_room_cap; room *= 2) {
        auto* layout = static_cast<DRIVE_LAYOUT_INFORMATION*>(vxdrv_alloc(room));
        if (!layout) {
            *status_out = VXDRV_STATUS_NO_MEMORY;
            return nullptr;
        }
        ULONG_PTR returned = 0;
        NTSTATUS status = vxdrv_device_io_control(top, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0,
                                                  layout, room, &returned);
        // The header test comes first, because the subtraction would wrap on a shorter answer.
        // With 8 header bytes and 32-byte entries, 1024 returned bytes can hold (1024 - 8) / 32 =
        // 31 entries; a larger count is refused, so the caller may walk PartitionCount as it
        // stands. The caller owns the buffer and frees it with vxdrv_free.
        if (NT_SUCCESS(status) && returned >= layout_header &&
            layout->PartitionCount <= (returned - layout_header) / sizeof(PARTITION_INFORMATION))
            return layout;
        vxdrv_free(layout);
        // Any other outcome ends the loop with status_out still at success: a null result then
        // means no layout, and vxdrv_get_partitions tries the single-partition query, while
        // running out of memory is passed on as a failure.
        if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) break;
    }
    return nullptr;
}

// Uses the top device as its own volume for the letter. The count is set to 1 before the room is
// tested, so a caller with no room learns how much it needs.
ULONG whole_disk_partition(PDEVICE_OBJECT top, vxdrv_device_extension* disk, ULONG room,
                           UCHAR* entries, ULONG* count, UCHAR bus) {
    PARTITION_INFORMATION partition;
    RtlZeroMemory(&partition, sizeof partition);
    ULONG_PTR returned = 0;
    if (!NT_SUCCESS(vxdrv_device_io_control(top, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0,
                                            &partition, sizeof partition, &returned)) ||
        returned < sizeof partition)
        return VXDRV_STATUS_NO_PARTITION;
    *count = 1;
    if (room < 1) return VXDRV_STATUS_MORE_ENTRIES;
    put_entry(entries, partition, bus, disk, top);
    return VXDRV_STATUS_SUCCESS;
}

}  // namespace

// Later sources override earlier ones: a hot-pluggable device becomes 4 whatever bus it reported,
// and the enumerator is asked unless the code is already 4 or 5. A disk that reports ATA, code 1,
// and is not hot-pluggable but is enumerated by PCMCIA ends up as 9.
UCHAR vxdrv_bus_code(vxdrv_device_extension* disk) {
    UCHAR code = queried_bus_code(disk->lower_device);
    if (hot_pluggable(disk->lower_device)) code = 4;
    if (code != 4 && code != 5 && disk->physical_device) {
        UCHAR by_enumerator = enumerator_bus_code(disk->physical_device);
        if (by_enumerator) code = by_enumerator;
    }
    return code;
}

// When room is too small the first entries are still written and count gets the full number: with
// room 2 and three partitions of nonzero length, two are filled, count is 3 and the status is
// VXDRV_STATUS_MORE_ENTRIES.
ULONG vxdrv_get_partitions(vxdrv_device_extension* disk, ULONG room, UCHAR* entries,
                           ULONG* count) {
    *count = 0;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(disk->self);
    const UCHAR bus = vxdrv_bus_code(disk);
    ULONG status = VXDRV_STATUS_SUCCESS;
    DRIVE_LAYOUT_INFORMATION* layout = query_layout(top, &status);
    if (!layout) {
        if (status == VXDRV_STATUS_SUCCESS)
            status = whole_disk_partition(top, disk, room, entries, count, bus);
        ObDereferenceObject(top);
        return status;
    }

    ULONG listed = 0;
    for (ULONG i = 0; i < layout->PartitionCount; ++i) {
        const PARTITION_INFORMATION& partition = layout->PartitionEntry[i];
        if (partition.PartitionLength.QuadPart == 0) continue;
        if (listed < room)
            put_entry(entries + std::size_t(listed) * VXDRV_partition_entry::size, partition, bus,
                      disk, nullptr);
        ++listed;
    }
    *count = listed;
    vxdrv_free(layout);
    ObDereferenceObject(top);
    return listed > room ? VXDRV_STATUS_MORE_ENTRIES : VXDRV_STATUS_SUCCESS;
}

UCHAR vxdrv_volume_letter(PDEVICE_OBJECT volume) {
    UNICODE_STRING name{};
    if (!NT_SUCCESS(RtlVolumeDeviceToDosName(volume, &name))) return 0;
    UCHAR letter = 0;
    // Accepts a bare drive such as c:, two characters or four bytes; a volume known by a longer
    // path, such as a mount folder, gives 0.
    if (name.Length == 2 * sizeof(WCHAR) && name.Buffer[1] == u':') {
        const WCHAR upper = RtlUpcaseUnicodeChar(name.Buffer[0]);
        if (upper >= u'A' && upper <= u'Z') letter = static_cast<UCHAR>(upper);
    }
    // RtlVolumeDeviceToDosName allocates the name from pool and leaves the freeing to its caller.
    ExFreePool(name.Buffer);
    return letter;
}

namespace {

bool nt5_or_later() {
    ULONG major = 0;
    PsGetVersion(&major, nullptr, nullptr, nullptr);
    return major >= 5;
}

// Opens a link by name and reads its target into `target` (room for
// `bytes`); false when there is no such link or the target does not fit.
bool read_link(PCUNICODE_STRING link_name, PWSTR buffer, USHORT bytes, UNICODE_STRING& target) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(link_name),
                               OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE link = nullptr;
    if (!NT_SUCCESS(ZwOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &attributes))) return false;
    target.Buffer = buffer;
    target.Length = 0;
    // The query sets Length but adds no terminator, so a caller that needs one must hold back room
    // for it.
    target.MaximumLength = bytes;
    const bool read = NT_SUCCESS(ZwQuerySymbolicLinkObject(link, &target, nullptr));
    ZwClose(link);
    return read;
}

// Bit 0 stands for A, so a mask of 0x0C, bits 2 and 3, gives C; an empty mask gives 0.
UCHAR lowest_letter(ULONG letters) {
    for (int i = 0; i < 26; ++i)
        if (letters & (1u << i)) return static_cast<UCHAR>('A' + i);
    return 0;
}

}  // namespace

UCHAR vxdrv_partition_letter(vxdrv_device_extension* disk, ULONG partition_number) {
    WCHAR partition[64];
    RtlStringCbPrintfW(partition, sizeof partition, u"\\Device\\Harddisk%u\\Partition%u",
                       disk->disk_number, partition_number);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, partition);

    WCHAR target_text[256];
    UNICODE_STRING target{};
    PCUNICODE_STRING search = &name;
    UCHAR letter = 0;
    // The Partition name is itself a link on these systems, and drive letters point at the volume
    // device it leads to, so the search has to use the target. Reading at most 510 bytes keeps
    // index 255 of the 256 characters free for the zero written below.
    if (nt5_or_later() && read_link(&name, target_text, sizeof target_text - sizeof(WCHAR), target)) {
        search = &target;
        target_text[target.Length / sizeof(WCHAR)] = 0;
        PDEVICE_OBJECT volume = vxdrv_get_device(target_text);
        if (volume) letter = vxdrv_volume_letter(volume);
    }
    if (letter) return letter;
    WCHAR scratch[256];
    return lowest_letter(vxdrv_find_dos_link(search, scratch, sizeof scratch));
}

// Collects one bit for each letter whose link target equals the name, ignoring case. The buffer is
// scratch space overwritten from link to link; a target that does not fit makes read_link fail,
// and that letter is passed over.
ULONG vxdrv_find_dos_link(PCUNICODE_STRING name, PWSTR buffer, USHORT buffer_length) {
    ULONG major = 0;
    ULONG minor = 0;
    PsGetVersion(&major, &minor, nullptr, nullptr);
    const bool global = major == 5 && minor >= 1;
    ULONG letters = 0;
    for (WCHAR letter = u'A'; letter <= u'Z'; ++letter) {
        WCHAR link_text[32];
        RtlStringCbPrintfW(link_text, sizeof link_text,
                           global ? u"\\Global??\\%c:" : u"\\DosDevices\\%c:", letter);
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, link_text);
        UNICODE_STRING target{};
        if (!read_link(&link, buffer, buffer_length, target)) continue;
        if (RtlEqualUnicodeString(&target, name, TRUE)) letters |= 1u << (letter - u'A');
    }
    return letters;
}
