// The FAT driver: loading and registering it, mounting volumes, and handing
// each request to its routine under the volume's locks (shared by readers).

#include "machine/fat_file_system.h"

#include <shared_mutex>

#include "fat_mount.h"
#include "machine/disk_records.h"
#include "nt/object.h"
#include "nt/thread.h"

namespace machine {
namespace {

// Carries the FatFileSystem from install into fat_entry, whose fixed signature has no room for it.
// This needs load_driver to call the entry on the installing thread.
thread_local FatFileSystem* installing = nullptr;

FatExtension& extension(PDEVICE_OBJECT device) {
    return *static_cast<FatExtension*>(device->DeviceExtension);
}

NTSTATUS fat_dispatch(PDEVICE_OBJECT device, PIRP irp) {
    return extension(device).fs->dispatch(device, irp);
}

NTSTATUS fat_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Every major function goes to one routine; dispatch itself turns down the ones it does not
    // handle.
    for (auto& slot : driver->MajorFunction) slot = fat_dispatch;
    PDEVICE_OBJECT control = nullptr;
    const NTSTATUS status = IoCreateDevice(driver, sizeof(FatExtension), nullptr,
                                           FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &control);
    if (!NT_SUCCESS(status)) return status;
    // The null mount marks the control device: dispatch tells it from a mounted volume by that
    // alone.
    extension(control) = FatExtension{installing, nullptr};
    control->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Sends the IRP and returns its final status. `done` and `result` live on the caller's stack, so a
// pending request must be waited out before returning. The IRP belongs to the I/O manager once
// sent, hence the status is read from `result`.
NTSTATUS wait_for(PDEVICE_OBJECT device, PIRP irp, KEVENT& done, IO_STATUS_BLOCK& result) {
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return result.Status;
}

// Asks the device below for its size in bytes; `length` is left alone when the request fails.
NTSTATUS volume_length(PDEVICE_OBJECT lower, std::uint64_t& length) {
    GET_LENGTH_INFORMATION info{};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_DISK_GET_LENGTH_INFO, lower, nullptr, 0, &info,
                                             sizeof info, FALSE, &done, &result);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = wait_for(lower, irp, done, result);
    if (NT_SUCCESS(status)) length = static_cast<std::uint64_t>(info.Length.QuadPart);
    return status;
}

}  // namespace

// Finishes a request and hands back the same status, so routines can end in one return statement.
// The IRP may be freed by IoCompleteRequest, so neither this function nor its callers may touch it
// afterwards.
NTSTATUS fat_complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// System time in 100-nanosecond units since 1601. mount passes this function to FatVolume as its
// clock.
std::int64_t fat_now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

NTSTATUS LowerIo::transfer(UCHAR major, std::uint64_t offset, void* data, std::uint32_t bytes) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    PIRP irp = IoBuildSynchronousFsdRequest(major, lower_, data, bytes, &at, &done, &result);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = wait_for(lower_, irp, done, result);
    // A short transfer that reports success is turned into an error: 4096 bytes asked and 3584
    // moved gives STATUS_DEVICE_DATA_ERROR. Callers can thus rely on success meaning the whole
    // buffer.
    if (NT_SUCCESS(status) && result.Information != bytes) return STATUS_DEVICE_DATA_ERROR;
    return status;
}

// Unlike transfer, there is no byte count to compare, as a flush moves no data of its own.
NTSTATUS LowerIo::flush() {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, lower_, nullptr, 0, nullptr, &done, &result);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    return wait_for(lower_, irp, done, result);
}

NTSTATUS LowerIo::read(std::uint64_t offset, void* data, std::uint32_t bytes) {
    return transfer(IRP_MJ_READ, offset, data, bytes);
}

NTSTATUS LowerIo::write(std::uint64_t offset, const void* data, std::uint32_t bytes) {
    // The request builder takes one non-const pointer for both directions; a write just reads from
    // the buffer.
    return transfer(IRP_MJ_WRITE, offset, const_cast<void*>(data), bytes);
}

// Loads the driver, finds the control device that fat_entry made and registers it, in that order,
// since mount requests can arrive once it is registered. Returns null on failure. Device
// extensions keep a bare pointer to the result, so it must outlive the devices.
std::shared_ptr<FatFileSystem> FatFileSystem::install(nt::Kernel& kernel, Options options) {
    std::shared_ptr<FatFileSystem> fs(new FatFileSystem(std::move(options)));
    installing = fs.get();
    const NTSTATUS status = kernel.load_driver(fs->options_.driver_name, fat_entry, u"");
    installing = nullptr;
    if (!NT_SUCCESS(status)) return nullptr;
    fs->driver_ = kernel.driver(fs->options_.driver_name);
    fs->control_ = fs->driver_ ? fs->driver_->DeviceObject : nullptr;
    if (!fs->control_) return nullptr;
    IoRegisterFileSystem(fs->control_);
    return fs;
}

FatFileSystem::FatFileSystem(Options options) : options_(std::move(options)) {}
FatFileSystem::~FatFileSystem() = default;

// Holding mutex_ throughout means a volume being mounted either is in the list already or copies
// the new cap when it joins. The lock order is mutex_, then a mount's mutex; code holding the
// latter must not ask for mutex_.
void FatFileSystem::set_extent_cap(std::uint32_t cap) {
    std::lock_guard lock(mutex_);
    options_.extent_cap = cap;
    for (auto& m : mounts_) {
        std::lock_guard volume(m->mutex);
        m->extent_cap = cap;
    }
}

std::size_t FatFileSystem::mounts() const {
    std::lock_guard lock(mutex_);
    // mount adds to this count and retire takes nothing off, so it can be larger than the number
    // of volumes in mounts_.
    return mount_count_;
}

// Builds the whole Mount before anyone can see it: the size and the FAT structures are read first,
// so an unsuitable volume is turned down before a device exists. The VPB is filled in last, as
// that is what makes the volume reachable.
NTSTATUS FatFileSystem::mount(PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    auto m = std::make_unique<Mount>();
    m->fs = this;
    m->vpb = location->Parameters.MountVolume.Vpb;
    m->real = location->Parameters.MountVolume.DeviceObject;
    m->lower = IoGetAttachedDeviceReference(m->real);
    ObDereferenceObject(m->lower);  // the real device keeps its stack
    NTSTATUS status = volume_length(m->lower, m->length);
    // This status tells the I/O manager that the volume is not ours, so it can offer it to another
    // file system.
    if (!NT_SUCCESS(status)) return fat_complete(irp, STATUS_UNRECOGNIZED_VOLUME);
    m->io = std::make_unique<LowerIo>(m->lower);
    // The division rounds down, so a partial sector at the end is ignored: with 512-byte sectors,
    // 1,000,000 bytes count as 1953 sectors and the last 64 bytes go unused.
    status = FatVolume::mount(*m->io, m->length / fat_sector_bytes, fat_now, m->fat);
    if (!NT_SUCCESS(status)) return fat_complete(irp, STATUS_UNRECOGNIZED_VOLUME);
    PDEVICE_OBJECT volume = nullptr;
    status = IoCreateDevice(driver_, sizeof(FatExtension), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM,
                            0, FALSE, &volume);
    if (!NT_SUCCESS(status)) return fat_complete(irp, status);
    // Keeps the real device alive for as long as the mount exists; retire gives this reference
    // back.
    ObReferenceObject(m->real);
    m->device = volume;
    m->root_fcb = std::make_unique<Fcb>();
    m->root_fcb->entry = m->fat->root_entry();
    m->root_fcb->path.assign(1, u'\\');
    m->volume_fcb = std::make_unique<Fcb>();
    m->volume_fcb->volume = true;
    extension(volume) = FatExtension{this, m.get()};
    // One stack location more than the device below needs, for this driver's own layer.
    volume->StackSize = static_cast<CCHAR>(m->lower->StackSize + 1);
    // The I/O manager clears this flag by itself just for devices made in the driver's entry
    // routine, and this one is made later.
    volume->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        std::lock_guard lock(mutex_);
        m->extent_cap = options_.extent_cap;
        ++mount_count_;
        mounts_.push_back(std::move(m));
    }
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    location->Parameters.MountVolume.Vpb->DeviceObject = volume;
    // `m` was moved into mounts_ above and is null here, so the mount is reached through the
    // device extension.
    location->Parameters.MountVolume.Vpb->SerialNumber = extension(volume).mount->fat->geometry().serial;
    IoReleaseVpbSpinLock(irql);
    return fat_complete(irp, STATUS_SUCCESS);
}

namespace {

// The lock's holder may still give the lock back after it dismounted the
// volume, as a formatter's lock, dismount, unlock sequence does.
bool holder_unlocking(const FatFileSystem::Mount& m, PIO_STACK_LOCATION location) {
    // Other handles get no such exception: the file object must be the very one in `locker`. Reads
    // `locker`, so call with `mutex` held.
    return location->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL &&
           location->MinorFunction == IRP_MN_USER_FS_REQUEST &&
           location->Parameters.FileSystemControl.FsControlCode == FSCTL_UNLOCK_VOLUME &&
           m.locker == location->FileObject;
}

// A request that only reads the volume: it shares it with the other readers.
// An open of what exists (without delete on close) changes only the tables.
bool reads_only(PIO_STACK_LOCATION location) {
    switch (location->MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_QUERY_INFORMATION:
    case IRP_MJ_DIRECTORY_CONTROL:
    case IRP_MJ_QUERY_VOLUME_INFORMATION: return true;
    case IRP_MJ_CREATE: {
        // Options still has the disposition in its top byte, but FILE_DELETE_ON_CLOSE lies in the
        // low 24 bits, so it can be tested unshifted. FILE_OPEN_IF is not a reader, since it may
        // create the name.
        const ULONG options = location->Parameters.Create.Options;
        return (options >> 24) == FILE_OPEN && !(options & FILE_DELETE_ON_CLOSE);
    }
    default: return false;
    }
}

// The file object's CCB on this mount, or none. Called with `mutex`.
Ccb* known_ccb(FatFileSystem::Mount& m, PFILE_OBJECT file) {
    // The pointer is looked up before anyone follows it, so a file object that this mount did not
    // open, or one already closed, yields null.
    auto* ccb = static_cast<Ccb*>(file ? file->FsContext2 : nullptr);
    return m.ccbs.count(ccb) ? ccb : nullptr;
}

// An open of the volume itself, not of a file or folder on it. Called with `mutex`.
bool volume_open(FatFileSystem::Mount& m, PFILE_OBJECT file) {
    const Ccb* ccb = known_ccb(m, file);
    return ccb && ccb->fcb->volume;
}

// A cleanup that removes the file: the last handle of one marked for
// deletion, or of one opened to be deleted on close. Called with `mutex`.
bool deletes_at_cleanup(FatFileSystem::Mount& m, PFILE_OBJECT file) {
    const Ccb* ccb = known_ccb(m, file);
    // May also be true when other handles remain and nothing is removed yet; the cost is just an
    // exclusive lock that was not needed.
    return ccb && (ccb->delete_on_close || ccb->fcb->delete_pending);
}

}  // namespace

// A dismounted volume whose last file object closed: its device and state go.
void FatFileSystem::retire(Mount* mount) {
    // Both pointers are copied out and the Mount is parked in `gone`, so it is destroyed at the
    // end of the function, after the device is deleted and outside mutex_. The caller must have
    // released the mount's locks, which die with it.
    PDEVICE_OBJECT device = mount->device;
    PDEVICE_OBJECT real = mount->real;
    std::unique_ptr<Mount> gone;
    {
        std::lock_guard lock(mutex_);
        for (auto it = mounts_.begin(); it != mounts_.end(); ++it) {
            if (it->get() == mount) {
                gone = std::move(*it);
                mounts_.erase(it);
                break;
            }
        }
    }
    ObDereferenceObject(real);
    IoDeleteDevice(device);
}

// Sorts requests by the locks they need. Where both are taken, the order is the volume lock, then
// `mutex`, and the routines called from here take `mutex` themselves, so it must be released
// before calling them.
NTSTATUS FatFileSystem::dispatch(PDEVICE_OBJECT device, PIRP irp) {
    Mount* m = extension(device).mount;
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const UCHAR major = location->MajorFunction;
    if (!m) {
        if (major == IRP_MJ_FILE_SYSTEM_CONTROL && location->MinorFunction == IRP_MN_MOUNT_VOLUME)
            return mount(irp);
        // The control device keeps no state per open, so these succeed with nothing to do.
        if (major == IRP_MJ_CREATE || major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE)
            return fat_complete(irp, STATUS_SUCCESS);
        return fat_complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    if (major == IRP_MJ_CLOSE) {
        bool last = false;
        {
            std::lock_guard lock(m->mutex);
            // fat_close stands on the left of && because it must run whether or not the volume is
            // dismounted.
            last = fat_close(*m, location->FileObject) && m->dismounted;
        }
        fat_complete(irp, STATUS_SUCCESS);
        // Comes after the guard's scope and the completion: retire frees the Mount along with its
        // mutex, and `m` is invalid from then on.
        if (last) retire(m);
        return STATUS_SUCCESS;
    }
    // Device control on a volume open goes to the volume below (its partition
    // and geometry requests, say). A file's or folder's handle is no way to
    // the volume: whoever may write a file may not retype the partition.
    if (major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        {
            std::lock_guard lock(m->mutex);
            if (m->dismounted) return fat_complete(irp, STATUS_VOLUME_DISMOUNTED);
            if (!volume_open(*m, location->FileObject))
                return fat_complete(irp, STATUS_INVALID_PARAMETER);
        }
        // Reuses the current stack location and leaves completion to the lower driver, so the IRP
        // must not be completed here. `mutex` is already released, as the call may take long.
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(m->lower, irp);
    }
    if (reads_only(location)) {
        std::shared_lock volume(m->volume);
        {
            std::lock_guard tables(m->mutex);
            if (m->dismounted) return fat_complete(irp, STATUS_VOLUME_DISMOUNTED);
        }
        FatVolume::Request request(*m->fat);
        switch (major) {
        case IRP_MJ_CREATE: return fat_create(*m, request, irp);
        case IRP_MJ_READ: return fat_read_write(*m, request, irp);
        case IRP_MJ_QUERY_INFORMATION: return fat_query_information(*m, irp);
        case IRP_MJ_DIRECTORY_CONTROL: return fat_directory_control(*m, request, irp);
        default: return fat_volume_information(*m, request, irp);
        }
    }
    if (major == IRP_MJ_CLEANUP) {
        // Held shared, nothing can mark the file for deletion any more.
        std::shared_lock volume(m->volume);
        // Decides which lock this cleanup needs. An ordinary one finishes under the shared lock
        // alongside readers. One that may delete drops it at the end of this block and takes the
        // exclusive lock below, because a shared lock cannot be upgraded. fat_cleanup works out
        // the delete afresh, so a change in between does no harm.
        bool deletes = false;
        {
            std::lock_guard tables(m->mutex);
            deletes = deletes_at_cleanup(*m, location->FileObject);
        }
        FatVolume::Request request(*m->fat);
        if (!deletes) return fat_cleanup(*m, request, irp);
    }
    std::lock_guard volume(m->volume);
    {
        std::lock_guard tables(m->mutex);
        // Cleanup must get through on a dismounted volume too, or its handles would stay counted;
        // fat_cleanup then skips the delete.
        if (m->dismounted && major != IRP_MJ_CLEANUP && !holder_unlocking(*m, location))
            return fat_complete(irp, STATUS_VOLUME_DISMOUNTED);
    }
    FatVolume::Request request(*m->fat);
    switch (major) {
    case IRP_MJ_CREATE: return fat_create(*m, request, irp);
    case IRP_MJ_CLEANUP: return fat_cleanup(*m, request, irp);
    case IRP_MJ_WRITE: return fat_read_write(*m, request, irp);
    case IRP_MJ_SET_INFORMATION: return fat_set_information(*m, request, irp);
    case IRP_MJ_FILE_SYSTEM_CONTROL: return fat_fs_control(*m, request, irp);
    case IRP_MJ_FLUSH_BUFFERS: return fat_complete(irp, m->io->flush());
    default: return fat_complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace machine
