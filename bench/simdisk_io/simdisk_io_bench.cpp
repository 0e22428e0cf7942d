// Simulated disk throughput. One kernel boots for the whole program with a
// 64 MiB sparse image (one partition) behind a pass-through filter; direct
// pread/pwrite of the same image run beside it for comparison.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "irp_transfer.h"
#include "machine/simdisk.h"
#include "machine/volume.h"
#include "nt/irp.h"
#include "nt/kernel.h"
#include "nt/object.h"

namespace {

// Each row times one transfer per iteration, moving its offset forward and wrapping it at a fixed
// span. The stack rows send IRPs to the top of the disk's device stack, the direct rows use a
// descriptor on the same image file, and the last row enters at the volume. They share the one
// machine that machine_once() builds, and get it and their buffers before the timed loop, so boot
// time is not measured.
constexpr std::uint64_t disk_sectors = 64 * 2048;  // 64 MiB
constexpr std::size_t big = 1 << 20;

NTSTATUS pass_down(PDEVICE_OBJECT device, PIRP irp) {
    // The filter needs no stack location of its own, since it sets no completion routine. Skipping
    // lets the next driver see the same parameters, and the lower device is the pointer add_filter
    // left in the extension.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(*static_cast<PDEVICE_OBJECT*>(device->DeviceExtension), irp);
}

NTSTATUS add_filter(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_DISK, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension) = IoAttachDeviceToDeviceStack(device, pdo);
    // DO_DEVICE_INITIALIZING is cleared last, once the lower device that pass_down relies on is
    // stored.
    device->Flags = (device->Flags | DO_DIRECT_IO) & ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS filter_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Every major function gets the same handler, so no request type stops at the filter.
    for (auto& slot : driver->MajorFunction) slot = pass_down;
    driver->DriverExtension->AddDevice = add_filter;
    return STATUS_SUCCESS;
}

// Stores v least significant byte first, as MBR fields need: 2048 (0x800) becomes 00 08 00 00.
void put_u32(std::byte* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = std::byte(v >> (8 * i));
}

struct Machine {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("vx-simdisk-bench-" + std::to_string(::getpid()) + ".img");
    std::shared_ptr<machine::SectorStore> store;
    std::unique_ptr<nt::Kernel> kernel;
    // Declared after the kernel it is built on, so it is destroyed before it.
    std::unique_ptr<machine::DiskBus> bus;
    int fd = -1;

    Machine() {
        std::unique_ptr<machine::SectorStore> made;
        if (machine::create_image_store(path, disk_sectors, made) != STATUS_SUCCESS) std::abort();
        std::vector<std::byte> mbr(512);
        mbr[446 + 4] = std::byte{0x07};
        // The first partition entry starts at byte 446. Its start is sector 2048 (1 MiB) and its
        // length 131072 - 2048 = 129024 sectors, so the partition fills the remaining 63 MiB.
        put_u32(&mbr[446 + 8], 2048);
        put_u32(&mbr[446 + 12], disk_sectors - 2048);
        mbr[510] = std::byte{0x55};
        mbr[511] = std::byte{0xAA};
        made->write(0, mbr);
        store = std::move(made);
        kernel = std::make_unique<nt::Kernel>();
        kernel->load_driver(u"benchfilter", filter_entry, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\benchfilter");
        bus = std::make_unique<machine::DiskBus>(*kernel);
        // The filter must be loaded before it can be looked up by name here, and it is registered
        // before the disk is attached.
        bus->add_upper_filter(kernel->driver(u"benchfilter"));
        machine::DiskSpec spec;
        spec.backing = store;
        if (bus->attach_disk(spec) != STATUS_SUCCESS) std::abort();
        fd = ::open(path.c_str(), O_RDWR);
    }
    ~Machine() {
        kernel->halt();
        ::close(fd);
        std::filesystem::remove(path);
    }
    PDEVICE_OBJECT top() {
        PDEVICE_OBJECT device = IoGetAttachedDeviceReference(bus->disk(0)->device());
        // The lookup took a reference; it is dropped at once, so callers own none and must not
        // release the result.
        ObDereferenceObject(device);
        return device;
    }
    PDEVICE_OBJECT volume() { return bus->disk(0)->volumes().at(0)->device(); }
};

Machine& machine_once() {
    // Built on the first call and kept until the program exits, however often the library reruns a
    // row.
    static Machine m;
    return m;
}

void stack_io(benchmark::State& state, UCHAR major) {
    Machine& m = machine_once();
    std::vector<std::byte> buffer(big, std::byte{0x5A});
    std::uint64_t offset = 0;
    for (auto _ : state) {
        if (bench::transfer(m.top(), major, buffer.data(), big, offset) != STATUS_SUCCESS) state.SkipWithError("I/O failed");
        // Wraps after 64 transfers: from 63 MiB the next offset is 64 MiB % 64 MiB = 0, so no
        // transfer crosses the end.
        offset = (offset + big) % (disk_sectors * 512);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(big));
}

void direct_io(benchmark::State& state, bool writing) {
    Machine& m = machine_once();
    std::vector<std::byte> buffer(big, std::byte{0x5A});
    off_t offset = 0;
    for (auto _ : state) {
        ssize_t done = writing ? ::pwrite(m.fd, buffer.data(), big, offset) : ::pread(m.fd, buffer.data(), big, offset);
        // A short transfer counts as a failure too, because the byte total below assumes full
        // ones.
        if (done != ssize_t(big)) state.SkipWithError("I/O failed");
        offset = off_t((std::uint64_t(offset) + big) % (disk_sectors * 512));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(big));
}

void BM_FilterAndDiskRead1MiB(benchmark::State& state) { stack_io(state, IRP_MJ_READ); }
void BM_FilterAndDiskWrite1MiB(benchmark::State& state) { stack_io(state, IRP_MJ_WRITE); }
void BM_DirectPread1MiB(benchmark::State& state) { direct_io(state, false); }
void BM_DirectPwrite1MiB(benchmark::State& state) { direct_io(state, true); }

// Volume, filter and disk: three devices per request.
void BM_VolumeFilterDisk4KiBRequests(benchmark::State& state) {
    Machine& m = machine_once();
    std::vector<std::byte> buffer(4096);
    std::uint64_t offset = 0;
    // The 4096 requests that fit in 16 MiB repeat, well inside the 63 MiB partition.
    const std::uint64_t span = 16 << 20;
    for (auto _ : state) {
        if (bench::transfer(m.volume(), IRP_MJ_READ, buffer.data(), 4096, offset) != STATUS_SUCCESS)
            state.SkipWithError("I/O failed");
        offset = (offset + 4096) % span;
    }
    // Counts requests rather than bytes, as this row is about the cost per request.
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}

BENCHMARK(BM_DirectPread1MiB);
BENCHMARK(BM_FilterAndDiskRead1MiB);
BENCHMARK(BM_DirectPwrite1MiB);
BENCHMARK(BM_FilterAndDiskWrite1MiB);
BENCHMARK(BM_VolumeFilterDisk4KiBRequests);

}  // namespace
