// The logging disk filter: AddDevice attaches over the disk, reads and
// writes are noted, every request goes down as it came.

#include "logging_filter.h"

#include "nt/object.h"

namespace test_support {
namespace {

// Loads a small filter driver into the kernel and puts it on the bus, so that its device sits
// above the disk and sees each request on the way down. Reads and writes are reported to the
// owning LoggingFilter, which logs them under its mutex and then runs the optional hold. Because
// this happens before the request is passed on, a hold that blocks keeps the transfer from
// reaching the disk.
struct Extension {
    LoggingFilter* owner;
    PDEVICE_OBJECT lower;
};

// Carries the filter being constructed into entry, whose signature has no room for it; entry must
// therefore run on the constructing thread.
thread_local LoggingFilter* loading = nullptr;
LoggingFilter* owner_of_driver = nullptr;  // the boot's filter, set at load

Extension& extension(PDEVICE_OBJECT device) { return *static_cast<Extension*>(device->DeviceExtension); }

NTSTATUS pass(PDEVICE_OBJECT device, PIRP irp) {
    Extension& ext = extension(device);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    // Byte values become sectors: offset 1048576 and length 4096 give sector 2048, count 8.
    // Parameters.Read serves writes too, as both have the same layout.
    if (s->MajorFunction == IRP_MJ_READ || s->MajorFunction == IRP_MJ_WRITE) {
        ext.owner->note(LoggedTransfer{s->MajorFunction == IRP_MJ_WRITE,
                                       static_cast<std::uint64_t>(s->Parameters.Read.ByteOffset.QuadPart) / 512,
                                       s->Parameters.Read.Length / 512u});
    }
    // Worked out before the call down, since the IRP may be completed and freed by the time
    // IoCallDriver returns.
    const bool removing = s->MajorFunction == IRP_MJ_PNP && s->MinorFunction == IRP_MN_REMOVE_DEVICE;
    PDEVICE_OBJECT lower = ext.lower;
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(lower, irp);
    if (removing) {
        // The device leaves the stack only after the lower drivers have handled the removal, and
        // its extension goes with it.
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_DISK, 0,
                                     FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (!lower) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    // The extension must be filled before DO_DEVICE_INITIALIZING is cleared, because pass relies
    // on both fields.
    extension(device) = Extension{owner_of_driver, lower};
    // The buffering flags must match the lower device's, as requests go down with their buffers
    // unchanged.
    device->Flags |= lower->Flags & (DO_DIRECT_IO | DO_BUFFERED_IO | DO_POWER_PAGABLE);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& slot : driver->MajorFunction) slot = pass;
    driver->DriverExtension->AddDevice = add_device;
    owner_of_driver = loading;
    return STATUS_SUCCESS;
}

}  // namespace

LoggingFilter::LoggingFilter(nt::Kernel& kernel, machine::DiskBus& bus) {
    loading = this;
    kernel.load_driver(u"VxLogFilter", entry, u"");
    loading = nullptr;
    if (PDRIVER_OBJECT driver = kernel.driver(u"VxLogFilter")) bus.add_upper_filter(driver);
}

std::vector<LoggedTransfer> LoggingFilter::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void LoggingFilter::clear() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

void LoggingFilter::set_hold(std::function<void(const LoggedTransfer&)> hold) {
    std::lock_guard lock(mutex_);
    hold_ = std::move(hold);
}

void LoggingFilter::note(const LoggedTransfer& transfer) {
    std::function<void(const LoggedTransfer&)> hold;
    {
        std::lock_guard lock(mutex_);
        log_.push_back(transfer);
        // Copied so that it runs without the lock: a hold may block, or call log or clear, without
        // a deadlock.
        hold = hold_;
    }
    if (hold) hold(transfer);
}

}  // namespace test_support
