// Mounting volumes: registered file systems, the mount request, RAW as the
// last resort, the VPB lock; and the plain `\Device\Mup` of every boot.

#include <algorithm>

#include "file_state.h"
#include "kernel_state.h"
#include "nt/file_system.h"
#include "nt/object.h"
#include "nt/rtl_string.h"
#include "nt/stub_file_system.h"

namespace nt {
namespace {

// Finds the volume mounted on a device, mounting it on first use, and sets up the boot state this
// needs. start_file_services has to run first, since the other routines reach that state through
// here. A mount request goes to the registered file systems in order, then to RAW, until one
// leaves its device in the VPB. One mutex serialises mounts, a second guards the list of file
// systems, and a spin lock guards the VPB's fields.
FileState& files() { return *this_kernel().files; }

// Reads the flag and the device under one hold of the lock, so they belong together. `volume` is
// written even when the answer is false, and means something only when it is true.
bool is_mounted(PVPB vpb, PDEVICE_OBJECT& volume) {
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    const bool mounted = (vpb->Flags & VPB_MOUNTED) && vpb->DeviceObject;
    volume = vpb->DeviceObject;
    IoReleaseVpbSpinLock(irql);
    return mounted;
}

NTSTATUS offer(PDEVICE_OBJECT file_system, PDEVICE_OBJECT device) {
    PIRP irp = IoAllocateIrp(file_system->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    irp->UserEvent = &done;
    irp->UserIosb = &result;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    next->MinorFunction = IRP_MN_MOUNT_VOLUME;
    next->Parameters.MountVolume.Vpb = device->Vpb;
    next->Parameters.MountVolume.DeviceObject = device;
    // The event and the status block live in this stack frame, so a pending request must finish
    // before the function returns. The outcome is read from `result`, not from IoCallDriver.
    if (IoCallDriver(file_system, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    IoFreeIrp(irp);
    return result.Status;
}

// `\Device\Mup` with no network provider: the device opens, every name
// below it is unknown.
NTSTATUS mup_dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const UCHAR major = location->MajorFunction;
    // A create with an empty file name opens the device itself; one for `\server\share` fails with
    // STATUS_BAD_NETWORK_PATH.
    const bool own = major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE ||
                     (major == IRP_MJ_CREATE && location->FileObject &&
                      location->FileObject->FileName.Length == 0);
    irp->IoStatus.Status = own ? STATUS_SUCCESS
                               : major == IRP_MJ_CREATE ? STATUS_BAD_NETWORK_PATH
                                                        : STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    // Saved first, because the IRP may be gone once it is completed.
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS mup_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& slot : driver->MajorFunction) slot = mup_dispatch;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\Mup");
    PDEVICE_OBJECT device = nullptr;
    const NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_MULTI_UNC_PROVIDER, 0,
                                           FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    UNICODE_STRING unc;
    RtlInitUnicodeString(&unc, u"\\??\\UNC");
    return IoCreateSymbolicLink(&unc, &name);
}

}  // namespace

// Holds `mount_mutex` throughout, so of two threads that find the device unmounted, the second
// waits and then gets the first one's volume. `status` describes the result only when null is
// returned: it is untouched for a volume already mounted and still STATUS_UNRECOGNIZED_VOLUME
// after a fresh mount.
PDEVICE_OBJECT mounted_volume(PDEVICE_OBJECT device, NTSTATUS& status) {
    FileState& state = files();
    std::lock_guard mount(state.mount_mutex);
    PDEVICE_OBJECT volume = nullptr;
    if (is_mounted(device->Vpb, volume)) return volume;
    std::vector<PDEVICE_OBJECT> candidates;
    {
        std::lock_guard lock(state.mutex);
        // Works on a copy so that `mutex` is free while drivers run; a file system that registers
        // or unregisters another during its mount takes that mutex.
        candidates = state.file_systems;
        if (state.raw) candidates.push_back(state.raw);
    }
    status = STATUS_UNRECOGNIZED_VOLUME;
    for (PDEVICE_OBJECT file_system : candidates) {
        if (!NT_SUCCESS(offer(file_system, device))) continue;
        KIRQL irql;
        IoAcquireVpbSpinLock(&irql);
        volume = device->Vpb->DeviceObject;
        // A success status is not enough: a file system that left no device in the VPB is passed
        // over and the next one is asked.
        if (volume) {
            device->Vpb->Flags |= VPB_MOUNTED;
            device->Vpb->RealDevice = device;
        }
        IoReleaseVpbSpinLock(irql);
        if (volume) return volume;
    }
    return nullptr;
}

void start_file_services() {
    Kernel::State& kernel = this_kernel();
    kernel.files = std::make_unique<FileState>();
    KeInitializeSpinLock(&kernel.files->vpb_lock);
    StubFileSystem::Options raw;
    raw.driver_name = u"RAW";
    raw.accept_names = false;
    raw.register_it = false;
    // Kept in `raw` and not in the list, so that mounted_volume can place it behind whatever is
    // registered later.
    if (StubFileSystem* fs = StubFileSystem::install(raw)) kernel.files->raw = fs->control_device();
    kernel.self->load_driver(u"Mup", mup_entry, u"");
}

}  // namespace nt

void IoRegisterFileSystem(PDEVICE_OBJECT DeviceObject) {
    nt::FileState& state = nt::files();
    std::lock_guard lock(state.mutex);
    // A second registration is ignored, so a mount asks each file system once.
    if (std::find(state.file_systems.begin(), state.file_systems.end(), DeviceObject) ==
        state.file_systems.end()) {
        state.file_systems.push_back(DeviceObject);
    }
}

void IoUnregisterFileSystem(PDEVICE_OBJECT DeviceObject) {
    nt::FileState& state = nt::files();
    std::lock_guard lock(state.mutex);
    std::erase(state.file_systems, DeviceObject);
}

void IoAcquireVpbSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&nt::files().vpb_lock, Irql); }
void IoReleaseVpbSpinLock(KIRQL Irql) { KeReleaseSpinLock(&nt::files().vpb_lock, Irql); }
