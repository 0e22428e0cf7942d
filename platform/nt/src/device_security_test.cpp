// Device DACLs: a user-mode open checked on the device itself, and below it
// only with FILE_DEVICE_SECURE_OPEN; the handle's granted access; an SDDL
// text the platform does not read makes no device.

#include "nt/device_security.h"

#include <gtest/gtest.h>

#include "nt/ntddk.h"
#include "support/kernel_fixture.h"
#include "win32/text.h"

namespace {

// Drives device DACLs from creation to handle. A small driver completes its requests with success,
// so a refused open comes from the access check and not from the driver. The fixture's helpers
// create a guarded device and open a path as a given uid in user mode, reporting the status and
// the access the handle got. The driver must be loaded first, because device creation looks it up
// by name. One test walks a table of callers, paths and rights; the other feeds in texts that must
// produce no device.
NTSTATUS open_all(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = FILE_OPENED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Create, cleanup and close are what an open and its ZwClose send; the same routine serves
    // them all.
    for (int major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL})
        driver->MajorFunction[major] = open_all;
    return STATUS_SUCCESS;
}

class DeviceSecurity : public KernelFixture {
protected:
    PDEVICE_OBJECT make(const char16_t* name, const char16_t* sddl, ULONG characteristics) {
        UNICODE_STRING device_name, text;
        RtlInitUnicodeString(&device_name, name);
        RtlInitUnicodeString(&text, sddl);
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDeviceSecure(kernel().driver(u"guarded"), 0, &device_name,
                                       FILE_DEVICE_UNKNOWN, characteristics, FALSE, &text, nullptr,
                                       &device),
                  STATUS_SUCCESS);
        // The I/O manager clears this flag for devices made inside DriverEntry. These are made
        // after load_driver has returned, so their creator has to clear it.
        if (device) device->Flags &= ~DO_DEVICE_INITIALIZING;
        return device;
    }

    // The open's status as `uid`'s user-mode caller; the handle is closed.
    static NTSTATUS open_as(std::uint32_t uid, const char16_t* path, ACCESS_MASK access,
                            ACCESS_MASK* granted = nullptr) {
        // The caller's identity holds until the function returns, so the open, the references and
        // the close all run as this user.
        nt::ScopedCaller as(nt::user_caller(win32::Identity{uid, uid, {}, 1}));
        nt::OpenRequest request;
        request.path = path;
        request.access = access;
        // With KernelMode, check_device_open would succeed before it looked at the DACL.
        request.mode = UserMode;
        HANDLE handle = nullptr;
        IO_STATUS_BLOCK io{};
        const NTSTATUS status = nt::open_file(request, handle, io);
        if (!NT_SUCCESS(status)) return status;
        PVOID file = nullptr;
        OBJECT_HANDLE_INFORMATION info{};
        // Asks for no access, so it works whatever the handle was granted, and info reports that
        // mask.
        EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, UserMode, &file, &info),
                  STATUS_SUCCESS);
        if (granted) *granted = info.GrantedAccess;
        // A user-mode reference asking more than the handle holds is refused.
        PVOID more = nullptr;
        // The expected status follows from the granted mask, so the check fits each row of the
        // table. A GENERIC_WRITE open below \Device\Shown holds 0x00120116, which includes
        // FILE_WRITE_DATA, and the reference succeeds.
        EXPECT_EQ(ObReferenceObjectByHandle(handle, FILE_WRITE_DATA, *IoFileObjectType, UserMode,
                                            &more, nullptr),
                  (info.GrantedAccess & FILE_WRITE_DATA) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
        if (more) ObDereferenceObject(more);
        // Each successful reference is dropped by hand; closing the handle does not release them.
        ObDereferenceObject(file);
        ZwClose(handle);
        return status;
    }
};

TEST_F(DeviceSecurity, TheDaclDecidesTheDeviceAndWithSecureOpenWhatLiesBelowIt) {
    ASSERT_EQ(kernel().load_driver(u"guarded", entry, u""), STATUS_SUCCESS);
    // This SDDL names the system and the administrators and nobody else, so a plain user is
    // refused even the reading of attributes.
    ASSERT_NE(make(u"\\Device\\Closed", SDDL_DEVOBJ_SYS_ALL_ADM_ALL, FILE_DEVICE_SECURE_OPEN), nullptr);
    // Everyone gets 0x120080 and the characteristics are 0, so names below this device go
    // unchecked.
    ASSERT_NE(make(u"\\Device\\Shown", u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x120080;;;WD)", 0), nullptr);
    struct Case {
        const char* name;
        std::uint32_t uid;
        const char16_t* path;
        ACCESS_MASK access;
        NTSTATUS status;
    };
    // The two devices are opposites: below Closed a plain user is refused attributes, below Shown
    // the same user is given GENERIC_WRITE. GENERIC_READ on Shown itself fails because 0x00120089
    // has the bits 0x9 that 0x120080 lacks.
    const Case cases[] = {
        {"plain user, closed device's attributes", 65533, u"\\Device\\Closed", FILE_READ_ATTRIBUTES, STATUS_ACCESS_DENIED},
        {"plain user, a file below a secure open", 65533, u"\\Device\\Closed\\x", FILE_READ_ATTRIBUTES, STATUS_ACCESS_DENIED},
        {"root, closed device", 0, u"\\Device\\Closed\\x", GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {"plain user, shown device's attributes", 65533, u"\\Device\\Shown", FILE_READ_ATTRIBUTES | SYNCHRONIZE, STATUS_SUCCESS},
        {"plain user, shown device read", 65533, u"\\Device\\Shown", GENERIC_READ, STATUS_ACCESS_DENIED},
        {"plain user, maximum of the shown device", 65533, u"\\Device\\Shown", MAXIMUM_ALLOWED, STATUS_SUCCESS},
        {"plain user, a file below without secure open", 65533, u"\\Device\\Shown\\x", GENERIC_WRITE, STATUS_SUCCESS},
        {"root, shown device read and write", 0, u"\\Device\\Shown", GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_as(c.uid, c.path, c.access), c.status);
    }
    ACCESS_MASK granted = 0;
    ASSERT_EQ(open_as(65533, u"\\Device\\Shown", MAXIMUM_ALLOWED, &granted), STATUS_SUCCESS);
    // The maximum is what the DACL gives this user, not the FILE_ALL_ACCESS that file_access_of
    // maps MAXIMUM_ALLOWED to.
    EXPECT_EQ(granted, 0x120080u);
    ASSERT_EQ(open_as(0, u"\\Device\\Shown", GENERIC_READ, &granted), STATUS_SUCCESS);
    // Root could have had everything, yet the handle holds just the mapped form of what was asked.
    EXPECT_EQ(granted, 0x120089u);  // FILE_GENERIC_READ
}

TEST_F(DeviceSecurity, AnSddlTextThePlatformDoesNotReadMakesNoDevice) {
    ASSERT_EQ(kernel().load_driver(u"guarded", entry, u""), STATUS_SUCCESS);
    // Among these are an unknown SID alias, an owner part before the DACL and an entry without its
    // closing parenthesis.
    for (const char16_t* bad : {u"", u"D:(A;;GA;;;XX)", u"O:SYD:(A;;GA;;;SY)", u"D:P(A;;GA;;;SY"}) {
        SCOPED_TRACE(win32::utf16_to_utf8(bad));
        UNICODE_STRING name, text;
        RtlInitUnicodeString(&name, u"\\Device\\Bad");
        RtlInitUnicodeString(&text, bad);
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDeviceSecure(kernel().driver(u"guarded"), 0, &name, FILE_DEVICE_UNKNOWN, 0,
                                       FALSE, &text, nullptr, &device),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(device, nullptr);
        // The name must be free as well: a device created first and refused later would still be
        // found here.
        EXPECT_EQ(kernel().device(u"\\Device\\Bad"), nullptr);
    }
}

}  // namespace
