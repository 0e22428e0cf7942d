#pragma once
// Who may open a device. A device made with IoCreateDeviceSecure carries the
// DACL of its SDDL text; one made with IoCreateDevice is open to everyone.
// The I/O manager checks a user-mode caller's open against the DACL of the
// device the name led to (after links and reparses, so no spelling of a path
// goes round it): an open of the device itself always, and any open below it
// (its files and folders) when the device has FILE_DEVICE_SECURE_OPEN. A
// kernel-mode open is never checked.

#include "nt/device.h"
#include "nt/types.h"

// System and Administrators all access, nobody else anything.
inline constexpr WCHAR SDDL_DEVOBJ_SYS_ALL_ADM_ALL[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// IoCreateDevice with a DACL. STATUS_INVALID_PARAMETER for an SDDL text the
// platform does not read (nothing is made); else IoCreateDevice's status.
// `DeviceClassGuid` is accepted and unused: no class settings override it.
NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                              ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PCUNICODE_STRING DefaultSDDLString, const void* DeviceClassGuid,
                              PDEVICE_OBJECT* DeviceObject);

namespace nt {

// The I/O manager's check of an open of `device` by the calling thread's
// caller: `whole` when the open names the device itself (no name below it).
// STATUS_ACCESS_DENIED, else STATUS_SUCCESS with `granted` the rights the
// handle keeps (the generic rights mapped as a file's).
NTSTATUS check_device_open(PDEVICE_OBJECT device, bool whole, ACCESS_MASK desired,
                           KPROCESSOR_MODE mode, ACCESS_MASK& granted);

// A file's generic rights as its specific ones; MAXIMUM_ALLOWED asks for all.
ACCESS_MASK file_access_of(ACCESS_MASK desired);

}  // namespace nt
