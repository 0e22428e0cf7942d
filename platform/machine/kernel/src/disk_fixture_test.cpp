// The disk fixture and its logging filter: an upper filter that passes
// every request down and notes what it saw on the way down and back.

#include "disk_fixture.h"

#include <unistd.h>

#include <atomic>

#include "nt/irql.h"
#include "nt/object.h"

namespace machine_test {
namespace {

// Boots a kernel with a pass-through filter above the simulated disks and sends requests to them
// synchronously from the test's thread. The filter has one dispatch routine, which notes each
// request in a process-wide list and hooks a completion routine on reads and writes, so their way
// back is noted too. SetUp empties that list and boot_disks loads the filter before creating the
// bus that uses it; a reboot repeats only the second step, so events add up across boots. The
// request helpers keep event, status block and buffer in their own frame, and wait_for returns
// only once the driver is done with them.
std::mutex events_mutex;
std::vector<FilterEvent> events;

struct FilterExtension {
    // What the attach call returned: the device that was on top of the stack at that moment, which
    // need not be the PDO itself.
    PDEVICE_OBJECT lower;
};

void note(FilterEvent event) {
    std::lock_guard lock(events_mutex);
    events.push_back(event);
}

// The major code arrives packed in the context pointer. Minor code and offset are noted as 0, so a
// completion cannot be matched to its request by offset.
NTSTATUS filter_done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    // The dispatch routine hands a STATUS_PENDING from below straight up, so the pending mark has
    // to be carried into this stack location as well.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    const auto major = static_cast<UCHAR>(reinterpret_cast<std::uintptr_t>(context));
    note({FilterEvent::completion, major, 0, 0, irp->IoStatus.Status, KeGetCurrentIrql()});
    // Any status but STATUS_MORE_PROCESSING_REQUIRED lets completion go on to the drivers above.
    return STATUS_SUCCESS;
}

NTSTATUS filter_dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* extension = static_cast<FilterExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Copied out now, since the IRP may already be completed and freed when IoCallDriver returns,
    // and the remove check below still needs both codes.
    const UCHAR major = stack->MajorFunction, minor = stack->MinorFunction;
    const bool transfer = major == IRP_MJ_READ || major == IRP_MJ_WRITE;
    note({FilterEvent::dispatch, major, minor,
          transfer ? stack->Parameters.Read.ByteOffset.QuadPart : 0, 0, KeGetCurrentIrql()});
    PDEVICE_OBJECT lower = extension->lower;
    if (transfer) {
        // A completion routine is kept in the next stack location, so that location must be a
        // separate copy; skipping would leave no room for it.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, filter_done, reinterpret_cast<PVOID>(std::uintptr_t(major)), TRUE,
                               TRUE, TRUE);
    } else {
        // No completion routine here, so the lower driver can reuse this stack location. Requests
        // other than reads and writes therefore leave a dispatch event but no completion event.
        IoSkipCurrentIrpStackLocation(irp);
    }
    NTSTATUS status = IoCallDriver(lower, irp);
    // The remove request goes down while the filter is still attached; only then may it detach and
    // delete its device. The extension dies with the device, which is why the lower pointer was
    // read into a local.
    if (major == IRP_MJ_PNP && minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS filter_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FilterExtension), nullptr, FILE_DEVICE_DISK, 0,
                                     FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    auto* extension = static_cast<FilterExtension*>(device->DeviceExtension);
    extension->lower = IoAttachDeviceToDeviceStack(device, pdo);
    // Without a lower device the filter could pass nothing on, so the new device is deleted here
    // rather than leaked.
    if (!extension->lower) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    // Reads and writes then arrive with an MDL for the buffer, which the filter passes down
    // untouched.
    device->Flags |= DO_DIRECT_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS filter_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Every slot is filled, because a major code left at its default would be answered by the
    // filter's driver and not reach the disk.
    for (auto& slot : driver->MajorFunction) slot = filter_dispatch;
    driver->DriverExtension->AddDevice = filter_add_device;
    return STATUS_SUCCESS;
}

// Sends the request and blocks until it has finished. The event and the status block belong to the
// caller and must be the ones the IRP was built with. A null IRP gives
// STATUS_INSUFFICIENT_RESOURCES with no data.
Result wait_for(PIRP irp, PDEVICE_OBJECT device, KEVENT& event, IO_STATUS_BLOCK& io) {
    if (!irp) return {STATUS_INSUFFICIENT_RESOURCES, {}};
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        // STATUS_PENDING says nothing of the outcome; the final status is in the block filled at
        // completion.
        status = io.Status;
    }
    return {status, {}, io.Information};
}

}  // namespace

// The i / 512 term makes sectors differ: 512 * 131 is a multiple of 256, so without it every
// sector would repeat the first. With seed 11, byte 0 is 77, byte 1 is 208 and byte 512 is 78.
std::vector<std::byte> pattern(std::size_t bytes, unsigned seed) {
    std::vector<std::byte> out(bytes);
    for (std::size_t i = 0; i < bytes; ++i) out[i] = std::byte((i * 131 + seed * 7 + i / 512) & 0xFF);
    return out;
}

void DiskFixture::SetUp() {
    KernelFixture::SetUp();
    static std::atomic<int> counter{0};
    // The process id keeps parallel test processes apart, the counter the tests within one
    // process.
    folder_ = std::filesystem::temp_directory_path() /
              ("vx-disks-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(folder_);
    {
        std::lock_guard lock(events_mutex);
        events.clear();
    }
    boot_disks();
}

void DiskFixture::boot_disks() {
    ASSERT_EQ(load_driver(u"vxlogfilter", filter_entry), STATUS_SUCCESS);
    buses_.push_back(std::make_unique<machine::DiskBus>(kernel()));
    // bus() is the last element of buses_, so the new bus must be pushed before this call.
    bus().add_upper_filter(kernel().driver(u"vxlogfilter"));
}

// The old bus stays in buses_ until TearDown, while bus() now means the new one.
void DiskFixture::reboot_disks() {
    reboot();
    boot_disks();
}

void DiskFixture::TearDown() {
    // The base class tears down first, while the buses still exist; the folder goes last, and a
    // failure to remove it does not fail the test.
    KernelFixture::TearDown();
    buses_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::shared_ptr<machine::SectorStore> DiskFixture::image(
    const char* name, const test_support::DiskImageBuilder& builder) {
    builder.write_file(image_path(name));
    std::unique_ptr<machine::SectorStore> store;
    // EXPECT_EQ records a failed open but goes on, and the caller then gets a null pointer.
    EXPECT_EQ(machine::open_image_store(image_path(name), store), STATUS_SUCCESS);
    return std::shared_ptr<machine::SectorStore>(std::move(store));
}

std::vector<FilterEvent> DiskFixture::filter_events() const {
    std::lock_guard lock(events_mutex);
    return events;
}

PDEVICE_OBJECT DiskFixture::top_of(ULONG disk) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(bus().disk(disk)->device());
    // The reference is dropped at once, so the pointer is only borrowed and holds as long as the
    // device stays in the stack.
    ObDereferenceObject(top);
    return top;
}

void OneDiskFixture::SetUp() {
    DiskFixture::SetUp();
    test_support::DiskImageBuilder builder(4096);
    builder.primary(0x07, 64, 4000);
    backing_ = image("disk.img", builder);
}

void OneDiskFixture::attach(bool write_cache) {
    machine::DiskSpec spec;
    // The disk shares the store with the fixture, so a test can look at or change the sectors
    // behind the disk's back.
    spec.backing = backing_;
    spec.write_cache = write_cache;
    ASSERT_EQ(bus().attach_disk(spec), STATUS_SUCCESS);
}

Result DiskFixture::read(PDEVICE_OBJECT device, std::uint64_t offset, ULONG length) {
    std::vector<std::byte> buffer(length);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, device, buffer.data(), length, &at, &event, &io);
    Result result = wait_for(irp, device, event, io);
    // Moved out only after the wait, since the IRP points into this buffer. The vector has the
    // full requested length even if the read failed or fell short, so check status and information
    // as well.
    result.data = std::move(buffer);
    return result;
}

Result DiskFixture::write(PDEVICE_OBJECT device, std::uint64_t offset,
                          const std::vector<std::byte>& data, UCHAR flags) {
    std::vector<std::byte> buffer = data;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, device, buffer.data(), ULONG(buffer.size()),
                                            &at, &event, &io);
    // The next location is the one the top driver will see as its current one, so the flags must
    // be set there before the IRP is sent.
    if (irp) IoGetNextIrpStackLocation(irp)->Flags = flags;
    return wait_for(irp, device, event, io);
}

Result DiskFixture::flush(PDEVICE_OBJECT device) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, device, nullptr, 0, nullptr, &event, &io);
    return wait_for(irp, device, event, io);
}

Result DiskFixture::control(PDEVICE_OBJECT device, ULONG code, const std::vector<std::byte>& input,
                            ULONG out_length, bool internal) {
    std::vector<std::byte> in = input;
    std::vector<std::byte> out(out_length);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    // Empty vectors are passed as null pointers. With `internal` set, the request goes out as
    // IRP_MJ_INTERNAL_DEVICE_CONTROL.
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, in.empty() ? nullptr : in.data(),
                                             ULONG(in.size()), out.empty() ? nullptr : out.data(),
                                             out_length, internal, &event, &io);
    Result result = wait_for(irp, device, event, io);
    result.data = std::move(out);
    return result;
}

}  // namespace machine_test
