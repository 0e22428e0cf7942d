// What the disk filter costs: sequential and random reads and writes of
// 4 KiB, 64 KiB and 1 MiB on a simulated disk (in memory and on an image
// file), measured in one run as (a) raw below the filter, (b) through the
// filter outside every run (the shadow copy only) and (c) through the filter
// inside a run, with the AES-256 module and with the built-in test cipher.
// Each row reports MB/s and ratio_to_raw against row (a) of its group.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bootkey.h"
#include "machine/alg_backend.h"
#include "machine/algdrv_standin.h"
#include "machine/sector_store.h"
#include "machine/simdisk.h"
#include "nt/kernel.h"
#include "utils.h"
#include "vaultrix.h"

namespace {

constexpr std::uint64_t disk_sectors = 256 * 2048;  // 256 MiB
constexpr std::uint64_t half = disk_sectors / 2;     // the run: the second half
constexpr ULONG aes_id = 0x12;
constexpr ULONG test_id = 0x7E;
constexpr UCHAR key[32] = {0x61, 0x0B, 0x9C, 0x27, 0xF4, 0x3D, 0x88, 0x15, 0xAE, 0x50, 0xC2,
                           0x7F, 0x06, 0xD9, 0x34, 0xEB, 0x4A, 0x91, 0x1C, 0x65, 0xB7, 0x2E,
                           0xF8, 0x03, 0x5D, 0xA6, 0x79, 0xC0, 0x12, 0x8F, 0x3B, 0xE4};

enum class Backing { memory, image };
enum class Row { raw, outside, inside_aes, inside_test };

struct Machine {
    std::filesystem::path image = std::filesystem::temp_directory_path() /
                                  ("vx-filter-rw-" + std::to_string(::getpid()) + ".img");
    std::unique_ptr<machine::AlgBackend> aes, test;
    std::unique_ptr<nt::Kernel> kernel;
    std::unique_ptr<machine::DiskBus> bus;
    bool have_aes = false;

    Machine() {
        kernel = std::make_unique<nt::Kernel>();
#ifdef VX_ALG_MODULE
        have_aes = machine::AlgBackend::open(std::string("module:") + VX_ALG_MODULE, aes) ==
                       STATUS_SUCCESS &&
                   machine::install_alg_driver(*kernel, u"00", *aes) == STATUS_SUCCESS;
#endif
        if (machine::AlgBackend::open("builtin:test", test, test_id) != STATUS_SUCCESS ||
            machine::install_alg_driver(*kernel, u"01", *test) != STATUS_SUCCESS)
            std::abort();
        // A service key that does not exist: nothing is read from or written to a registry.
        if (kernel->load_driver(u"Vaultrix", DriverEntry,
                                u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\"
                                u"VaultrixFilterBench") != STATUS_SUCCESS)
            std::abort();
        bus = std::make_unique<machine::DiskBus>(*kernel);
        bus->add_upper_filter(kernel->driver(u"Vaultrix"));
        attach(0, std::shared_ptr<machine::SectorStore>(machine::make_memory_store(disk_sectors)));
        std::unique_ptr<machine::SectorStore> file;
        if (machine::create_image_store(image, disk_sectors, file) != STATUS_SUCCESS) std::abort();
        attach(1, std::shared_ptr<machine::SectorStore>(std::move(file)));
    }
    ~Machine() {
        kernel->halt();
        std::filesystem::remove(image);
    }

    void attach(ULONG number, std::shared_ptr<machine::SectorStore> store) {
        // Every sector written once first, so no row pays for a sparse
        // backing's first touch.
        std::vector<std::byte> fill(1 << 20, std::byte{0xA5});
        for (std::uint64_t at = 0; at < disk_sectors; at += fill.size() / 512)
            if (store->write(at, fill) != STATUS_SUCCESS) std::abort();
        machine::DiskSpec spec;
        spec.number = number;
        spec.backing = std::move(store);
        if (bus->attach_disk(std::move(spec)) != STATUS_SUCCESS) std::abort();
        vxdrv_device_extension* disk = filter(number);
        VXDRV_disk_state runs;
        runs.count = 1;
        runs.runs[0] = {half, ULONG(disk_sectors - half)};
        vxdrv_lock_disk(disk);
        disk->info.state = runs;
        vxdrv_unlock_disk(disk);
    }
    PDEVICE_OBJECT raw(ULONG number) { return bus->disk(number)->device(); }
    vxdrv_device_extension* filter(ULONG number) {
        for (PDEVICE_OBJECT d = raw(number)->AttachedDevice; d; d = d->AttachedDevice)
            if (d->DriverObject == kernel->driver(u"Vaultrix"))
                return static_cast<vxdrv_device_extension*>(d->DeviceExtension);
        std::abort();
    }
};

Machine& machine_once() {
    static Machine m;
    return m;
}

NTSTATUS transfer(PDEVICE_OBJECT device, UCHAR major, void* buffer, ULONG length,
                  std::uint64_t offset) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    PIRP irp = IoBuildSynchronousFsdRequest(major, device, buffer, length, &at, &event, &io);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = io.Status;
    }
    return status;
}

using GroupKey = std::tuple<Backing, bool /*write*/, bool /*random*/, ULONG /*size*/>;
std::map<GroupKey, double>& raw_rates() {
    static std::map<GroupKey, double> rates;
    return rates;
}

void run(benchmark::State& state, Backing backing, Row row, bool write, bool random, ULONG size) {
    Machine& m = machine_once();
    const ULONG disk = backing == Backing::memory ? 0 : 1;
    if (row == Row::inside_aes && !m.have_aes) {
        state.SkipWithError("AES-256 module not built");
        return;
    }
    if (row == Row::inside_aes) vxdrv_set_boot_key(aes_id, 32, key);
    if (row == Row::inside_test) vxdrv_set_boot_key(test_id, 32, key);
    PDEVICE_OBJECT device = row == Row::raw ? m.raw(disk) : m.filter(disk)->self;
    // Rows (a) and (b) use the clear half, (c) the encrypted one; each half is 128 MiB.
    const std::uint64_t base = (row == Row::inside_aes || row == Row::inside_test) ? half * 512 : 0;
    const std::uint64_t slots = half * 512 / size;
    std::vector<UCHAR> buffer(size, 0x5A);
    std::mt19937_64 pick(42);
    std::uint64_t next = 0, bytes = 0;
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const std::uint64_t slot = random ? pick() % slots : next++ % slots;
        if (transfer(device, write ? IRP_MJ_WRITE : IRP_MJ_READ, buffer.data(), size,
                     base + slot * size) != STATUS_SUCCESS) {
            state.SkipWithError("I/O failed");
            break;
        }
        bytes += size;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.SetBytesProcessed(std::int64_t(bytes));
    const double rate = seconds > 0 ? bytes / seconds : 0;
    const GroupKey group{backing, write, random, size};
    if (row == Row::raw) raw_rates()[group] = rate;
    const auto found = raw_rates().find(group);
    if (found != raw_rates().end() && found->second > 0)
        state.counters["ratio_to_raw"] = rate / found->second;
}

// Registered group by group with the raw row first, so every ratio has its
// raw rate from the same run.
struct Registration {
    Registration() {
        const char* rows[] = {"a_raw", "b_filter_outside", "c_filter_aes256", "c_filter_testcipher"};
        for (Backing backing : {Backing::memory, Backing::image})
            for (bool write : {false, true})
                for (bool random : {false, true})
                    for (ULONG size : {4096u, 65536u, 1u << 20}) {
                        for (int r = 0; r < 4; ++r) {
                            const std::string name =
                                std::string(backing == Backing::memory ? "memory" : "image") +
                                (write ? "/write" : "/read") + (random ? "/random/" : "/seq/") +
                                std::to_string(size / 1024) + "KiB/" + rows[r];
                            benchmark::RegisterBenchmark(
                                name.c_str(),
                                [=](benchmark::State& s) {
                                    run(s, backing, Row(r), write, random, size);
                                })
                                ->MinTime(0.2)
                                ->Unit(benchmark::kMicrosecond);
                        }
                    }
    }
} registration;

}  // namespace
