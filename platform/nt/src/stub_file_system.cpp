// The stub file system (and RAW): mount, opens counted per volume, lock,
// unlock and dismount; other requests go on to the volume device.

#include "nt/stub_file_system.h"

#include "file_state.h"
#include "kernel_state.h"
#include "nt/object.h"

namespace nt {

// Plain data: it lives in a zeroed device extension.
struct StubFileSystem::Volume {
    // Mounting stores the volume device in this block's DeviceObject, and dismounting clears it
    // again.
    PVPB vpb;
    PDEVICE_OBJECT real;   // the volume's device, referenced
    PDEVICE_OBJECT lower;  // the top of its stack when mounted
    // Rises at create and falls at cleanup, when the last handle to a file object goes; the lock
    // request looks at this count.
    ULONG handles;
    // Rises at create too but falls at close, which can come later than cleanup. The volume must
    // stay until this is zero.
    ULONG file_objects;
    // The file object that locked the volume, or null. While it is set, new opens are refused.
    PFILE_OBJECT locker;
    BOOLEAN dismounted;
};

namespace {

// Both kinds of device have this extension. The control device takes mount requests and leaves
// volume unused; a volume device keeps its state there and has control FALSE from the zeroed
// memory.
struct Extension {
    StubFileSystem* fs;
    BOOLEAN control;
    StubFileSystem::Volume volume;
};

// Hands the object to stub_entry, whose signature has no room for it. This relies on load_driver
// calling the entry on the same thread.
thread_local StubFileSystem* installing = nullptr;

Extension& extension(PDEVICE_OBJECT device) { return *static_cast<Extension*>(device->DeviceExtension); }

// Returns the status from its own parameter, because the request may already be freed once
// IoCompleteRequest returns.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS stub_dispatch(PDEVICE_OBJECT device, PIRP irp) {
    return extension(device).fs->dispatch(device, irp);
}

// Sends each major function to one dispatch routine and creates the control device, which install
// then finds as the driver's DeviceObject. The extension is filled in before the initializing flag
// is cleared.
NTSTATUS stub_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& slot : driver->MajorFunction) slot = stub_dispatch;
    PDEVICE_OBJECT control = nullptr;
    const NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr,
                                           FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &control);
    if (!NT_SUCCESS(status)) return status;
    extension(control).fs = installing;
    extension(control).control = TRUE;
    control->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

}  // namespace

// Returns null if there is no current kernel, the driver does not load or it has no device. The
// pointer returned is not the caller's to delete; the kernel's file state shares ownership of the
// object.
StubFileSystem* StubFileSystem::install(const Options& options) {
    Kernel* kernel = Kernel::current();
    if (!kernel) return nullptr;
    std::shared_ptr<StubFileSystem> fs(new StubFileSystem(options));
    installing = fs.get();
    const NTSTATUS status = kernel->load_driver(options.driver_name, stub_entry, u"");
    installing = nullptr;
    if (!NT_SUCCESS(status)) return nullptr;
    fs->driver_ = kernel->driver(options.driver_name);
    fs->control_ = fs->driver_ ? fs->driver_->DeviceObject : nullptr;
    if (!fs->control_) return nullptr;
    FileState& files = *kernel->state().files;
    {
        // The object is stored with its owner before it is registered, so it is already kept alive
        // when mount requests can arrive.
        std::lock_guard lock(files.mutex);
        files.owned.push_back(fs);
    }
    if (options.register_it) IoRegisterFileSystem(fs->control_);
    return fs.get();
}

std::size_t StubFileSystem::mounts() const {
    std::lock_guard lock(mutex_);
    return mounts_;
}
// Counts successful opens over the object's life and does not fall; open_handles is the one that
// falls at cleanup.
std::size_t StubFileSystem::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}
std::size_t StubFileSystem::open_handles() const {
    std::lock_guard lock(mutex_);
    return open_handles_;
}
// Returns a copy, which the caller can read while further requests are being recorded.
std::vector<ULONG> StubFileSystem::fs_controls() const {
    std::lock_guard lock(mutex_);
    return fs_controls_;
}

// Requests to a volume device go to volume_request. The control device mounts volumes, lets itself
// be opened and closed, and refuses the rest.
NTSTATUS StubFileSystem::dispatch(PDEVICE_OBJECT device, PIRP irp) {
    Extension& ext = extension(device);
    if (!ext.control) return volume_request(ext.volume, device, irp);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL &&
        location->MinorFunction == IRP_MN_MOUNT_VOLUME) {
        return mount(irp);
    }
    if (location->MajorFunction == IRP_MJ_CREATE || location->MajorFunction == IRP_MJ_CLEANUP ||
        location->MajorFunction == IRP_MJ_CLOSE) {
        return complete(irp, STATUS_SUCCESS);
    }
    return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// Creates a volume device for the real one and links the two through the VPB. If the device cannot
// be created, the VPB is left untouched.
NTSTATUS StubFileSystem::mount(PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    PVPB vpb = location->Parameters.MountVolume.Vpb;
    PDEVICE_OBJECT real = location->Parameters.MountVolume.DeviceObject;
    PDEVICE_OBJECT volume = nullptr;
    NTSTATUS status = IoCreateDevice(driver_, sizeof(Extension), nullptr,
                                     FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &volume);
    if (!NT_SUCCESS(status)) return complete(irp, status);
    Extension& ext = extension(volume);
    ext.fs = this;
    ext.volume.vpb = vpb;
    ext.volume.real = real;
    // Held until the last close after a dismount, where volume_request gives it back.
    ObReferenceObject(real);
    ext.volume.lower = IoGetAttachedDeviceReference(real);
    ObDereferenceObject(ext.volume.lower);  // `real` keeps its stack
    // One more than the device below, so a request allocated for this volume has enough stack
    // locations for the devices under it too.
    volume->StackSize = static_cast<CCHAR>(ext.volume.lower->StackSize + 1);
    volume->Flags &= ~DO_DEVICE_INITIALIZING;
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    vpb->DeviceObject = volume;
    IoReleaseVpbSpinLock(irql);
    {
        std::lock_guard lock(mutex_);
        ++mounts_;
    }
    return complete(irp, STATUS_SUCCESS);
}

NTSTATUS StubFileSystem::volume_request(Volume& volume, PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = location->FileObject;
    switch (location->MajorFunction) {
    case IRP_MJ_CREATE: {
        std::lock_guard lock(mutex_);
        // A dismounted volume refuses new opens for good, since nothing here clears the flag; it
        // has to be mounted again as a new device.
        if (volume.dismounted) return complete(irp, STATUS_VOLUME_DISMOUNTED);
        if (volume.locker) return complete(irp, STATUS_ACCESS_DENIED);
        // Without accept_names just the volume itself can be opened, which is an open with an
        // empty file name.
        if (!options_.accept_names && file && file->FileName.Length) {
            return complete(irp, STATUS_UNRECOGNIZED_VOLUME);
        }
        ++volume.handles;
        ++volume.file_objects;
        ++opens_;
        ++open_handles_;
        // Points into the volume device's extension, which stays valid because the device is not
        // deleted while a file object is counted.
        if (file) file->FsContext = &volume;
        return complete(irp, STATUS_SUCCESS, FILE_OPENED);
    }
    case IRP_MJ_CLEANUP: {
        std::lock_guard lock(mutex_);
        if (volume.handles) --volume.handles;
        if (open_handles_) --open_handles_;
        // Closing the handle that locked the volume unlocks it, so an owner that goes away without
        // unlocking does not block later opens.
        if (volume.locker == file) volume.locker = nullptr;
        return complete(irp, STATUS_SUCCESS);
    }
    case IRP_MJ_CLOSE: {
        bool gone = false;
        {
            std::lock_guard lock(mutex_);
            if (volume.file_objects) --volume.file_objects;
            // Decided under the mutex but acted on after the request is completed.
            gone = volume.dismounted && volume.file_objects == 0;
        }
        complete(irp, STATUS_SUCCESS);
        if (gone) {
            // volume lives inside the device's extension, so its reference must be dropped before
            // the device is deleted, and volume must not be touched afterwards.
            ObDereferenceObject(volume.real);
            IoDeleteDevice(device);
        }
        return STATUS_SUCCESS;
    }
    case IRP_MJ_FILE_SYSTEM_CONTROL:
        if (location->MinorFunction == IRP_MN_USER_FS_REQUEST) return fs_control(volume, device, irp);
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    default:
        if (volume.dismounted) return complete(irp, STATUS_VOLUME_DISMOUNTED);
        // Passes the same stack location on, so the lower device sees the request's parameters
        // unchanged.
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(volume.lower, irp);
    }
}

// Handles lock, unlock and dismount requests. Each path releases the mutex before completing the
// request; the returns do so with a comma expression that unlocks first.
NTSTATUS StubFileSystem::fs_control(Volume& volume, PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = location->Parameters.FileSystemControl.FsControlCode;
    PFILE_OBJECT file = location->FileObject;
    std::unique_lock lock(mutex_);
    // Recorded before any check, so refused and unknown codes appear in fs_controls as well.
    fs_controls_.push_back(code);
    if (volume.dismounted) return lock.unlock(), complete(irp, STATUS_VOLUME_DISMOUNTED);
    switch (code) {
    case FSCTL_LOCK_VOLUME:
        // The caller's own handle is one of those counted, so 1 allows the lock and 2 means that
        // someone else has the volume open.
        if (volume.locker || volume.handles > 1) {
            return lock.unlock(), complete(irp, STATUS_ACCESS_DENIED);
        }
        volume.locker = file;
        return lock.unlock(), complete(irp, STATUS_SUCCESS);
    case FSCTL_UNLOCK_VOLUME:
        // Only the file object that took the lock can release it.
        if (!file || volume.locker != file) return lock.unlock(), complete(irp, STATUS_NOT_LOCKED);
        volume.locker = nullptr;
        return lock.unlock(), complete(irp, STATUS_SUCCESS);
    case FSCTL_DISMOUNT_VOLUME: {
        // No lock is required first. From here new opens fail, while the device stays until its
        // last file object is closed.
        volume.dismounted = TRUE;
        // Released before the VPB spin lock is taken, so the two are not held together.
        lock.unlock();
        KIRQL irql;
        IoAcquireVpbSpinLock(&irql);
        // Detaches only its own device, so a VPB that now points elsewhere is left as it is.
        if (volume.vpb->DeviceObject == device) {
            volume.vpb->DeviceObject = nullptr;
            volume.vpb->Flags &= ~VPB_MOUNTED;
        }
        IoReleaseVpbSpinLock(irql);
        return complete(irp, STATUS_SUCCESS);
    }
    default:
        return lock.unlock(), complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace nt
