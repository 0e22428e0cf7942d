// The machine's locker driver: its two doors (the legacy device and the filter
// port), the switch they turn, and where the switch is kept between boots.

#include "machine/rsvlock_driver.h"

#include <cstring>
#include <string>

#include "nt/caller.h"
#include "nt/device_security.h"
#include "nt/object_namespace.h"
#include "nt/registry_view.h"
#include "nt/rtl_string.h"
#include "win32/filter_ports.h"
#include "win32/text.h"

namespace machine {
namespace {

thread_local RsvlockDriver* installing = nullptr;

struct LockerExtension {
    RsvlockDriver* locker;
};

constexpr char16_t locked_value[] = u"Locked";

NTSTATUS locker_dispatch(PDEVICE_OBJECT device, PIRP irp) {
    return static_cast<LockerExtension*>(device->DeviceExtension)->locker->dispatch(irp);
}

NTSTATUS make_door(PDRIVER_OBJECT driver, const char16_t* name, const char16_t* link) {
    UNICODE_STRING device_name, link_name, sddl;
    RtlInitUnicodeString(&device_name, name);
    RtlInitUnicodeString(&link_name, link);
    RtlInitUnicodeString(&sddl, SDDL_DEVOBJ_SYS_ALL_ADM_ALL);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDeviceSecure(driver, sizeof(LockerExtension), &device_name,
                                           FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE,
                                           &sddl, nullptr, &device);
    if (!NT_SUCCESS(status)) return status;
    static_cast<LockerExtension*>(device->DeviceExtension)->locker = installing;
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return IoCreateSymbolicLink(&link_name, &device_name);
}

// The port is a named object at the namespace's root, as a minifilter's is;
// the link lets the platform's FltLib reach it over the kernel route.
NTSTATUS locker_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& slot : driver->MajorFunction) slot = locker_dispatch;
    const NTSTATUS status =
        make_door(driver, u"\\Device\\RSVLOCK", u"\\DosDevices\\RSVLOCK");
    if (!NT_SUCCESS(status)) return status;
    return make_door(driver, u"\\SvaultrixFileLocker", u"\\DosDevices\\SvaultrixFileLocker");
}

// Opens the service key, making it and any key above it that is missing.
NTSTATUS open_service_key(HANDLE& key) {
    const std::u16string path = rsvlock_service_key;
    std::size_t cut = std::u16string_view(u"\\Registry\\Machine").size();
    for (;;) {
        cut = path.find(u'\\', cut + 1);
        const std::u16string part = path.substr(0, cut);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, part.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        const NTSTATUS status =
            ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr);
        if (!NT_SUCCESS(status) || cut == std::u16string::npos) return status;
        ZwClose(key);
    }
}

// Fails closed: only a well-formed 0 (a REG_DWORD of four bytes) boots
// unlocked. A value that is missing, of another type or size, or that
// cannot be read leaves the host files guarded, as a machine must never
// boot with them open because its settings were lost or damaged.
bool stored_switch() {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, rsvlock_service_key);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes))) return true;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, locked_value);
    std::uint8_t buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)] = {};
    ULONG length = 0;
    const NTSTATUS status =
        ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length);
    ZwClose(key);
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    if (!NT_SUCCESS(status) || info->Type != REG_DWORD || info->DataLength != sizeof(ULONG))
        return true;
    ULONG value = 0;
    std::memcpy(&value, info->Data, sizeof value);
    return value != 0;
}

NTSTATUS store_locked() {
    HANDLE key = nullptr;
    NTSTATUS status = open_service_key(key);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, locked_value);
    ULONG value = 1;
    status = ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof value);
    ZwClose(key);
    return status;
}

// The switch's owners: a driver checks the caller of a request that changes
// what it guards, whatever access its handle was granted.
bool may_switch(PIRP irp) {
    if (irp->RequestorMode == KernelMode) return true;
    const nt::CallerContext caller = nt::current_caller();
    return caller.local_system || caller.load_driver_privilege;
}

NTSTATUS complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The message of either door as the switch it asks for; false for none.
bool requested(ULONG code, const void* input, ULONG length, bool& lock) {
    std::uint32_t value = 0;
    if (length != sizeof value || !input) return false;
    std::memcpy(&value, input, sizeof value);
    if (code == IOCTL_RSVLOCK_SET) {
        lock = value != 0;
        return true;
    }
    if (code != FILTER_PORT_SEND_MESSAGE) return false;
    if (value != FILE_LOCKER_LOCK && value != FILE_LOCKER_UNLOCK) return false;
    lock = value == FILE_LOCKER_LOCK;
    return true;
}

}  // namespace

std::shared_ptr<RsvlockDriver> RsvlockDriver::install(nt::Kernel& kernel) {
    std::shared_ptr<RsvlockDriver> locker(new RsvlockDriver);
    locker->locked_.store(stored_switch(), std::memory_order_release);
    installing = locker.get();
    const NTSTATUS status = kernel.load_driver(u"RsvLock", locker_entry, rsvlock_service_key);
    installing = nullptr;
    return NT_SUCCESS(status) ? locker : nullptr;
}

NTSTATUS RsvlockDriver::set(bool locked) {
    std::lock_guard turning(turning_);
    // An unlock is this boot's alone: the disk manager unlocks for a window
    // and locks again at its end, so a boot that ends inside one, however
    // it ends, must find the files locked at the next.
    if (locked) {
        const NTSTATUS status = store_locked();
        if (!NT_SUCCESS(status)) return status;
    }
    locked_.store(locked, std::memory_order_release);
    return STATUS_SUCCESS;
}

NTSTATUS RsvlockDriver::dispatch(PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
        const bool own = location->MajorFunction == IRP_MJ_CREATE ||
                         location->MajorFunction == IRP_MJ_CLEANUP ||
                         location->MajorFunction == IRP_MJ_CLOSE;
        return complete(irp, own ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST);
    }
    bool lock = false;
    if (!requested(location->Parameters.DeviceIoControl.IoControlCode,
                   irp->AssociatedIrp.SystemBuffer,
                   location->Parameters.DeviceIoControl.InputBufferLength, lock))
        return complete(irp, STATUS_INVALID_PARAMETER);
    if (!may_switch(irp)) return complete(irp, STATUS_ACCESS_DENIED);
    return complete(irp, set(lock));
}

bool RsvlockDriver::guards(std::u16string_view name) {
    static constexpr std::u16string_view names[] = {u"Vaultrix.fs", u"Vaultrix.fs.tmp",
                                                    u"Vaultrix.rsv", u"Vaultrix.csc"};
    for (std::u16string_view guarded : names)
        if (win32::equals_ignore_case(name, guarded)) return true;
    // GetTempFileNameW's "$VX" with up to four hex digits and ".TMP".
    constexpr std::u16string_view prefix = u"$VX", suffix = u".TMP";
    if (name.size() <= prefix.size() + suffix.size() ||
        name.size() > prefix.size() + 4 + suffix.size() ||
        !win32::equals_ignore_case(name.substr(0, prefix.size()), prefix) ||
        !win32::equals_ignore_case(name.substr(name.size() - suffix.size()), suffix))
        return false;
    for (char16_t c : name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()))
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')))
            return false;
    return true;
}

}  // namespace machine
