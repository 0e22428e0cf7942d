// Devices with a DACL, and the I/O manager's check of a caller's open
// against it.

#include "nt/device_security.h"

#include "kernel_state.h"
#include "nt/caller.h"
#include "nt/file_object.h"
#include "win32/errors.h"
#include "win32/security.h"

namespace nt {
namespace {

// The generic rights of files and devices (FILE_GENERIC_READ, _WRITE,
// _EXECUTE, FILE_ALL_ACCESS).
constexpr win32::GenericMapping file_mapping{0x00120089, 0x00120116, 0x001200A0, FILE_ALL_ACCESS};

// Turns a counted SDDL text into a stored DACL, or nothing when the pointer or buffer is null, the
// byte length is odd, or either win32 step fails. IoCreateDeviceSecure reports each of these
// alike.
std::optional<win32::StoredDacl> parse(PCUNICODE_STRING sddl) {
    if (!sddl || !sddl->Buffer || sddl->Length % 2) return std::nullopt;
    // A UNICODE_STRING need not end in a null, and the converter reads up to one, so the text is
    // copied into a string that has it. Length counts bytes, hence the halving.
    const std::u16string text(sddl->Buffer, sddl->Length / 2);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return std::nullopt;
    DWORD error = 0;
    std::optional<win32::StoredDacl> dacl = win32::dacl_of(descriptor, error);
    // The converter allocated the descriptor, so it is freed here on both outcomes of dacl_of, and
    // not before the DACL has been read out of it.
    LocalFree(descriptor);
    return dacl;
}

}  // namespace

// Replaces generic bits by the file rights they stand for and keeps the rest: GENERIC_READ |
// DELETE becomes 0x00120089 | 0x00010000 = 0x00130089. ACCESS_SYSTEM_SECURITY passes through
// unchanged.
ACCESS_MASK file_access_of(ACCESS_MASK desired) {
    ACCESS_MASK mapped = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                                     MAXIMUM_ALLOWED);
    if (desired & GENERIC_READ) mapped |= file_mapping.read;
    if (desired & GENERIC_WRITE) mapped |= file_mapping.write;
    if (desired & GENERIC_EXECUTE) mapped |= file_mapping.execute;
    // MAXIMUM_ALLOWED counts as full access here, which is right where no DACL is consulted; where
    // one is, check_access settles the real maximum.
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) mapped |= file_mapping.all;
    return mapped;
}

NTSTATUS check_device_open(PDEVICE_OBJECT device, bool whole, ACCESS_MASK desired,
                           KPROCESSOR_MODE mode, ACCESS_MASK& granted) {
    // Set before any return, so the successes that skip the DACL still hand back a full mapped
    // mask. A refusal can leave the mask filled too, so it means something only with a success
    // status.
    granted = file_access_of(desired);
    if (mode == KernelMode) return STATUS_SUCCESS;
    // The security log's part of a descriptor is the security privilege's to
    // grant, never a DACL's: asked without it, the open fails whatever the
    // object, file or device.
    if (desired & ACCESS_SYSTEM_SECURITY) {
        if (!SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_SECURITY_PRIVILEGE), mode))
            return STATUS_PRIVILEGE_NOT_HELD;
        // The privilege has settled this bit, so it is taken out of what the DACL is asked for;
        // granted still carries it.
        desired &= ~ACCESS_SYSTEM_SECURITY;
    }
    // Copied under io_mutex, so the access check below runs without the lock.
    std::optional<win32::StoredDacl> dacl;
    {
        Kernel::State& kernel = this_kernel();
        std::lock_guard lock(kernel.io_mutex);
        const auto it = kernel.devices.find(device);
        if (it != kernel.devices.end()) dacl = it->second->security;
    }
    // A device without a DACL admits the caller. One with a DACL is checked when the device itself
    // is opened; a name below it is checked only under FILE_DEVICE_SECURE_OPEN.
    if (!dacl || (!whole && !(device->Characteristics & FILE_DEVICE_SECURE_OPEN)))
        return STATUS_SUCCESS;
    const CallerContext caller = current_caller();
    win32::Principal who = win32::principal_of(caller.identity);
    // Root is the local system whatever else the machine lists.
    if (caller.local_system && !who.local_system) who.groups.push_back(win32::local_system_sid());
    // check_access writes its own result to granted, so the bit won by privilege is saved first
    // and put back after. The unmapped desired is passed on so that MAXIMUM_ALLOWED can still be
    // told from a request for full access.
    const ACCESS_MASK by_privilege = granted & ACCESS_SYSTEM_SECURITY;
    if (!win32::check_access(*dacl, who, desired, file_mapping, granted)) return STATUS_ACCESS_DENIED;
    granted |= by_privilege;
    return STATUS_SUCCESS;
}

}  // namespace nt

// Parses the text before creating anything, so an unreadable SDDL leaves no device to undo. The
// unnamed pointer parameter is ignored.
NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                              ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PCUNICODE_STRING DefaultSDDLString, const void*,
                              PDEVICE_OBJECT* DeviceObject) {
    std::optional<win32::StoredDacl> dacl = nt::parse(DefaultSDDLString);
    if (!dacl) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, DeviceName,
                                           DeviceType, DeviceCharacteristics, Exclusive,
                                           DeviceObject);
    if (!NT_SUCCESS(status)) return status;
    nt::Kernel::State& kernel = nt::this_kernel();
    std::lock_guard lock(kernel.io_mutex);
    // IoCreateDevice knows nothing of the DACL, so it is stored afterwards, under the same lock
    // check_device_open holds to read it.
    kernel.devices.at(*DeviceObject)->security = std::move(*dacl);
    return status;
}
