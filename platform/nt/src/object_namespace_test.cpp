// The namespace: drive-letter links under their three spellings, link
// collisions and queries, the letter of a volume, link chains that loop, bad
// names, directories that are permanent or temporary, injected link failures.

#include "nt/object_namespace.h"

#include <gtest/gtest.h>

#include <string>

#include "holding_driver_test.h"
#include "nt/kernel.h"
#include "nt/ntddk.h"
#include "support/kernel_fixture.h"

namespace {

// Exercises the namespace through the calls a driver would use and checks the outcome with those
// calls, kernel().device and nt::resolve_name. The helpers turn C++ strings into counted ones: a
// Name owns its text and the counted string points into it, so a Name must stay alive and uncopied
// while a call reads it. Within a test, each step works on the links, devices and directories left
// by the steps before it, so the order of statements matters.
struct Name {
    std::u16string text;
    UNICODE_STRING counted;
    explicit Name(std::u16string value) : text(std::move(value)) {
        const auto bytes = static_cast<USHORT>(text.size() * 2);
        counted = UNICODE_STRING{bytes, bytes, text.data()};
    }
    PUNICODE_STRING get() { return &counted; }
};

// The new device needs a driver object to belong to, so one is borrowed from a holding device. A
// failed create is recorded but does not stop the test.
PDEVICE_OBJECT named_device(const std::u16string& path) {
    PDEVICE_OBJECT first = nt_test::make_holding_device(false);
    Name name(path);
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(first->DriverObject, 0, name.get(), FILE_DEVICE_UNKNOWN, 0, FALSE,
                             &device),
              STATUS_SUCCESS);
    return device;
}

// The link's own name comes first, its target second. The target need not exist: tests here link
// to \Device\X, which none of them creates.
NTSTATUS link(const std::u16string& from, const std::u16string& to) {
    Name a(from), b(to);
    return IoCreateSymbolicLink(a.get(), b.get());
}

NTSTATUS open_link(const std::u16string& path, HANDLE& handle) {
    Name name(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return ZwOpenSymbolicLinkObject(&handle, SYMBOLIC_LINK_QUERY, &attributes);
}

using Namespace = KernelFixture;

TEST_F(Namespace, DriveLetterLinksResolveAlikeUnderEverySpelling) {
    PDEVICE_OBJECT volume = named_device(u"\\Device\\HarddiskVolume1");
    ASSERT_EQ(link(u"\\DosDevices\\C:", u"\\Device\\HarddiskVolume1"), STATUS_SUCCESS);
    // The spellings differ in the directory's name and in letter case, yet all must reach the one
    // link made above.
    for (const char16_t* spelling : {u"\\DosDevices\\C:", u"\\??\\c:", u"\\GLOBAL??\\C:",
                                     u"\\global??\\c:", u"\\dosdevices\\C:"}) {
        SCOPED_TRACE(std::string(spelling, spelling + std::char_traits<char16_t>::length(spelling)));
        EXPECT_EQ(kernel().device(spelling), volume);
    }
    // This is the same name as \DosDevices\C:, so it collides even though the target differs.
    EXPECT_EQ(link(u"\\GLOBAL??\\c:", u"\\Device\\Other"), STATUS_OBJECT_NAME_COLLISION);

    HANDLE handle = nullptr;
    ASSERT_EQ(open_link(u"\\??\\C:", handle), STATUS_SUCCESS);
    WCHAR buffer[64];
    // Room for four characters only, so the first query must fail and still report the size it
    // needs.
    UNICODE_STRING target{0, 8, buffer};
    ULONG needed = 0;
    EXPECT_EQ(ZwQuerySymbolicLinkObject(handle, &target, &needed), STATUS_BUFFER_TOO_SMALL);
    // \Device\HarddiskVolume1 has 23 characters of two bytes each, which makes 46 with no
    // terminator counted.
    EXPECT_EQ(needed, 46u);
    target.MaximumLength = sizeof(buffer);
    ASSERT_EQ(ZwQuerySymbolicLinkObject(handle, &target, &needed), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(target.Buffer, target.Length / 2), u"\\Device\\HarddiskVolume1");
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);

    UNICODE_STRING dos{};
    ASSERT_EQ(RtlVolumeDeviceToDosName(volume, &dos), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(dos.Buffer, dos.Length / 2), u"C:");
    // The name's buffer comes from pool and belongs to the caller, who has to free it.
    ExFreePool(dos.Buffer);
    EXPECT_EQ(RtlVolumeDeviceToDosName(named_device(u"\\Device\\HarddiskVolume2"), &dos),
              STATUS_OBJECT_NAME_NOT_FOUND);

    Name c(u"\\??\\C:");
    EXPECT_EQ(IoDeleteSymbolicLink(c.get()), STATUS_SUCCESS);
    EXPECT_EQ(kernel().device(u"\\GLOBAL??\\C:"), nullptr);
    EXPECT_EQ(IoDeleteSymbolicLink(c.get()), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Namespace, GlobalDirectoryExistsFromVersionFiveOneOn) {
    nt::BootRecord windows_2000;
    windows_2000.major_version = 5;
    windows_2000.minor_version = 0;
    // The version belongs to the boot record, so the kernel has to boot again with the changed
    // one.
    reboot(windows_2000);
    // The status says that the directory is missing, not the leaf. \DosDevices still takes links
    // on 5.0.
    EXPECT_EQ(link(u"\\GLOBAL??\\D:", u"\\Device\\X"), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(link(u"\\DosDevices\\D:", u"\\Device\\X"), STATUS_SUCCESS);
}

TEST_F(Namespace, LinkChainsThatLoopEndWithPathNotFound) {
    ASSERT_EQ(link(u"\\??\\A", u"\\??\\B"), STATUS_SUCCESS);
    ASSERT_EQ(link(u"\\??\\B", u"\\??\\A"), STATUS_SUCCESS);
    ASSERT_EQ(link(u"\\??\\Self", u"\\??\\Self\\x"), STATUS_SUCCESS);
    nt::NameTarget target;
    EXPECT_EQ(nt::resolve_name(u"\\??\\A", nt::LastLink::follow, target),
              STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(nt::resolve_name(u"\\??\\Self\\y", nt::LastLink::follow, target),
              STATUS_OBJECT_PATH_NOT_FOUND);
    // LastLink::open stops at the final link instead of following it, so the loop is never
    // entered.
    EXPECT_EQ(nt::resolve_name(u"\\??\\A", nt::LastLink::open, target), STATUS_SUCCESS);
    EXPECT_EQ(target.kind, nt::NameTarget::Kind::link);
}

TEST_F(Namespace, BadNamesAreRefused) {
    struct Case {
        const char* name;
        std::u16string path;
        NTSTATUS status;
    };
    // The long path is a backslash plus 32767 characters, one over the limit. The last two cases
    // tell a missing directory (path not found) from a missing leaf in an existing directory (name
    // not found).
    const Case cases[] = {
        {"empty component", u"\\Device\\\\X", STATUS_OBJECT_NAME_INVALID},
        {"relative", u"Device\\X", STATUS_OBJECT_NAME_INVALID},
        {"empty", u"", STATUS_OBJECT_NAME_INVALID},
        {"longer than 32767 characters", u"\\" + std::u16string(32767, u'a'),
         STATUS_OBJECT_NAME_INVALID},
        {"missing directory", u"\\Nowhere\\X", STATUS_OBJECT_PATH_NOT_FOUND},
        {"missing leaf", u"\\Device\\Nothing", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nt::NameTarget target;
        EXPECT_EQ(nt::resolve_name(c.path, nt::LastLink::follow, target), c.status);
    }
    WCHAR text[] = u"\\??\\Odd";
    // Length counts bytes, so an odd value cannot be a whole number of two-byte characters.
    UNICODE_STRING odd{5, 14, text};
    Name target_name(u"\\Device\\X");
    EXPECT_EQ(IoCreateSymbolicLink(&odd, target_name.get()), STATUS_OBJECT_NAME_INVALID);
    // Here Length (20) claims more than MaximumLength (14) allows.
    UNICODE_STRING lying{20, 14, text};
    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &lying, 0, nullptr, nullptr);
    EXPECT_EQ(ZwOpenSymbolicLinkObject(&handle, 0, &attributes), STATUS_OBJECT_NAME_INVALID);
}

TEST_F(Namespace, PermanentDirectoryOutlivesItsHandleUntilMadeTemporary) {
    Name name(u"\\Device\\VaultrixFSVolumes");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name.get(), OBJ_PERMANENT, nullptr, nullptr);
    HANDLE directory = nullptr;
    ASSERT_EQ(ZwCreateDirectoryObject(&directory, DIRECTORY_ALL_ACCESS, &attributes),
              STATUS_SUCCESS);
    HANDLE twin = nullptr;
    EXPECT_EQ(ZwCreateDirectoryObject(&twin, DIRECTORY_ALL_ACCESS, &attributes),
              STATUS_OBJECT_NAME_COLLISION);
    // With no handle left, only OBJ_PERMANENT keeps the directory in the namespace.
    EXPECT_EQ(ZwClose(directory), STATUS_SUCCESS);
    PDEVICE_OBJECT volume = named_device(u"\\Device\\VaultrixFSVolumes\\Disk0");
    EXPECT_EQ(kernel().device(u"\\device\\vaultrixfsvolumes\\DISK0"), volume);

    // OBJ_OPENIF turns the collision seen above into an open: the status is
    // STATUS_OBJECT_NAME_EXISTS, a success code, and the handle is valid.
    attributes.Attributes = OBJ_OPENIF;
    ASSERT_EQ(ZwCreateDirectoryObject(&directory, DIRECTORY_ALL_ACCESS, &attributes),
              STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(ZwMakeTemporaryObject(directory), STATUS_SUCCESS);
    EXPECT_NE(kernel().device(u"\\Device\\VaultrixFSVolumes\\Disk0"), nullptr)
        << "a temporary directory stays while a handle is open";
    // Once the directory is temporary, closing its last handle removes its name, although the
    // Disk0 device was never deleted.
    EXPECT_EQ(ZwClose(directory), STATUS_SUCCESS);
    nt::NameTarget target;
    EXPECT_EQ(nt::resolve_name(u"\\Device\\VaultrixFSVolumes", nt::LastLink::follow, target),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Namespace, DeviceNamesMakeMissingDirectoriesButNeverPassADevice) {
    PDEVICE_OBJECT disk = named_device(u"\\Device\\Harddisk0\\DR0");
    EXPECT_EQ(kernel().device(u"\\Device\\Harddisk0\\DR0"), disk);
    nt::NameTarget target;
    ASSERT_EQ(nt::resolve_name(u"\\Device\\Harddisk0", nt::LastLink::follow, target),
              STATUS_SUCCESS);
    EXPECT_EQ(target.kind, nt::NameTarget::Kind::directory);
    // DR0 is a device, not a directory, so no directory can be made beneath it and the create
    // fails.
    Name below(u"\\Device\\Harddisk0\\DR0\\Inner\\X");
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(disk->DriverObject, 0, below.get(), FILE_DEVICE_UNKNOWN, 0, FALSE,
                             &device),
              STATUS_OBJECT_PATH_NOT_FOUND);
    // A lookup, unlike a create, may run past a device: it stops there and hands back the unused
    // rest, leading backslash included.
    ASSERT_EQ(nt::resolve_name(u"\\Device\\Harddisk0\\DR0\\Inner", nt::LastLink::follow, target),
              STATUS_SUCCESS);
    EXPECT_EQ(target.object, disk) << "the rest of the path is the device's";
    EXPECT_EQ(target.remainder, u"\\Inner");
}

TEST_F(Namespace, InjectedLinkFailureFailsOnlyTheNthLink) {
    kernel().faults().create_link.fail_nth(2);
    EXPECT_EQ(link(u"\\??\\One", u"\\Device\\X"), STATUS_SUCCESS);
    EXPECT_EQ(link(u"\\??\\Two", u"\\Device\\X"), STATUS_INSUFFICIENT_RESOURCES);
    // The retry succeeds because the fault was spent on the second call and the failed attempt
    // left no link behind to collide with.
    EXPECT_EQ(link(u"\\??\\Two", u"\\Device\\X"), STATUS_SUCCESS);
}

}  // namespace
