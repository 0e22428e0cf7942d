// Mounting and dismounting VXFS volumes: the volume device with its map and
// geometry, the device-name link, the thread, and the lock and dismount of
// the file system on it; also the commands' sector I/O, names and map lookup.

#include "vxfs_volume.h"

#include <cstring>

#include "utils.h"

namespace {

constexpr ULONG64 partition_type = 4;
constexpr ULONG unnumbered = 0xFFFFFFFF;
constexpr ULONG64 bytes_per_cylinder = 16 * 8 * VXDRV_SECTOR_SIZE;

// The disk's volume with a use counted on it, or none; a dismount that has
// taken the volume away waits for release_volume of every use.
vxdrv_volume_extension* use_volume(vxdrv_device_extension* disk) {
    vxdrv_lock_disk(disk);
    vxdrv_volume_extension* volume = disk->vxfs_mounted ? disk->vxfs_volume : nullptr;
    if (volume) ++volume->users;
    vxdrv_unlock_disk(disk);
    return volume;
}

void release_volume(vxdrv_volume_extension* volume) {
    vxdrv_device_extension* disk = volume->disk;
    vxdrv_lock_disk(disk);
    if (--volume->users == 0 && volume->draining)
        KeSetEvent(&volume->idle_event, IO_NO_INCREMENT, FALSE);
    vxdrv_unlock_disk(disk);
}

// Owns the disk's volume slot for one mount or dismount. A claim lasts one
// mount or one file-system lock and dismount: poll its end.
void claim_slot(vxdrv_device_extension* disk) {
    for (;;) {
        vxdrv_lock_disk(disk);
        const bool free = disk->vxfs_claimed == 0;
        if (free) disk->vxfs_claimed = 1;
        vxdrv_unlock_disk(disk);
        if (free) return;
        LARGE_INTEGER interval;
        interval.QuadPart = -10 * 1000;  // 1 ms
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

void release_slot(vxdrv_device_extension* disk) {
    vxdrv_lock_disk(disk);
    disk->vxfs_claimed = 0;
    vxdrv_unlock_disk(disk);
}

vxdrv_volume_extension* mounted_volume(vxdrv_device_extension* disk) {
    vxdrv_lock_disk(disk);
    vxdrv_volume_extension* volume = disk->vxfs_mounted ? disk->vxfs_volume : nullptr;
    vxdrv_unlock_disk(disk);
    return volume;
}

// Takes the volume away from the disk and waits until no command uses it.
void take_away(vxdrv_device_extension* disk, vxdrv_volume_extension* volume) {
    vxdrv_lock_disk(disk);
    disk->vxfs_mounted = 0;
    disk->vxfs_volume = nullptr;
    volume->draining = 1;
    const bool in_use = volume->users != 0;
    vxdrv_unlock_disk(disk);
    if (in_use) KeWaitForSingleObject(&volume->idle_event, Executive, KernelMode, FALSE, nullptr);
}

// Step 2: the pool copy of the map and the image's size. Refuses a map
// whose sum overflows and a first FAT sector at or past the image's end, so
// the volume length is never negative.
bool copy_map(vxdrv_volume_extension* volume, ULONG count, const UCHAR* entries,
              ULONG first_fat_sector) {
    volume->map = static_cast<VXDRV_vxfs_map_entry*>(
        vxdrv_alloc(SIZE_T(count) * sizeof(VXDRV_vxfs_map_entry)));
    if (!volume->map) return false;
    volume->map_count = count;
    ULONG64 sectors = 0;
    for (ULONG i = 0; i < count; ++i) {
        VXDRV_vxfs_map_entry& entry = volume->map[i];
        vxproto::decode(VXDRV_const_bytes<VXDRV_vxfs_map_entry::size>(
                   entries + SIZE_T(i) * VXDRV_vxfs_map_entry::size,
                   VXDRV_vxfs_map_entry::size),
               entry);
        if (__builtin_add_overflow(sectors, ULONG64(entry.count), &sectors)) return false;
    }
    if (first_fat_sector >= sectors) return false;
    const ULONG64 volume_sectors = sectors - first_fat_sector;
    if (volume_sectors > ULONG64(INT64_MAX) / VXDRV_SECTOR_SIZE) return false;
    volume->volume_length = volume_sectors * VXDRV_SECTOR_SIZE;
    return true;
}

// Step 3: what the volume reports about itself, fixed for its life.
void fill_geometry(vxdrv_volume_extension* volume) {
    const LONGLONG length = static_cast<LONGLONG>(volume->volume_length);
    volume->geometry.Cylinders.QuadPart = length / LONGLONG(bytes_per_cylinder);
    volume->geometry.MediaType = RemovableMedia;
    volume->geometry.TracksPerCylinder = 16;
    volume->geometry.SectorsPerTrack = 8;
    volume->geometry.BytesPerSector = VXDRV_SECTOR_SIZE;
    volume->partition.StartingOffset.QuadPart = 0;
    volume->partition.PartitionLength.QuadPart = length;
    volume->partition.HiddenSectors = 0;
    volume->partition.PartitionNumber = unnumbered;
    volume->partition.PartitionType = partition_type;
    volume->partition.BootIndicator = FALSE;
    volume->partition.RecognizedPartition = TRUE;
    volume->partition.RewritePartition = FALSE;
}

void copy_mount_name(vxdrv_volume_extension* volume, const char* mount_name) {
    ULONG length = 0;
    while (mount_name && length < VXDRV_MOUNT_NAME_SIZE - 1 && mount_name[length]) ++length;
    if (length) std::memcpy(volume->mount_name, mount_name, length);
    volume->mount_name[length] = 0;
}

bool links_under_global() {
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    RtlGetVersion(&version);
    return version.dwMajorVersion > 5 || (version.dwMajorVersion == 5 && version.dwMinorVersion >= 1);
}

// The mount name under the DOS devices, linked to the volume's device name.
NTSTATUS vxdrv_link_volume_name(vxdrv_volume_extension* volume) {
    char text[16 + VXDRV_MOUNT_NAME_SIZE];
    std::strcpy(text, links_under_global() ? "\\GLOBAL??" : "\\DosDevices");
    std::strcat(text, volume->mount_name);
    ANSI_STRING narrow;
    RtlInitAnsiString(&narrow, text);
    NTSTATUS status = RtlAnsiStringToUnicodeString(&volume->link_name, &narrow, TRUE);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING target;
    RtlInitUnicodeString(&target, volume->device_name);
    status = IoCreateSymbolicLink(&volume->link_name, &target);
    if (!NT_SUCCESS(status)) RtlFreeUnicodeString(&volume->link_name);
    return status;
}

void unlink_volume_name(vxdrv_volume_extension* volume) {
    if (!volume->link_name.Buffer) return;
    IoDeleteSymbolicLink(&volume->link_name);
    RtlFreeUnicodeString(&volume->link_name);
}

// Step 4: the link or the UNC device; an empty mount name makes neither.
NTSTATUS make_name(vxdrv_volume_extension* volume, UCHAR device_link) {
    if (!volume->mount_name[0]) return STATUS_SUCCESS;
    volume->device_link = device_link ? 1 : 0;
    return volume->device_link ? vxdrv_link_volume_name(volume) : vxdrv_create_unc_filter(volume);
}

// The thread drains what was queued before the stop, then ends.
void stop_thread(vxdrv_volume_extension* volume) {
    KIRQL irql;
    KeAcquireSpinLock(&volume->queue_lock, &irql);
    volume->stop = 1;
    KeReleaseSpinLock(&volume->queue_lock, irql);
    KeSetEvent(&volume->request_event, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&volume->stopped_event, Executive, KernelMode, FALSE, nullptr);
    if (!volume->thread) return;
    KeWaitForSingleObject(volume->thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(volume->thread);
    volume->thread = nullptr;
}

// Step 5: the queue and the thread, whose object is kept referenced so the
// dismount can wait for its end.
NTSTATUS start_thread(vxdrv_volume_extension* volume) {
    InitializeListHead(&volume->queue);
    KeInitializeSpinLock(&volume->queue_lock);
    KeInitializeEvent(&volume->request_event, SynchronizationEvent, FALSE);
    KeInitializeEvent(&volume->stopped_event, SynchronizationEvent, FALSE);
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           vxdrv_volume_thread, volume->self);
    if (!NT_SUCCESS(status)) return status;
    PVOID thread = nullptr;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                       &thread, nullptr);
    ZwClose(handle);
    volume->thread = static_cast<PKTHREAD>(thread);
    // Unreferenced, the thread still ends by the stop flag before the
    // device it serves goes.
    if (!NT_SUCCESS(status)) stop_thread(volume);
    return status;
}

// Everything but the thread, in reverse order of making; the device last.
void take_down(vxdrv_volume_extension* volume) {
    vxdrv_free(volume->map);
    volume->map = nullptr;
    volume->map_count = 0;
    if (volume->unc_device) vxdrv_delete_unc_filter(volume->unc_device);
    volume->unc_device = nullptr;
    unlink_volume_name(volume);
    IoDeleteDevice(volume->self);
}

// ---- the file system on the volume ------------------------------------------------

NTSTATUS vxdrv_open_volume(vxdrv_volume_extension* volume, HANDLE* handle) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, volume->device_name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    IO_STATUS_BLOCK io_status{};
    return ZwCreateFile(handle, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &attributes,
                        &io_status, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                        FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

// A user file-system request on the opened file, sent to the file system
// that holds it and waited for.
NTSTATUS vxdrv_fs_control(PFILE_OBJECT file, ULONG code) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io_status{};
    irp->UserEvent = &done;
    irp->UserIosb = &io_status;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    next->MinorFunction = IRP_MN_USER_FS_REQUEST;
    next->FileObject = file;
    next->Parameters.FileSystemControl.FsControlCode = code;
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(irp);
    return io_status.Status;
}

NTSTATUS vxdrv_lock_volume(PFILE_OBJECT file) { return vxdrv_fs_control(file, FSCTL_LOCK_VOLUME); }
NTSTATUS vxdrv_dismount_fs(PFILE_OBJECT file) {
    return vxdrv_fs_control(file, FSCTL_DISMOUNT_VOLUME);
}

// Open, lock and (when locked or forced) dismount; the first failure that
// keeps the volume as it is, else success.
NTSTATUS release_file_system(vxdrv_volume_extension* volume, BOOLEAN force) {
    HANDLE handle = nullptr;
    NTSTATUS status = vxdrv_open_volume(volume, &handle);
    if (!NT_SUCCESS(status)) return status;
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object, nullptr);
    if (NT_SUCCESS(status)) {
        auto* file = static_cast<PFILE_OBJECT>(object);
        status = vxdrv_lock_volume(file);
        if (NT_SUCCESS(status) || force) {
            const NTSTATUS dismounted = vxdrv_dismount_fs(file);
            if (NT_SUCCESS(status) || !NT_SUCCESS(dismounted)) status = dismounted;
        }
        ObDereferenceObject(file);
    }
    ZwClose(handle);
    return status;
}

}  // namespace

namespace {

ULONG mount_claimed(vxdrv_device_extension* disk, const char* mount_name,
                    ULONG first_fat_sector, ULONG entry_count, const UCHAR* entries,
                    UCHAR device_link) {
    WCHAR name_text[VXDRV_VOLUME_NAME_CHARS];
    RtlStringCbPrintfW(name_text, sizeof name_text, u"\\Device\\VaultrixFSVolumes\\Disk%d",
                       disk->disk_number);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, name_text);
    PDEVICE_OBJECT device = nullptr;
    // The volume holds the key store: its files, as the volume itself, are
    // the system's and the administrators' alone, whatever name reaches them.
    UNICODE_STRING sddl;
    RtlInitUnicodeString(&sddl, SDDL_DEVOBJ_SYS_ALL_ADM_ALL);
    if (!NT_SUCCESS(IoCreateDeviceSecure(vxdrv_globals.driver, sizeof(vxdrv_volume_extension),
                                         &name, FILE_DEVICE_DISK, FILE_DEVICE_SECURE_OPEN, FALSE,
                                         &sddl, nullptr, &device)))
        return VXDRV_STATUS_VXFS_MOUNT_FAILED;
    device->Flags |= DO_DIRECT_IO;
    auto* volume = static_cast<vxdrv_volume_extension*>(device->DeviceExtension);
    RtlZeroMemory(volume, sizeof *volume);
    volume->kind = VXDRV_KIND_VOLUME;
    volume->self = device;
    KeInitializeEvent(&volume->idle_event, NotificationEvent, FALSE);

    if (!entries || !copy_map(volume, entry_count, entries, first_fat_sector)) goto failed;
    RtlCopyMemory(volume->device_name, name_text, sizeof name_text);
    copy_mount_name(volume, mount_name);
    volume->disk = disk;
    volume->first_fat_sector = first_fat_sector;
    fill_geometry(volume);
    device->AlignmentRequirement = FILE_BYTE_ALIGNMENT;
    if (!NT_SUCCESS(make_name(volume, device_link))) goto failed;
    if (!NT_SUCCESS(start_thread(volume))) goto failed;

    device->Flags &= ~DO_DEVICE_INITIALIZING;
    vxdrv_lock_disk(disk);
    disk->vxfs_volume = volume;
    disk->vxfs_mounted = 1;
    vxdrv_unlock_disk(disk);
    return VXDRV_STATUS_SUCCESS;

failed:
    take_down(volume);
    return VXDRV_STATUS_VXFS_MOUNT_FAILED;
}

ULONG dismount_claimed(vxdrv_device_extension* disk, BOOLEAN force) {
    vxdrv_volume_extension* volume = mounted_volume(disk);
    if (!volume) return VXDRV_STATUS_SUCCESS;
    const NTSTATUS status = release_file_system(volume, force);
    if (!NT_SUCCESS(status)) {
        if (!force) return VXDRV_STATUS_VXFS_DISMOUNT_FAILED;
        // The host disk is going: a volume left behind would keep pointers to it.
        DbgPrint("VX: VXFS volume of disk %d taken down after file system status %08x\n",
                 disk->disk_number, status);
    }
    take_away(disk, volume);
    stop_thread(volume);
    take_down(volume);
    return VXDRV_STATUS_SUCCESS;
}

}  // namespace

ULONG vxdrv_mount_volume(vxdrv_device_extension* disk, const char* mount_name,
                         ULONG first_fat_sector, ULONG entry_count, const UCHAR* entries,
                         UCHAR device_link) {
    claim_slot(disk);
    const ULONG status = mounted_volume(disk) ? VXDRV_STATUS_VXFS_MOUNTED
                                              : mount_claimed(disk, mount_name, first_fat_sector,
                                                              entry_count, entries, device_link);
    release_slot(disk);
    return status;
}

ULONG vxdrv_dismount_volume(vxdrv_device_extension* disk, BOOLEAN force) {
    claim_slot(disk);
    const ULONG status = dismount_claimed(disk, force);
    release_slot(disk);
    return status;
}

ULONG vxdrv_volume_sector_io(vxdrv_device_extension* disk, ULONG read, ULONG image_sector,
                             PVOID buffer) {
    vxdrv_volume_extension* volume = use_volume(disk);
    if (!volume) return VXDRV_STATUS_VXFS_NOT_MOUNTED;
    ULONG_PTR information = 0;
    const NTSTATUS status =
        vxdrv_volume_io(volume, read != 0, static_cast<PUCHAR>(buffer), VXDRV_SECTOR_SIZE,
                        ULONG64(image_sector) * VXDRV_SECTOR_SIZE, 0, &information);
    release_volume(volume);
    if (NT_SUCCESS(status)) return VXDRV_STATUS_SUCCESS;
    return read ? VXDRV_STATUS_VXFS_READ_FAILED : VXDRV_STATUS_VXFS_WRITE_FAILED;
}

namespace {

// Appends wide text as single bytes while room for the terminator is left.
ULONG append_narrow(char* out, ULONG used, ULONG room, const WCHAR* text) {
    for (; *text && used + 1 < room; ++text) out[used++] = static_cast<char>(*text);
    out[used] = 0;
    return used;
}

ULONG append_narrow(char* out, ULONG used, ULONG room, const char* text) {
    for (; *text && used + 1 < room; ++text) out[used++] = *text;
    out[used] = 0;
    return used;
}

}  // namespace

ULONG vxdrv_volume_names(vxdrv_device_extension* disk, char* device_name, char* root_name) {
    vxdrv_volume_extension* volume = use_volume(disk);
    if (!volume) return 0;
    append_narrow(device_name, 0, VXDRV_VOLUME_DEVICE_NAME_SIZE, volume->device_name);
    ULONG used = 0;
    if (volume->device_link) used = append_narrow(root_name, 0, VXDRV_VOLUME_ROOT_NAME_SIZE, "\\.");
    append_narrow(root_name, used, VXDRV_VOLUME_ROOT_NAME_SIZE, volume->mount_name);
    const ULONG link = volume->device_link;
    release_volume(volume);
    return link;
}

const VXDRV_vxfs_map_entry* vxdrv_volume_map_lookup(const vxdrv_volume_extension* volume,
                                                    ULONG image_sector) {
    for (ULONG i = 0; i < volume->map_count; ++i) {
        const VXDRV_vxfs_map_entry& entry = volume->map[i];
        if (entry.image_sector <= image_sector &&
            ULONG64(image_sector) < ULONG64(entry.image_sector) + entry.count)
            return &entry;
    }
    return nullptr;
}
