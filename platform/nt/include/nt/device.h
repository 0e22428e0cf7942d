#pragma once
// Driver and device objects: creation, deletion (deferred until the last
// reference drops), device stacks (attach, detach, top of stack) and the
// device properties a bus driver publishes. Device names go into the
// kernel's name table; a device may be unnamed.

#include <cstddef>
#include <span>

#include "nt/fast_io.h"
#include "nt/irp.h"
#include "nt/types.h"

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;

using DEVICE_TYPE = ULONG;
inline constexpr DEVICE_TYPE FILE_DEVICE_CD_ROM = 0x02;
inline constexpr DEVICE_TYPE FILE_DEVICE_DISK = 0x07;
inline constexpr DEVICE_TYPE FILE_DEVICE_DISK_FILE_SYSTEM = 0x08;
inline constexpr DEVICE_TYPE FILE_DEVICE_FILE_SYSTEM = 0x09;
inline constexpr DEVICE_TYPE FILE_DEVICE_MULTI_UNC_PROVIDER = 0x10;
inline constexpr DEVICE_TYPE FILE_DEVICE_UNKNOWN = 0x22;
inline constexpr DEVICE_TYPE FILE_DEVICE_VIRTUAL_DISK = 0x24;

// DEVICE_OBJECT::Flags
inline constexpr ULONG DO_BUFFERED_IO = 0x00000004;
inline constexpr ULONG DO_EXCLUSIVE = 0x00000008;
inline constexpr ULONG DO_DIRECT_IO = 0x00000010;
inline constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
inline constexpr ULONG DO_POWER_PAGABLE = 0x00002000;
inline constexpr ULONG DO_POWER_INRUSH = 0x00004000;

// DEVICE_OBJECT::Characteristics
inline constexpr ULONG FILE_REMOVABLE_MEDIA = 0x00000001;
inline constexpr ULONG FILE_READ_ONLY_DEVICE = 0x00000002;
inline constexpr ULONG FILE_FLOPPY_DISKETTE = 0x00000004;
inline constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x00000100;

// DEVICE_OBJECT::AlignmentRequirement
inline constexpr ULONG FILE_BYTE_ALIGNMENT = 0x00000000;

using DRIVER_DISPATCH = NTSTATUS(DEVICE_OBJECT* DeviceObject, IRP* Irp);
using PDRIVER_DISPATCH = DRIVER_DISPATCH*;
using DRIVER_ADD_DEVICE = NTSTATUS(DRIVER_OBJECT* DriverObject,
                                   DEVICE_OBJECT* PhysicalDeviceObject);
using PDRIVER_ADD_DEVICE = DRIVER_ADD_DEVICE*;
using DRIVER_INITIALIZE = NTSTATUS(DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);
using PDRIVER_INITIALIZE = DRIVER_INITIALIZE*;
using DRIVER_UNLOAD = void(DRIVER_OBJECT* DriverObject);
using PDRIVER_UNLOAD = DRIVER_UNLOAD*;

struct DEVOBJ_EXTENSION {
    CSHORT Type;
    USHORT Size;
    DEVICE_OBJECT* DeviceObject;
    DEVICE_OBJECT* AttachedTo;  // the device this one is attached over
};

struct DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    DRIVER_OBJECT* DriverObject;
    DEVICE_OBJECT* NextDevice;      // the driver's next device
    DEVICE_OBJECT* AttachedDevice;  // the device attached over this one
    IRP* CurrentIrp;
    ULONG Flags;
    ULONG Characteristics;
    PVPB Vpb;
    PVOID DeviceExtension;  // zeroed, ExtensionSize bytes, 16-byte aligned
    DEVICE_TYPE DeviceType;
    CCHAR StackSize;  // locations an IRP for this device needs
    ULONG AlignmentRequirement;
    USHORT SectorSize;
    DEVOBJ_EXTENSION* DeviceObjectExtension;
};
using PDEVICE_OBJECT = DEVICE_OBJECT*;

struct DRIVER_EXTENSION {
    DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
};
using PDRIVER_EXTENSION = DRIVER_EXTENSION*;

struct DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    DEVICE_OBJECT* DeviceObject;  // head of the driver's devices
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;  // "\Driver\<name>"
    PUNICODE_STRING HardwareDatabase;
    PFAST_IO_DISPATCH FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PVOID DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // Every slot starts as a routine that fails with STATUS_INVALID_DEVICE_REQUEST.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};
using PDRIVER_OBJECT = DRIVER_OBJECT*;
static_assert(IRP_MJ_MAXIMUM_FUNCTION + 1 == 28);

// STATUS_OBJECT_NAME_COLLISION for a name in use; STATUS_INVALID_PARAMETER
// for a null driver or out pointer. The device starts DO_DEVICE_INITIALIZING
// with StackSize 1.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject);
// Removes the name and the driver's link at once; the memory goes when the
// last reference drops. A device that is not live is REFERENCE_BY_POINTER.
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// Attaches over the top of TargetDevice's stack and returns that top device,
// or none (target deleted, injected failure via Kernel::faults().attach).
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                           PDEVICE_OBJECT TargetDevice);
// Detaches whatever is attached over TargetDevice (nothing: no change).
void IoDetachDevice(PDEVICE_OBJECT TargetDevice);
// The top of the device's stack, with a reference the caller drops.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);

enum DEVICE_REGISTRY_PROPERTY { DevicePropertyEnumeratorName = 15 };

// STATUS_BUFFER_TOO_SMALL with *ResultLength set when the buffer is short;
// STATUS_OBJECT_NAME_NOT_FOUND when the device has no such property.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);

namespace nt {
// For bus drivers: publishes a property IoGetDeviceProperty answers with.
void set_device_property(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property,
                         std::span<const std::byte> value);
}  // namespace nt
