// The file locker switch against the in-process kernel: with neither the
// legacy device nor the port it does nothing and fails nothing; with a
// recording device and a recording port both receive the flag, and a door
// that refuses it is told to the caller.

#include "disk/file_locker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "machine/kernel_client.h"
#include "nt/kernel.h"
#include "nt/ntddk.h"
#include "support/kernel_fixture.h"
#include "win32/errors.h"
#include "win32/file_route.h"
#include "win32/filter_ports.h"
#include "win32/text.h"

namespace {

// Puts a recording driver and a recording port behind the switch and compares what each received
// with what the switch returned. A device open goes through a test route to a file object, which
// turns the control request into an IRP for the driver loaded in the in-process kernel. The driver
// logs the request and answers with a status the test picks; the port does the same with its
// messages. The fixture installs the route and the log before a test and takes them away
// afterwards.
struct DeviceLog {
    std::vector<std::pair<ULONG, ULONG>> requests;  // control code, u32 input
    NTSTATUS answer = STATUS_SUCCESS;
};
// The dispatch routine is a plain function with no context argument, so it finds the current
// test's log through this pointer. It must be set before a control request arrives.
DeviceLog* device_log = nullptr;

// The status block has to be filled before completion, after which the IRP may no longer be
// touched; the status is therefore returned from the argument. No output is produced, so the byte
// count is 0.
NTSTATUS complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS rsvlock_dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The routine serves every major function. Requests other than device control, such as a
    // create or close, succeed without being logged, so the log holds control requests only.
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) return complete(irp, STATUS_SUCCESS);
    // Stays in the log if the input is not exactly four bytes, so a wrong size shows as a value
    // the tests do not send.
    ULONG flag = 0xFFFFFFFF;
    if (stack->Parameters.DeviceIoControl.InputBufferLength == sizeof flag)
        std::memcpy(&flag, irp->AssociatedIrp.SystemBuffer, sizeof flag);
    device_log->requests.emplace_back(stack->Parameters.DeviceIoControl.IoControlCode, flag);
    return complete(irp, device_log->answer);
}

NTSTATUS rsvlock_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& dispatch : driver->MajorFunction) dispatch = rsvlock_dispatch;
    std::u16string device_name = u"\\Device\\RSVLOCK", link_name = u"\\DosDevices\\RSVLOCK";
    // UNICODE_STRING lengths count bytes, not characters, and leave out the terminator, hence the
    // factor of two.
    UNICODE_STRING device_text{USHORT(device_name.size() * 2), USHORT(device_name.size() * 2),
                               device_name.data()};
    UNICODE_STRING link_text{USHORT(link_name.size() * 2), USHORT(link_name.size() * 2),
                             link_name.data()};
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, 0, &device_text, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    return IoCreateSymbolicLink(&link_text, &device_text);
}

// Stands in for the route that takes "\\.\NAME" to the kernel's \Device\NAME
// (a daemon-side piece): requests become user-mode control IRPs.
class KernelDeviceFile : public win32::FileObject {
public:
    explicit KernelDeviceFile(PDEVICE_OBJECT device) : device_(device) {}
    BOOL read(void*, DWORD, DWORD&, const std::uint64_t*) override { return FALSE; }
    BOOL write(const void*, DWORD, DWORD&, const std::uint64_t*) override { return FALSE; }
    // Builds the IRP, sends it and turns the outcome into the Win32 form the caller expects: TRUE,
    // or FALSE with the last error set.
    BOOL device_io_control(DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                           LPDWORD returned, LPOVERLAPPED) override {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, device_, in, in_size, out, out_size,
                                                 FALSE, &done, &io);
        if (!irp) return FALSE;
        irp->RequestorMode = UserMode;
        NTSTATUS status = IoCallDriver(device_, irp);
        // The event and the status block live on this stack frame, so a pending request must
        // finish before the function returns. Its final status is then in the block, not in the
        // value IoCallDriver gave.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = io.Status;
        }
        if (returned) *returned = DWORD(io.Information);
        if (NT_SUCCESS(status)) return TRUE;
        // The switch reads GetLastError after a failed request, so the driver's NTSTATUS has to be
        // translated here; STATUS_DISK_FULL, for one, must come out as ERROR_DISK_FULL.
        SetLastError(machine::win32_error_of(status));
        return FALSE;
    }

private:
    PDEVICE_OBJECT device_;
};

class RsvlockRoute : public win32::FileRoute {
public:
    explicit RsvlockRoute(nt::Kernel& kernel) : kernel_(kernel) {}
    DWORD open(const win32::OpenRequest& request, std::shared_ptr<win32::FileObject>& file,
               bool&) override {
        if (!win32::equals_ignore_case(request.path, u"\\\\.\\RSVLOCK"))
            return ERROR_FILE_NOT_FOUND;
        // Counted before the device is looked up, so an open that finds no device still shows in
        // the total. The lookup is repeated on each open, which lets a driver loaded in the middle
        // of a test be found by the next call.
        ++looked_up;
        PDEVICE_OBJECT device = kernel_.device(u"\\Device\\RSVLOCK");
        if (!device) return ERROR_FILE_NOT_FOUND;
        file = std::make_shared<KernelDeviceFile>(device);
        return ERROR_SUCCESS;
    }

    int looked_up = 0;  // opens of \\.\RSVLOCK, whether the device was there or not

private:
    nt::Kernel& kernel_;
};

// Keeps a message before giving its answer, so a refused message is recorded too. One that is not
// four bytes long is stored as 0xFFFFFFFF.
struct RecordingPort : win32::FilterPort {
    std::vector<std::uint32_t> messages;
    HRESULT answer = 0;
    HRESULT message(std::span<const std::uint8_t> in, std::span<std::uint8_t>,
                    DWORD& returned) override {
        std::uint32_t value = 0xFFFFFFFF;
        if (in.size() == sizeof value) std::memcpy(&value, in.data(), sizeof value);
        messages.push_back(value);
        returned = 0;
        return answer;
    }
};

class FileLocker : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        previous_route_ = win32::kernel_route();
        // The route holds a reference to the kernel, so it can be made only once the base fixture
        // has set that up.
        route_ = std::make_shared<RsvlockRoute>(kernel());
        win32::register_kernel_route(route_);
        device_log = &log_;
    }
    void TearDown() override {
        // Passes null for the port name even in a test that registered none, so that no port is
        // left for the next test.
        win32::register_filter_port(u"\\SvaultrixFileLocker", nullptr);
        // The route's kernel reference must be out of use before the base fixture tears the kernel
        // down. The log pointer is cleared after that, in case the driver is still called on the
        // way.
        win32::register_kernel_route(previous_route_);
        KernelFixture::TearDown();
        device_log = nullptr;
    }
    DeviceLog log_;
    std::shared_ptr<RsvlockRoute> route_;
    std::shared_ptr<win32::FileRoute> previous_route_;
};

// With neither the device nor the port the switch still looks for the
// device each time, fails nothing, and leaves nothing behind: once both
// appear, they get the next call's flag and nothing of the earlier ones.
TEST_F(FileLocker, hardening_nothing_present_is_looked_for_and_nothing_kept) {
    set_file_lock(1);
    set_file_lock(0);
    EXPECT_EQ(route_->looked_up, 2);

    ASSERT_EQ(load_driver(u"rsvlock", rsvlock_entry), STATUS_SUCCESS);
    auto port = std::make_shared<RecordingPort>();
    win32::register_filter_port(u"\\SvaultrixFileLocker", port);
    // Seven is neither of the port's codes: the device must see it unchanged, while the port must
    // see the lock code.
    set_file_lock(7);
    EXPECT_EQ(route_->looked_up, 3);
    EXPECT_EQ(log_.requests, (std::vector<std::pair<ULONG, ULONG>>{{IOCTL_RSVLOCK_SET, 7}}));
    EXPECT_EQ(port->messages, std::vector<std::uint32_t>{FILE_LOCKER_LOCK});
}

// Sends a lock and then an unlock and compares whole lists, so order and number count as well as
// values. The device gets 5 and 0 as given; the port gets 1 and 2.
TEST_F(FileLocker, DeviceGetsTheFlagAndThePortItsMessage) {
    ASSERT_EQ(load_driver(u"rsvlock", rsvlock_entry), STATUS_SUCCESS);
    auto port = std::make_shared<RecordingPort>();
    win32::register_filter_port(u"\\SvaultrixFileLocker", port);
    set_file_lock(5);
    set_file_lock(0);
    const std::vector<std::pair<ULONG, ULONG>> requests{{IOCTL_RSVLOCK_SET, 5},
                                                        {IOCTL_RSVLOCK_SET, 0}};
    EXPECT_EQ(log_.requests, requests);
    EXPECT_EQ(port->messages, (std::vector<std::uint32_t>{FILE_LOCKER_LOCK, FILE_LOCKER_UNLOCK}));
}

// No driver is loaded, so the route answers that the file is not found. The switch must take that
// as an absent device and go on to the port.
TEST_F(FileLocker, PortAloneStillGetsItsMessage) {
    auto port = std::make_shared<RecordingPort>();
    win32::register_filter_port(u"\\SvaultrixFileLocker", port);
    set_file_lock(1);
    EXPECT_EQ(port->messages, std::vector<std::uint32_t>{FILE_LOCKER_LOCK});
}

// A door that is there and refuses is the caller's to hear of (a lock that
// did not hold), and the other door is still told.
TEST_F(FileLocker, locker_ARefusalIsReturnedAndTheOtherDoorStillTold) {
    ASSERT_EQ(load_driver(u"rsvlock", rsvlock_entry), STATUS_SUCCESS);
    auto port = std::make_shared<RecordingPort>();
    win32::register_filter_port(u"\\SvaultrixFileLocker", port);
    constexpr HRESULT port_refusal = HRESULT(0x80070070);  // the disk is full
    struct Case {
        const char* name;
        NTSTATUS device;
        HRESULT port;
        DWORD returned;
    };
    // The same cause keeps each receiver's own form: a full disk is 112 from the device and
    // 0x80070070 from the port, whose HRESULT is returned unconverted. In the last row the two
    // causes differ, so the result tells which one won.
    const Case cases[] = {
        {"both take it", STATUS_SUCCESS, 0, ERROR_SUCCESS},
        {"the device refuses", STATUS_DISK_FULL, 0, ERROR_DISK_FULL},
        {"the port refuses", STATUS_SUCCESS, port_refusal, DWORD(port_refusal)},
        {"both refuse: the device's is told", STATUS_ACCESS_DENIED, port_refusal,
         ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The driver and the port stay in place for the whole table, so what the previous row
        // recorded has to go first.
        log_.requests.clear();
        port->messages.clear();
        log_.answer = c.device;
        port->answer = c.port;
        EXPECT_EQ(set_file_lock(1), c.returned);
        // Exactly one request and one message in each row: a refusal is not retried and does not
        // stop the other send.
        EXPECT_EQ(log_.requests.size(), 1u);
        EXPECT_EQ(port->messages, std::vector<std::uint32_t>{FILE_LOCKER_LOCK});
    }
}

}  // namespace
