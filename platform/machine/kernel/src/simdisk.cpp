// The disk bus: loading the disk driver, attaching disks (filters, start,
// the partition manager's names), and the PnP and power requests tests send.

#include "machine/simdisk.h"

#include <algorithm>

#include "device_kind.h"
#include "machine/volume.h"
#include "nt/device_security.h"
#include "nt/irp.h"
#include "nt/object.h"
#include "nt/object_namespace.h"
#include "nt/rtl_string.h"

namespace machine {
namespace {

constexpr UCHAR minor_surprise_removal = IRP_MN_SURPRISE_REMOVAL;

// One entry point serves both kinds of device the bus makes. A volume's extension holds both
// pointers, and a whole disk's holds a null volume, so the volume has to be tested first or its
// requests would reach the disk without passing through Volume::dispatch.
NTSTATUS dispatch_any(PDEVICE_OBJECT device, PIRP irp) {
    auto* extension = static_cast<SimExtension*>(device->DeviceExtension);
    if (extension->volume) return extension->volume->dispatch(device, irp);
    return extension->disk->dispatch(device, irp);
}

NTSTATUS driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& slot : driver->MajorFunction) slot = dispatch_any;
    return STATUS_SUCCESS;
}

// Owns the text that its UNICODE_STRING points into, so value is usable only while this object
// lives and stays where it was built. Lengths are in bytes and count no terminator:
// \Device\Harddisk0 is 17 characters, so Length is 34.
struct Name {
    explicit Name(std::u16string text) : text_(std::move(text)) {
        value.Buffer = text_.data();
        value.Length = static_cast<USHORT>(text_.size() * sizeof(char16_t));
        value.MaximumLength = value.Length;
    }
    std::u16string text_;
    UNICODE_STRING value{};
};

std::u16string number_text(ULONG n) {
    std::string digits = std::to_string(n);
    return std::u16string(digits.begin(), digits.end());
}

std::u16string disk_folder(ULONG disk) { return u"\\Device\\Harddisk" + number_text(disk); }

// OBJ_OPENIF lets a later attach of the same number reuse the folder, and OBJ_PERMANENT keeps the
// folder after its only handle is closed here. Without the second flag the device and the links
// would have no directory to go into.
NTSTATUS make_folder(ULONG disk) {
    Name name(disk_folder(disk));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name.value,
                               OBJ_CASE_INSENSITIVE | OBJ_PERMANENT | OBJ_OPENIF, nullptr, nullptr);
    HANDLE handle = nullptr;
    NTSTATUS status = ZwCreateDirectoryObject(&handle, DIRECTORY_ALL_ACCESS, &attributes);
    if (NT_SUCCESS(status)) ZwClose(handle);
    return status;
}

// The delete's result is ignored, since on a first attach there is no link to delete.
NTSTATUS link(const std::u16string& from, const std::u16string& to) {
    Name a(from), b(to);
    IoDeleteSymbolicLink(&a.value);  // a fresh attach of the same number replaces it
    return IoCreateSymbolicLink(&a.value, &b.value);
}

void unlink(const std::u16string& from) {
    Name a(from);
    IoDeleteSymbolicLink(&a.value);
}

// Disks and volumes opened whole are the system's and the administrators';
// everyone else may only ask their attributes (a direct device open: what
// the status programs use). The files on a volume are its file system's.
constexpr WCHAR storage_sddl[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x120080;;;WD)";

// The new device gets a copy of the extension, and the pointers in it are borrowed: the SimDisk
// and Volume must outlive the device. On failure nothing is left for the caller to delete.
NTSTATUS create_device(PDRIVER_OBJECT driver, const std::u16string& text, ULONG characteristics,
                       SimExtension extension, PDEVICE_OBJECT& out) {
    Name name(text);
    Name sddl(storage_sddl);
    NTSTATUS status = IoCreateDeviceSecure(driver, sizeof(SimExtension), &name.value,
                                           FILE_DEVICE_DISK, characteristics, FALSE, &sddl.value,
                                           nullptr, &out);
    if (!NT_SUCCESS(status)) return status;
    *static_cast<SimExtension*>(out->DeviceExtension) = extension;
    // Direct I/O makes the I/O manager describe read and write buffers with an MDL, which is where
    // transfer() looks for them.
    out->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    // Cleared last, once the extension is filled in. The I/O manager clears this flag itself only
    // for devices made inside the driver's entry routine, and a filter cannot attach while it is
    // set.
    out->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Sends a data-less request to the top of the disk's stack and waits.
NTSTATUS send_top(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
                  void (*fill)(IO_STACK_LOCATION&, const void*), const void* context) {
    // The reference keeps the top device alive until the request is finished, even when that
    // request is the remove that takes the stack apart.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    // The event and the status block live on this stack frame, so the function must not return
    // before the request has completed. The I/O manager frees the IRP on completion, and nothing
    // here touches it after IoCallDriver.
    PIRP irp = IoBuildSynchronousFsdRequest(major, top, nullptr, 0, nullptr, &event, &io);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // PnP requests have to start as not supported, because a driver that does not know a minor
    // leaves the status alone. The disk's pnp() hands this value back for such minors.
    irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = minor;
    // The next stack location is the one the top driver will see as its current one, so the
    // parameters go there.
    if (fill) fill(*next, context);
    NTSTATUS status = IoCallDriver(top, irp);
    // Only a pending request needs the wait. Its final status is in the status block, as the value
    // returned by the call was just STATUS_PENDING.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = io.Status;
    }
    ObDereferenceObject(top);
    return status;
}

// The terminator is stored as part of the property: USBSTOR is written as 8 characters, 16 bytes.
void set_bus_properties(PDEVICE_OBJECT pdo, const DiskSpec& spec) {
    std::u16string text = spec.enumerator;
    text.push_back(u'\0');
    nt::set_device_property(pdo, DevicePropertyEnumeratorName,
                            std::as_bytes(std::span(text.data(), text.size())));
}

}  // namespace

DiskBus::DiskBus(nt::Kernel& kernel) : kernel_(kernel) {
    // A driver already loaded in this kernel is reused. If loading fails, driver_ stays null and
    // attach_disk refuses every spec.
    driver_ = kernel.driver(u"simdisk");
    if (!driver_) {
        kernel.load_driver(u"simdisk", driver_entry,
                           u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\simdisk");
        driver_ = kernel.driver(u"simdisk");
    }
}

DiskBus::~DiskBus() = default;

// Filters are consulted only while a disk is being attached, in the order they were added, so a
// filter has to be registered before the disks it should sit on.
void DiskBus::add_upper_filter(PDRIVER_OBJECT filter) { filters_.push_back(filter); }

// Searches from the newest disk back because removed disks stay in the list. After attach, remove
// and attach of number 1 there are two entries with that number, and the later one must be found.
SimDisk* DiskBus::disk(ULONG number) {
    for (auto it = disks_.rbegin(); it != disks_.rend(); ++it) {
        if ((*it)->spec().number == number) return it->get();
    }
    return nullptr;
}

// Checks the spec and the backing before creating anything, then builds the device, lets the
// filters attach, starts the stack and makes the volumes. A number is free if it was never used or
// if its latest disk has been removed.
NTSTATUS DiskBus::attach_disk(DiskSpec spec) {
    if (!spec.backing || (spec.sector_size != 512 && spec.sector_size != 4096) || !driver_)
        return STATUS_INVALID_PARAMETER;
    if (SimDisk* old = disk(spec.number); old && !old->removed()) return STATUS_INVALID_PARAMETER;
    if (spec.stated_sectors && *spec.stated_sectors > spec.backing->sector_count())
        return STATUS_INVALID_PARAMETER;
    // Reading sector 0 first means that an unreadable backing fails the attach with the store's
    // own status, before a folder, device or list entry exists.
    std::array<std::byte, store_sector_bytes> probe{};
    NTSTATUS status = spec.backing->read(0, probe);
    if (!NT_SUCCESS(status)) return status;
    auto disk = std::make_unique<SimDisk>(std::move(spec));
    const ULONG n = disk->spec().number;
    status = make_folder(n);
    if (!NT_SUCCESS(status)) return status;
    ULONG characteristics = disk->spec().removable ? FILE_REMOVABLE_MEDIA : 0;
    if (disk->spec().read_only) characteristics |= FILE_READ_ONLY_DEVICE;
    PDEVICE_OBJECT pdo = nullptr;
    status = create_device(driver_, disk_folder(n) + u"\\DR" + number_text(n), characteristics,
                           {disk.get(), nullptr}, pdo);
    if (!NT_SUCCESS(status)) return status;
    pdo->SectorSize = static_cast<USHORT>(disk->spec().sector_size);
    disk->set_device(pdo);
    set_bus_properties(pdo, disk->spec());
    for (PDRIVER_OBJECT filter : filters_) {
        if (!filter->DriverExtension || !filter->DriverExtension->AddDevice) continue;
        // Each filter is given the bus device and may attach itself to the stack. The first
        // failure ends the loop, and the start request is then skipped.
        status = filter->DriverExtension->AddDevice(filter, pdo);
        if (!NT_SUCCESS(status)) break;
    }
    if (NT_SUCCESS(status)) status = send_top(pdo, IRP_MJ_PNP, IRP_MN_START_DEVICE, nullptr, nullptr);
    SimDisk& kept = *disk;
    // The list takes ownership before the status is checked, because the device's extension holds
    // a raw pointer to this disk and the remove request below still runs through it.
    disks_.push_back(std::move(disk));
    if (!NT_SUCCESS(status)) {
        // Marks the disk removed, which frees its number for another attach. The remove request
        // then goes through whatever filters did attach, and SimDisk::process deletes the device
        // at the end of it.
        kept.fail_pending(STATUS_NO_SUCH_DEVICE);
        send_top(pdo, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
        return status;
    }
    return make_volumes(kept);
}

// Plays the partition manager: Partition0 names the whole disk, and each numbered layout entry
// gets a volume device, a PartitionN link and, if the spec gives one, a drive letter.
NTSTATUS DiskBus::make_volumes(SimDisk& disk) {
    const ULONG n = disk.spec().number;
    const std::u16string folder = disk_folder(n);
    NTSTATUS status = link(folder + u"\\Partition0", folder + u"\\DR" + number_text(n));
    DiskLayout layout;
    if (NT_SUCCESS(status)) status = read_layout(disk.store(), layout);
    for (const LayoutEntry& entry : layout.entries) {
        if (!NT_SUCCESS(status)) break;
        // Number 0 marks entries that are no partition, such as an empty slot or the extended
        // container, and these get no volume.
        if (entry.number == 0) continue;
        // Volume numbers run on across disks: if the first disk has four volumes, the next disk's
        // first one is HarddiskVolume5.
        auto volume = std::make_unique<Volume>(disk, entry, next_volume_++);
        PDEVICE_OBJECT device = nullptr;
        status = create_device(driver_, volume->name(), disk.device()->Characteristics,
                               {&disk, volume.get()}, device);
        if (!NT_SUCCESS(status)) break;
        volume->set_device(device);
        status = link(folder + u"\\Partition" + number_text(entry.number), volume->name());
        auto letter = disk.spec().letters.find(entry.number);
        if (NT_SUCCESS(status) && letter != disk.spec().letters.end()) {
            status = link(std::u16string(u"\\??\\") + letter->second + u":", volume->name());
        }
        // Stored even when a link failed, so that the volume outlives the device pointing at it
        // and remove_disk can find that device and delete it.
        disk.volume_list().push_back(std::move(volume));
    }
    return status;
}

// Takes down names and volumes first, then fails what is waiting, then tells the stack. The
// SimDisk and its Volume objects stay in their lists with null devices.
NTSTATUS DiskBus::remove_disk(ULONG number, Removal how) {
    SimDisk* found = disk(number);
    if (!found || found->removed()) return STATUS_NO_SUCH_DEVICE;
    const std::u16string folder = disk_folder(number);
    for (auto& volume : found->volume_list()) {
        auto letter = found->spec().letters.find(volume->partition_number());
        if (letter != found->spec().letters.end()) unlink(std::u16string(u"\\??\\") + letter->second + u":");
        unlink(folder + u"\\Partition" + number_text(volume->partition_number()));
        volume->mark_removed();
        IoDeleteDevice(volume->device());
        volume->set_device(nullptr);
    }
    unlink(folder + u"\\Partition0");
    // The hardware is gone before the stack hears of it: what it held fails.
    found->fail_pending(STATUS_NO_SUCH_DEVICE);
    // Fetched now because handling the remove request clears the disk's own pointer. The extra
    // reference keeps the object valid until send_top has returned, although the device is deleted
    // on the way.
    PDEVICE_OBJECT pdo = found->device();
    ObReferenceObject(pdo);
    NTSTATUS status = STATUS_SUCCESS;
    if (how == Removal::surprise) status = send_top(pdo, IRP_MJ_PNP, minor_surprise_removal, nullptr, nullptr);
    // The remove follows a surprise removal whatever that returned, since only the remove deletes
    // the device. If both fail, the caller gets the first failure.
    NTSTATUS removed = send_top(pdo, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
    ObDereferenceObject(pdo);
    return NT_SUCCESS(status) ? removed : status;
}

NTSTATUS DiskBus::notify_paging(ULONG number, bool in_path) {
    SimDisk* found = disk(number);
    if (!found || found->removed()) return STATUS_NO_SUCH_DEVICE;
    const bool value = in_path;
    // The callback runs inside send_top before the request is sent, so a pointer to a local is
    // enough to carry the flag.
    return send_top(found->device(), IRP_MJ_PNP, IRP_MN_DEVICE_USAGE_NOTIFICATION,
                    [](IO_STACK_LOCATION& next, const void* context) {
                        next.Parameters.UsageNotification.InPath = *static_cast<const bool*>(context);
                        next.Parameters.UsageNotification.Type = DeviceUsageTypePaging;
                    },
                    &value);
}

// The caller picks only the minor; the request always describes the system's working state.
NTSTATUS DiskBus::send_power(ULONG number, UCHAR minor) {
    SimDisk* found = disk(number);
    if (!found || found->removed()) return STATUS_NO_SUCH_DEVICE;
    return send_top(found->device(), IRP_MJ_POWER, minor,
                    [](IO_STACK_LOCATION& next, const void*) {
                        next.Parameters.Power.Type = SystemPowerState;
                        next.Parameters.Power.State.SystemState = PowerSystemWorking;
                    },
                    nullptr);
}

// Sends the bare minor without parameters. It does not touch volumes or links, so taking a disk
// away belongs to remove_disk.
NTSTATUS DiskBus::send_pnp(ULONG number, UCHAR minor) {
    SimDisk* found = disk(number);
    if (!found || found->removed()) return STATUS_NO_SUCH_DEVICE;
    return send_top(found->device(), IRP_MJ_PNP, minor, nullptr, nullptr);
}

}  // namespace machine
