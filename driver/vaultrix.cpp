// Driver start-up and request routing: the entry routine in its fixed order,
// the control device, the disk filters' add-device routine and the
// routines that pass requests down the disk stacks.

#include "vaultrix.h"

#include "algorithms.h"
#include "commands.h"
#include "fastiotypes.h"
#include "bootkey.h"
#include "handover.h"
#include "hiber.h"
#include "pnp.h"
#include "readwrite.h"
#include "record_lock.h"
#include "safe_mode.h"
#include "utils.h"
#include "vxfs_volume.h"

// DriverEntry resets this state before its other steps, and later ones build on it: the control
// device, for instance, is created from the driver object kept here.
vxdrv_driver_state vxdrv_globals;

namespace {

constexpr char16_t volume_directory[] = u"\\Device\\VaultrixFSVolumes";

// Step 1: the state of a freshly loaded driver (the process may boot many times).
void reset_driver_state(PDRIVER_OBJECT driver) {
    // The zeroing must come first, or it would wipe the values set below.
    RtlZeroMemory(&vxdrv_globals, sizeof vxdrv_globals);
    vxdrv_globals.driver = driver;
    vxdrv_globals.key_algorithm_id = VXDRV_NO_ALGORITHM;
    vxdrv_globals.key_index = VXDRV_NO_ALGORITHM;
    // Zero is a real disk number, so "no disk" needs another value. This one can never match a
    // table slot, whose numbers stay below 128.
    vxdrv_globals.locator_disk = 0xFFFFFFFF;
    KeInitializeSpinLock(&vxdrv_globals.lock);
}

void fill_dispatch_table(PDRIVER_OBJECT driver) {
    // The default goes in first and the special routines replace it afterwards; in the other order
    // the loop would overwrite them. The bound is inclusive because IRP_MJ_MAXIMUM_FUNCTION is
    // itself the last valid index.
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
        driver->MajorFunction[major] = vxdrv_dispatch_pass_through;
    driver->MajorFunction[IRP_MJ_CREATE] = vxdrv_dispatch_create;
    driver->MajorFunction[IRP_MJ_READ] = vxdrv_dispatch_read_write;
    driver->MajorFunction[IRP_MJ_WRITE] = vxdrv_dispatch_read_write;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = vxdrv_dispatch_device_control;
    // Internal requests share the routine of the ordinary ones, so they too pass the dump-pointer
    // interception on a disk.
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = vxdrv_dispatch_device_control;
    driver->MajorFunction[IRP_MJ_POWER] = vxdrv_dispatch_power;
    driver->MajorFunction[IRP_MJ_PNP] = vxdrv_dispatch_pnp;
    driver->DriverExtension->AddDevice = vxdrv_add_device;
    driver->DriverUnload = vxdrv_unload;
}

// The directory stays for the life of the system: permanent while it is
// made, then temporary with its handle never closed.
void create_volume_directory() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, volume_directory);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_PERMANENT | OBJ_CASE_INSENSITIVE, nullptr,
                               nullptr);
    HANDLE directory = nullptr;
    // A temporary object disappears with its last handle, so closing `directory` would delete it.
    // A failure is not reported and start-up goes on without the directory.
    if (NT_SUCCESS(ZwCreateDirectoryObject(&directory, DIRECTORY_ALL_ACCESS, &attributes)))
        ZwMakeTemporaryObject(directory);
}

void close_key(HANDLE key) {
    // The key is null when it could not be opened, and start-up continues in that case.
    if (key) ZwClose(key);
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    reset_driver_state(driver);
    // Comes before the key is opened or a device made, so this return has nothing to undo.
    if (!vxdrv_load_algorithm_drivers()) return STATUS_UNSUCCESSFUL;

    HANDLE service_key = vxdrv_open_service_key(registry_path);
    vxdrv_install_boot_key_at_start(vxdrv_read_hook_record(service_key));

    fill_dispatch_table(driver);
    vxdrv_install_fast_io(driver);

    // The last step that can make start-up fail. Its error path has to close the key by hand.
    vxdrv_globals.control_device = vxdrv_create_control_device();
    if (!vxdrv_globals.control_device) {
        close_key(service_key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    create_volume_directory();
    vxdrv_hiber_init(service_key);
    vxdrv_read_safe_mode_settings(service_key);

    // The settings readers above share this one handle, so it is closed only after the last of
    // them.
    close_key(service_key);
    // The workers start last, so neither failure return above has to stop them.
    vxdrv_start_workers();
    return STATUS_SUCCESS;
}

void vxdrv_unload(PDRIVER_OBJECT) {
    // The workers stop before the control device goes, and also when there is no such device.
    vxdrv_stop_workers();
    if (!vxdrv_globals.control_device) return;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, VXDRV_DOS_DEVICE_NAME);
    // The link is deleted before the device, so its name never leads to a deleted one.
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(vxdrv_globals.control_device);
    // With the pointer cleared, a second call would return early and not delete the device again.
    vxdrv_globals.control_device = nullptr;
}

PDEVICE_OBJECT vxdrv_create_control_device() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, VXDRV_DEVICE_NAME);
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(vxdrv_globals.driver, sizeof(vxdrv_device_extension), &name,
                                   FILE_DEVICE_UNKNOWN, 0, FALSE, &device)))
        return nullptr;
    auto* extension = static_cast<vxdrv_device_extension*>(device->DeviceExtension);
    // The zeroing also leaves lower_device null, which fits a device with nothing beneath it.
    RtlZeroMemory(extension, sizeof *extension);
    // The dispatch routines choose their path by this field, so it must be set before the device
    // can be opened.
    extension->kind = VXDRV_KIND_CONTROL;
    extension->self = device;
    device->Flags &= ~DO_DEVICE_INITIALIZING;

    UNICODE_STRING link;
    RtlInitUnicodeString(&link, VXDRV_DOS_DEVICE_NAME);
    if (!NT_SUCCESS(IoCreateSymbolicLink(&link, &name))) {
        // Without its link the device is withdrawn, so the caller gets either a complete control
        // device or none.
        IoDeleteDevice(device);
        return nullptr;
    }
    return device;
}

NTSTATUS vxdrv_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device) {
    // Takes a reference on the top of the stack, which is needed for its type and characteristics.
    // Every path from here must pass drop_top, which gives it back.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(physical_device);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(vxdrv_device_extension), nullptr,
                                     top->DeviceType,
                                     top->Characteristics | FILE_DEVICE_SECURE_OPEN, FALSE,
                                     &device);
    // The block that follows is there for this jump: C++ does not allow a goto past the
    // initialisation of `extension` in the same scope.
    if (!NT_SUCCESS(status)) goto drop_top;

    {
        device->Flags |= DO_DIRECT_IO;
        auto* extension = static_cast<vxdrv_device_extension*>(device->DeviceExtension);
        RtlZeroMemory(extension, sizeof *extension);
        extension->kind = VXDRV_KIND_DISK;
        // The creation reference. It keeps the filter alive until removal, when vxdrv_unref_disk
        // can take the count to 0.
        extension->reference_count = 1;
        IoInitializeRemoveLock(&extension->remove_lock, VXDRV_REMOVE_LOCK_TAG, 0, 10);
        extension->physical_device = physical_device;

        // Returns the device directly below, which is the former top of the stack and not
        // necessarily physical_device.
        extension->lower_device = IoAttachDeviceToDeviceStack(device, physical_device);
        if (!extension->lower_device) {
            // The filter is in no stack yet, so deleting it is all the undoing needed.
            IoDeleteDevice(device);
            status = STATUS_NO_SUCH_DEVICE;
            goto drop_top;
        }
        // The disk below may be deleted at removal while this filter still
        // has references: its object stays until the filter detaches.
        ObReferenceObject(extension->lower_device);
        extension->self = device;
        // Starts signalled and resets itself for each waiter, so the first wait passes at once and
        // the next blocks until the event is set again.
        KeInitializeEvent(&extension->paging_event, SynchronizationEvent, TRUE);
        KeInitializeSpinLock(&extension->disk_lock);
        vxdrv_init_record_lock(extension);
        device->Flags |= DO_POWER_PAGABLE;
        // Cleared last, when the extension is fully set up, because the flag holds off opens of
        // the device until then.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        status = STATUS_SUCCESS;
    }

drop_top:
    // Reached on success as well as failure: the reference was needed only while the filter was
    // being built.
    ObDereferenceObject(top);
    return status;
}

NTSTATUS vxdrv_forward_irp(PDEVICE_OBJECT device, PIRP irp) {
    auto* header = static_cast<vxdrv_extension_header*>(device->DeviceExtension);
    // With no device below, the request ends here as a success with 0 bytes.
    if (!header->lower_device) return vxdrv_complete_irp(irp, STATUS_SUCCESS, 0);
    // The lower device reuses this stack location unchanged, so no completion routine may be set
    // on this path.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(header->lower_device, irp);
}

// The control device has no names below it and moves no data: an open of a
// name under it finds no path, and it answers opens, closes and its control
// codes only, so no read, write or file-system control reports a success
// it did not have.
NTSTATUS vxdrv_control_device_request(PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    switch (location->MajorFunction) {
    case IRP_MJ_CREATE: {
        const PFILE_OBJECT file = location->FileObject;
        // A create request may come without a file object; it then counts as an open of the device
        // itself.
        const bool named = file && file->FileName.Length != 0;
        return vxdrv_complete_irp(irp, named ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_SUCCESS, 0);
    }
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE: return vxdrv_complete_irp(irp, STATUS_SUCCESS, 0);
    default: return vxdrv_complete_irp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS vxdrv_dispatch_pass_through(PDEVICE_OBJECT device, PIRP irp) {
    auto* extension = static_cast<vxdrv_device_extension*>(device->DeviceExtension);
    // Volumes and the control device are sorted out first, because the remove lock used below is
    // set up for disk filters only.
    if (extension->kind == VXDRV_KIND_VOLUME) return vxdrv_volume_dispatch_other(device, irp);
    if (extension->kind == VXDRV_KIND_CONTROL) return vxdrv_control_device_request(irp);
    // Whatever is neither a volume, the control device nor an attached disk filter is forwarded
    // without the lock.
    if (extension->kind != VXDRV_KIND_DISK || !extension->lower_device)
        return vxdrv_forward_irp(device, irp);

    NTSTATUS status = IoAcquireRemoveLock(&extension->remove_lock, irp);
    // The lock refuses once removal has begun. The request must then be completed here, since it
    // goes no further.
    if (!NT_SUCCESS(status)) return vxdrv_complete_irp(irp, status, 0);
    IoSkipCurrentIrpStackLocation(irp);
    status = IoCallDriver(extension->lower_device, irp);
    // `irp` serves only as the tag that matches the acquire. The lower driver may already have
    // completed and freed it, so it must not be read here.
    IoReleaseRemoveLock(&extension->remove_lock, irp);
    return status;
}

NTSTATUS vxdrv_dispatch_create(PDEVICE_OBJECT device, PIRP irp) {
    auto* header = static_cast<vxdrv_extension_header*>(device->DeviceExtension);
    // This kind alone has a create routine of its own; the pass-through routine sorts out the
    // others.
    if (header->kind == VXDRV_KIND_UNC) return vxdrv_unc_create(device, irp);
    return vxdrv_dispatch_pass_through(device, irp);
}

NTSTATUS vxdrv_dispatch_device_control(PDEVICE_OBJECT device, PIRP irp) {
    auto* header = static_cast<vxdrv_extension_header*>(device->DeviceExtension);
    switch (header->kind) {
    case VXDRV_KIND_CONTROL: return vxdrv_control_request(irp);
    case VXDRV_KIND_VOLUME: return vxdrv_volume_device_control(device, irp);
    default: {
        // The dump-pointer interception sees disk requests first.
        NTSTATUS status = STATUS_SUCCESS;
        // When this returns true the request has been dealt with and `status` is its result, so it
        // must not also be sent down.
        if (vxdrv_intercept_dump_pointers(device, irp, &status)) return status;
        return vxdrv_dispatch_pass_through(device, irp);
    }
    }
}
