// Device objects: creation (named in the namespace, a VPB for disk-type
// devices), deferred deletion, device stacks and the property map a bus
// driver publishes.

#include "nt/device.h"

#include <algorithm>
#include <cstring>

#include "kernel_state.h"
#include "nt/bug_check.h"
#include "nt/object.h"
#include "nt/file_object.h"
#include "nt/pool.h"

namespace nt {
namespace {

// Creates, stacks and deletes device objects and stores their properties. Each device lives inside
// a DeviceRecord owned by kernel.devices and keyed by the object's address. IoDeleteDevice hides
// the device and drops a reference; the record itself goes when the callback registered at
// creation runs. Calls that take a device first check that it is live and bug check if not, then
// use io_mutex to guard the device map, the drivers' lists and the stack links.
void check_device(PDEVICE_OBJECT device, const char* what) {
    if (!object_live(device, *IoDeviceObjectType)) {
        bug_check(REFERENCE_BY_POINTER, reinterpret_cast<ULONG_PTR>(device), 0, 0, 0, what);
    }
}

// Walks the links rather than the devices, so removing the head needs no special case: taking B
// out of A, B, C makes A point to C. The caller must hold io_mutex.
void unlink_from_driver(PDEVICE_OBJECT device) {
    PDRIVER_OBJECT driver = device->DriverObject;
    for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link; link = &(*link)->NextDevice) {
        if (*link == device) {
            *link = device->NextDevice;
            return;
        }
    }
}

// Devices a file system mounts: those the I/O manager gives a VPB.
bool mountable(DEVICE_TYPE type) {
    return type == FILE_DEVICE_DISK || type == FILE_DEVICE_CD_ROM ||
           type == FILE_DEVICE_VIRTUAL_DISK;
}

// Follows the links upward and returns the device itself when nothing is attached. The caller must
// hold io_mutex so the stack cannot change during the walk.
PDEVICE_OBJECT top_of_stack(PDEVICE_OBJECT device) {
    while (device->AttachedDevice) device = device->AttachedDevice;
    return device;
}

// A device whose memory goes while still in a stack (deleted without being
// detached) must leave no pointer to it in its neighbours.
void unlink_from_stacks(Kernel::State& kernel, PDEVICE_OBJECT gone) {
    for (auto& [device, record] : kernel.devices) {
        if (device->AttachedDevice == gone) device->AttachedDevice = nullptr;
        if (record->extension.AttachedTo == gone) record->extension.AttachedTo = nullptr;
    }
}

}  // namespace

void set_device_property(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property,
                         std::span<const std::byte> value) {
    check_device(device, "property of something that is not a device");
    Kernel::State& kernel = this_kernel();
    std::lock_guard lock(kernel.io_mutex);
    // Replaces the whole earlier value, so a shorter one leaves no old bytes behind.
    kernel.devices.at(device)->properties[property].assign(value.begin(), value.end());
}

}  // namespace nt

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    if (!DriverObject || !DeviceObject) return STATUS_INVALID_PARAMETER;
    if (DeviceExtensionSize > nt::pool_size_limit) return STATUS_INSUFFICIENT_RESOURCES;
    if (!nt::object_live(DriverObject, *IoDriverObjectType)) {
        nt::bug_check(REFERENCE_BY_POINTER, reinterpret_cast<ULONG_PTR>(DriverObject), 0, 0, 0,
                      "IoCreateDevice for something that is not a driver");
    }
    std::u16string name;
    if (DeviceName && DeviceName->Length) {
        // Length counts bytes, so an odd value cannot be a whole number of UTF-16 units.
        if (!DeviceName->Buffer || DeviceName->Length % 2) return STATUS_OBJECT_NAME_INVALID;
        name.assign(DeviceName->Buffer, DeviceName->Length / 2);
    }
    auto record = std::make_unique<nt::DeviceRecord>();
    record->name = name;
    // This reference stays good after the record is moved into the map, because moving the
    // unique_ptr does not move the object on the heap.
    DEVICE_OBJECT& device = record->object;
    if (DeviceExtensionSize) {
        // Rounds the size up to whole units so the extension is aligned for any type. With a
        // 16-byte unit, 20 bytes need (20 + 15) / 16 = 2 units.
        const std::size_t units =
            (std::size_t(DeviceExtensionSize) + sizeof(std::max_align_t) - 1) /
            sizeof(std::max_align_t);
        record->device_extension = std::make_unique<std::max_align_t[]>(units);
        std::memset(record->device_extension.get(), 0, units * sizeof(std::max_align_t));
        device.DeviceExtension = record->device_extension.get();
    }
    device.Type = 3;
    device.Size = sizeof(DEVICE_OBJECT);
    device.DriverObject = DriverObject;
    device.Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    device.Characteristics = DeviceCharacteristics;
    device.DeviceType = DeviceType;
    // One IRP location for the device itself; attaching it to a stack raises this.
    device.StackSize = 1;
    device.SectorSize = DeviceType == FILE_DEVICE_DISK ? 512 : 0;
    device.DeviceObjectExtension = &record->extension;
    record->extension.Type = 13;
    record->extension.Size = sizeof(DEVOBJ_EXTENSION);
    record->extension.DeviceObject = &device;
    if (nt::mountable(DeviceType)) {
        record->vpb = std::make_unique<VPB>();
        record->vpb->Type = 10;
        record->vpb->Size = sizeof(VPB);
        record->vpb->RealDevice = &device;
        device.Vpb = record->vpb.get();
    }

    nt::Kernel::State& kernel = nt::this_kernel();
    if (!name.empty()) {
        // The name is claimed before the device enters the map or the driver's list, so on failure
        // the record is simply destroyed with nothing to unlink.
        const NTSTATUS status = nt::name_device(&device, name);
        if (!NT_SUCCESS(status)) return status;
    }
    {
        std::lock_guard lock(kernel.io_mutex);
        // New devices go to the head, so the driver's list runs from newest to oldest.
        device.NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = &device;
        kernel.devices.emplace(&device, std::move(record));
    }
    nt::Kernel::State* owner = &kernel;
    // The callback captures the creating kernel, so it does not depend on which one is current
    // when it runs.
    nt::object_insert(&device, *IoDeviceObjectType, [owner, pointer = &device] {
        // Declared before the lock so that it is destroyed after it: the record's memory is freed
        // once io_mutex has been released.
        std::unique_ptr<nt::DeviceRecord> gone;
        std::lock_guard lock(owner->io_mutex);
        auto it = owner->devices.find(pointer);
        if (it == owner->devices.end()) return;
        gone = std::move(it->second);
        owner->devices.erase(it);
        nt::unlink_from_stacks(*owner, pointer);
    });
    *DeviceObject = &device;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    nt::check_device(DeviceObject, "IoDeleteDevice of something that is not a device");
    nt::Kernel::State& kernel = nt::this_kernel();
    // The flag is read and set under one lock, so of two racing deletes only one goes on. The bug
    // check for the other is raised after the lock is released.
    bool twice = false;
    {
        std::lock_guard lock(kernel.io_mutex);
        nt::DeviceRecord& record = *kernel.devices.at(DeviceObject);
        twice = record.deleted;
        if (!twice) {
            record.deleted = true;
            record.name.clear();
            nt::unlink_from_driver(DeviceObject);
        }
    }
    if (!twice) nt::unname_device(DeviceObject);
    if (twice) {
        nt::bug_check(REFERENCE_BY_POINTER, reinterpret_cast<ULONG_PTR>(DeviceObject), 0, 0, 0,
                      "IoDeleteDevice of a device already deleted");
    }
    // Others may still hold references, so the memory can outlast this call although the name and
    // list entry are gone.
    ObDereferenceObject(DeviceObject);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                           PDEVICE_OBJECT TargetDevice) {
    nt::check_device(SourceDevice, "attaching something that is not a device");
    nt::check_device(TargetDevice, "attaching to something that is not a device");
    nt::Kernel::State& kernel = nt::this_kernel();
    // A hit takes the same null return as a real refusal, before any link has changed.
    if (kernel.faults.attach.hit()) return nullptr;
    std::lock_guard lock(kernel.io_mutex);
    // A deleted device that is still referenced can pass the check above, so its flag needs a test
    // of its own.
    if (kernel.devices.at(TargetDevice)->deleted) return nullptr;
    // A device can sit on only one lower device; a second attach would overwrite that link.
    if (SourceDevice->DeviceObjectExtension->AttachedTo) return nullptr;
    // The source goes on top of the whole stack: if B already sits on A, attaching C to A puts C
    // on B.
    PDEVICE_OBJECT top = nt::top_of_stack(TargetDevice);
    // Attaching a lone device to itself ends up here; linking it would make the upward walk
    // endless.
    if (top == SourceDevice) return nullptr;
    top->AttachedDevice = SourceDevice;
    SourceDevice->DeviceObjectExtension->AttachedTo = top;
    // One more location than the device below: on a single device of size 1 this gives 2, enough
    // for both to handle the same IRP.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    SourceDevice->AlignmentRequirement =
        std::max(SourceDevice->AlignmentRequirement, top->AlignmentRequirement);
    SourceDevice->SectorSize = top->SectorSize;
    // This is the device directly below the source, which may differ from TargetDevice.
    return top;
}

void IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    nt::check_device(TargetDevice, "detaching from something that is not a device");
    nt::Kernel::State& kernel = nt::this_kernel();
    std::lock_guard lock(kernel.io_mutex);
    // The argument is the lower device; the one leaving is whatever sits directly on it. Anything
    // stacked above that stays attached to it.
    PDEVICE_OBJECT attached = TargetDevice->AttachedDevice;
    if (!attached) return;
    attached->DeviceObjectExtension->AttachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    nt::check_device(DeviceObject, "stack of something that is not a device");
    nt::Kernel::State& kernel = nt::this_kernel();
    std::lock_guard lock(kernel.io_mutex);
    PDEVICE_OBJECT top = nt::top_of_stack(DeviceObject);
    // The reference is taken while the lock still holds the stack steady. The caller owns it and
    // must dereference the device.
    ObReferenceObject(top);
    return top;
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    nt::check_device(DeviceObject, "property of something that is not a device");
    // A null buffer is accepted with length 0, which lets a caller ask for the size alone.
    if (!ResultLength || (BufferLength && !PropertyBuffer)) return STATUS_INVALID_PARAMETER;
    nt::Kernel::State& kernel = nt::this_kernel();
    std::lock_guard lock(kernel.io_mutex);
    auto& properties = kernel.devices.at(DeviceObject)->properties;
    auto it = properties.find(DeviceProperty);
    if (it == properties.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    *ResultLength = static_cast<ULONG>(it->second.size());
    // The needed size is already stored by now: for a 10-byte value, a call with length 0 fails
    // but leaves 10 in ResultLength for the retry.
    if (BufferLength < it->second.size()) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(PropertyBuffer, it->second.data(), it->second.size());
    return STATUS_SUCCESS;
}
