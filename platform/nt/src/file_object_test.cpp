// Opens: the name a device is given, reparse and its bound, cleanup and
// close, the UNC path through a reparse device over \Device\Mup, mounts of
// the stub file system and RAW with the requests they get.

#include "nt/file_object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "holding_driver_test.h"
#include "nt/kernel.h"
#include "nt/ntddk.h"
#include "nt/stub_file_system.h"
#include "support/kernel_fixture.h"

namespace {

// What the probe device saw.
struct Probe {
    // Holds each create's name as it arrived, before any rename, so one open that reparses adds an
    // entry for every attempt.
    std::vector<std::u16string> creates;
    std::vector<KPROCESSOR_MODE> modes;
    int cleanups = 0;
    int closes = 0;
};
// A dispatch routine is handed only the device and the request, so it finds the running test's
// counters through this pointer, which it uses without a null check.
Probe* probe_state = nullptr;

// Length counts bytes, so it is halved: "\a\b" has Length 8 and gives 4 characters. An open with
// no name below the device leaves Buffer null, and the empty literal then keeps a null pointer out
// of the string constructor.
std::u16string name_of(PFILE_OBJECT file) {
    return std::u16string(file->FileName.Buffer ? file->FileName.Buffer : u"",
                          file->FileName.Length / 2);
}

// Returns the status from the parameter, because the request must not be touched once
// IoCompleteRequest has been called. For a reparse, the information value matters as much as the
// status: open_once retries with the new name only when it is IO_REPARSE.
NTSTATUS finish(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Replaces the file object's name as a redirecting driver does: its own pool
// buffer in place of the layer's.
void rename(PFILE_OBJECT file, const std::u16string& name) {
    // Callers get here only after matching a prefix of the name, so Buffer is not null. The
    // replacement must come from pool as well, since the file object takes it over and free_name
    // later releases it with ExFreePool.
    ExFreePool(file->FileName.Buffer);
    // Two bytes a character: "\Device\Probe\file" is 18 characters, so 36 bytes. No terminator is
    // stored, so readers have to go by Length.
    const auto bytes = static_cast<USHORT>(name.size() * 2);
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes, nt::pool_tag("Ddk ")));
    std::copy(name.begin(), name.end(), buffer);
    file->FileName = UNICODE_STRING{bytes, bytes, buffer};
}

// Names under "\loop" reparse to themselves; "\to-probe\rest" goes to
// "\Device\Probe\rest".
NTSTATUS probe_dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    switch (location->MajorFunction) {
    case IRP_MJ_CREATE: {
        // Taken as a copy, because rename frees the buffer it came from before building the new
        // name out of it.
        const std::u16string name = name_of(location->FileObject);
        probe_state->creates.push_back(name);
        probe_state->modes.push_back(irp->RequestorMode);
        if (name.starts_with(u"\\loop")) {
            // "\loop" becomes "\Device\Probe\loop", which leads back to this device with "\loop"
            // left over, so every retry takes this branch again until open_file gives up.
            rename(location->FileObject, u"\\Device\\Probe" + name);
            return finish(irp, STATUS_REPARSE, IO_REPARSE);
        }
        if (name.starts_with(u"\\to-probe")) {
            // "\to-probe" is 9 characters, so "\to-probe\file" keeps "\file" and the next attempt
            // opens "\Device\Probe\file".
            rename(location->FileObject, u"\\Device\\Probe" + name.substr(9));
            return finish(irp, STATUS_REPARSE, IO_REPARSE);
        }
        return finish(irp, STATUS_SUCCESS, FILE_OPENED);
    }
    case IRP_MJ_CLEANUP: ++probe_state->cleanups; break;
    case IRP_MJ_CLOSE: ++probe_state->closes; break;
    default: break;
    }
    return finish(irp, STATUS_SUCCESS);
}

NTSTATUS probe_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // One routine serves every major function; those it has no case for are completed with
    // success.
    for (auto& slot : driver->MajorFunction) slot = probe_dispatch;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\Probe");
    PDEVICE_OBJECT device = nullptr;
    return IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
}

// A reparse device over \Device\Mup that sends "\Vaultrix\VxFs..." to the
// probe, as the driver's UNC filter does.
NTSTATUS unc_dispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const std::u16string prefix = u"\\Vaultrix\\VxFs";
    if (location->MajorFunction == IRP_MJ_CREATE) {
        const std::u16string name = name_of(location->FileObject);
        if (name.starts_with(prefix)) {
            // Only what follows the prefix is kept: a remaining "\dir\f" becomes
            // "\Device\Probe\dir\f", and open_file resolves that name from the start.
            rename(location->FileObject, u"\\Device\\Probe" + name.substr(prefix.size()));
            return finish(irp, STATUS_REPARSE, IO_REPARSE);
        }
    }
    // Everything else goes down untouched: skipping the stack location lets the device below see
    // the same parameters, and its answer is returned as it is.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(*static_cast<PDEVICE_OBJECT*>(device->DeviceExtension), irp);
}

NTSTATUS unc_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& slot : driver->MajorFunction) slot = unc_dispatch;
    PDEVICE_OBJECT device = nullptr;
    // The extension has room for one pointer, the device below, which unc_dispatch passes requests
    // to. The device has no name, so requests come to it through the stack it joins.
    NTSTATUS status = IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr,
                                     FILE_DEVICE_MULTI_UNC_PROVIDER, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING mup_name;
    RtlInitUnicodeString(&mup_name, u"\\Device\\Mup");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT mup = nullptr;
    status = IoGetDeviceObjectPointer(&mup_name, FILE_READ_ATTRIBUTES, &file, &mup);
    if (!NT_SUCCESS(status)) return status;
    *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension) = IoAttachDeviceToDeviceStack(device, mup);
    // This drops the last reference, so a close is sent now. It goes to the top of the stack,
    // which is already this filter, so the lower device must be in the extension before this line.
    ObDereferenceObject(file);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS open(const std::u16string& path, HANDLE& handle,
              ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE) {
    // UNICODE_STRING only points at its characters and wants them writable, so this local copy has
    // to live until ZwCreateFile returns.
    std::u16string text = path;
    UNICODE_STRING name{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                        text.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK status;
    return ZwCreateFile(&handle, access, &attributes, &status, nullptr, 0,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, nullptr, 0);
}

// An FSCTL on the file's related device, as a driver sends lock and dismount.
NTSTATUS fs_control(HANDLE handle, ULONG code) {
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object,
                                                nullptr);
    if (!NT_SUCCESS(status)) return status;
    auto* file = static_cast<PFILE_OBJECT>(object);
    // For a file opened through a mounted volume this is the stack of that volume's device, even
    // after a dismount, so a later control on an old handle still reaches the old volume.
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    irp->UserEvent = &done;
    irp->UserIosb = &result;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    next->MinorFunction = IRP_MN_USER_FS_REQUEST;
    next->Parameters.FileSystemControl.FsControlCode = code;
    next->FileObject = file;
    // The event and the status block live on this stack, so a pending request must be waited for
    // before returning. The outcome is read from the status block, not from IoCallDriver's return
    // value.
    if (IoCallDriver(device, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    IoFreeIrp(irp);
    ObDereferenceObject(file);
    return result.Status;
}

class Opens : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        // Set before the driver is loaded, so it is in place before any request can reach the
        // probe.
        probe_state = &probe_;
        ASSERT_EQ(kernel().load_driver(u"probe", probe_entry, u""), STATUS_SUCCESS);
    }
    void TearDown() override {
        // The base teardown runs first, so that a cleanup or close sent during it still finds the
        // counters.
        KernelFixture::TearDown();
        probe_state = nullptr;
    }
    Probe probe_;
};

TEST_F(Opens, TheDeviceGetsTheRestOfThePathAndItsCleanupAndClose) {
    HANDLE handle = nullptr;
    ASSERT_EQ(open(u"\\Device\\Probe\\a\\b", handle), STATUS_SUCCESS);
    ASSERT_EQ(probe_.creates, std::vector<std::u16string>{u"\\a\\b"});
    EXPECT_EQ(probe_.modes[0], KernelMode);
    PVOID file = nullptr;
    // This extra reference separates the two requests: closing the only handle sends the cleanup,
    // while the close waits for the last reference to go.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &file, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(static_cast<PFILE_OBJECT>(file)->DeviceObject, kernel().device(u"\\Device\\Probe"));
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(probe_.cleanups, 1);
    EXPECT_EQ(probe_.closes, 0) << "the reference still held keeps the file open";
    ObDereferenceObject(file);
    EXPECT_EQ(probe_.closes, 1);

    nt::OpenRequest request;
    request.path = u"\\??\\..\\x";
    HANDLE unused = nullptr;
    IO_STATUS_BLOCK status;
    EXPECT_EQ(nt::open_file(request, unused, status), STATUS_OBJECT_PATH_NOT_FOUND);
    request.path = u"\\Device\\Probe";
    // Calls open_file directly because ZwCreateFile always passes KernelMode; the mode given here
    // should arrive as the request's RequestorMode.
    request.mode = UserMode;
    ASSERT_EQ(nt::open_file(request, unused, status), STATUS_SUCCESS);
    EXPECT_EQ(probe_.modes.back(), UserMode);
    EXPECT_EQ(ZwClose(unused), STATUS_SUCCESS);
}

TEST_F(Opens, ReparseOpensTheNewNameAndALoopEndsWithAnError) {
    HANDLE handle = nullptr;
    ASSERT_EQ(open(u"\\Device\\Probe\\to-probe\\file", handle), STATUS_SUCCESS);
    EXPECT_EQ(probe_.creates, (std::vector<std::u16string>{u"\\to-probe\\file", u"\\file"}));
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // The first attempt's record never had `opened` set, so close_file frees it without sending
    // IRP_MJ_CLOSE; the one close counted belongs to the second attempt.
    EXPECT_EQ(probe_.closes, 1) << "the reparsed attempt is never closed";

    probe_.creates.clear();
    EXPECT_EQ(open(u"\\Device\\Probe\\loop", handle), STATUS_OBJECT_PATH_NOT_FOUND);
    // The counter runs from 0 to max_reparses, 32, and each pass sends one create, which makes 33;
    // the next pass stops before sending another.
    EXPECT_EQ(probe_.creates.size(), 33u);
}

TEST_F(Opens, UncNamesReachTheReparseDeviceOverMup) {
    HANDLE handle = nullptr;
    EXPECT_EQ(open(u"\\??\\UNC\\Vaultrix\\VxFs\\dir\\f", handle), STATUS_BAD_NETWORK_PATH)
        << "nothing but the plain Mup below the name yet";
    ASSERT_EQ(kernel().load_driver(u"unc", unc_entry, u""), STATUS_SUCCESS);
    ASSERT_EQ(open(u"\\??\\UNC\\Vaultrix\\VxFs\\dir\\f", handle), STATUS_SUCCESS);
    EXPECT_EQ(probe_.creates.back(), u"\\dir\\f");
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // This name lacks the filter's prefix, so it is passed down and Mup's own refusal comes back.
    EXPECT_EQ(open(u"\\Device\\Mup\\Other\\x", handle), STATUS_BAD_NETWORK_PATH);
}

TEST_F(Opens, StubFileSystemMountsAtFirstOpenAndServesLockAndDismount) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\HarddiskVolume1");
    // Made for its driver object, which the volume device below is created on.
    PDEVICE_OBJECT first = nt_test::make_holding_device(false);
    PDEVICE_OBJECT volume = nullptr;
    ASSERT_EQ(IoCreateDevice(first->DriverObject, sizeof(nt_test::HoldingDevice), &name,
                             FILE_DEVICE_DISK, 0, FALSE, &volume),
              STATUS_SUCCESS);
    nt::StubFileSystem* fs = nt::StubFileSystem::install({});
    ASSERT_NE(fs, nullptr);

    HANDLE attributes_only = nullptr;
    // With no name below the device and only attributes asked, find_target treats this as a direct
    // open and sends the create to the device itself.
    ASSERT_EQ(open(u"\\Device\\HarddiskVolume1", attributes_only, FILE_READ_ATTRIBUTES),
              STATUS_SUCCESS);
    EXPECT_EQ(fs->mounts(), 0u) << "a direct device open mounts nothing";
    EXPECT_EQ(ZwClose(attributes_only), STATUS_SUCCESS);

    HANDLE a = nullptr, b = nullptr;
    // The same name with the default generic read and write asks for more than a direct open may,
    // so this one goes through the file system and mounts it.
    ASSERT_EQ(open(u"\\Device\\HarddiskVolume1", a), STATUS_SUCCESS);
    ASSERT_EQ(open(u"\\Device\\HarddiskVolume1\\dir\\file", b), STATUS_SUCCESS);
    EXPECT_EQ(fs->mounts(), 1u);
    EXPECT_EQ(fs->open_handles(), 2u);
    EXPECT_TRUE(volume->Vpb->Flags & VPB_MOUNTED);
    // Refused while `b` is open on the volume; the same request succeeds once that handle is
    // closed.
    EXPECT_EQ(fs_control(a, FSCTL_LOCK_VOLUME), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwClose(b), STATUS_SUCCESS);
    EXPECT_EQ(fs_control(a, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(open(u"\\Device\\HarddiskVolume1", b), STATUS_ACCESS_DENIED) << "locked";
    EXPECT_EQ(fs_control(a, FSCTL_DISMOUNT_VOLUME), STATUS_SUCCESS);
    EXPECT_FALSE(volume->Vpb->Flags & VPB_MOUNTED);
    // `a` still leads to the volume it was opened on, so it is told of the dismount and does not
    // cause a new mount.
    EXPECT_EQ(fs_control(a, FSCTL_LOCK_VOLUME), STATUS_VOLUME_DISMOUNTED);
    // Refused controls are recorded too, so the list has all four sent, two of which failed.
    EXPECT_EQ(fs->fs_controls(), (std::vector<ULONG>{FSCTL_LOCK_VOLUME, FSCTL_LOCK_VOLUME,
                                                     FSCTL_DISMOUNT_VOLUME, FSCTL_LOCK_VOLUME}));

    ASSERT_EQ(open(u"\\Device\\HarddiskVolume1", b), STATUS_SUCCESS);
    EXPECT_EQ(fs->mounts(), 2u) << "the next open mounts again";
    // `a` and `b` now belong to different mounts; each file's cleanup and close go to the device
    // its own create was sent to.
    EXPECT_EQ(ZwClose(a), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(b), STATUS_SUCCESS);
}

TEST_F(Opens, RawMountsWhatNoFileSystemTakes) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\HarddiskVolume2");
    PDEVICE_OBJECT first = nt_test::make_holding_device(false);
    PDEVICE_OBJECT volume = nullptr;
    ASSERT_EQ(IoCreateDevice(first->DriverObject, sizeof(nt_test::HoldingDevice), &name,
                             FILE_DEVICE_DISK, 0, FALSE, &volume),
              STATUS_SUCCESS);
    HANDLE handle = nullptr;
    // With no file system installed, a name below the volume cannot be opened, while the volume
    // itself can be, as the next open shows.
    EXPECT_EQ(open(u"\\Device\\HarddiskVolume2\\file", handle), STATUS_UNRECOGNIZED_VOLUME);
    ASSERT_EQ(open(u"\\Device\\HarddiskVolume2", handle), STATUS_SUCCESS);
    PVOID file = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &file, nullptr),
              STATUS_SUCCESS);
    // The volume parameter block's device is the mounted one, not the disk device that was named,
    // so this shows that requests on the file go to the file system's side.
    EXPECT_EQ(IoGetRelatedDeviceObject(static_cast<PFILE_OBJECT>(file)), volume->Vpb->DeviceObject);
    ObDereferenceObject(file);
    EXPECT_EQ(fs_control(handle, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

}  // namespace
