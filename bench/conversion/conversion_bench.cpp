// What a conversion costs: a 64 MiB range encrypted and then decrypted in
// steps of the conversion limit (7680 sectors with 64 power-fail sectors),
// on an in-memory disk and on an image file, with the AES-256 module and
// with the built-in test cipher, beside a raw copy of the same sectors in
// the same chunks below the filter (read, then write back). Rows of
// 768-sector steps show the fixed cost of checksums and record writes.
// Each row reports MB/s and ratio_to_raw_copy against the raw copy of its
// backing, measured in the same run.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bootkey.h"
#include "conversion.h"
#include "disk_info.h"
#include "machine/alg_backend.h"
#include "machine/algdrv_standin.h"
#include "machine/sector_store.h"
#include "machine/simdisk.h"
#include "nt/kernel.h"
#include "record_lock.h"
#include "utils.h"
#include "vaultrix.h"

namespace {

constexpr std::uint64_t range_first = 2048;
constexpr std::uint64_t range_sectors = 64 * 2048;  // 64 MiB
constexpr std::uint64_t disk_sectors = range_first + range_sectors + 2048;
constexpr ULONG limit = 64 * 120;
constexpr ULONG aes_id = 0x12;
constexpr ULONG test_id = 0x7E;
constexpr UCHAR key[32] = {0x2D, 0x94, 0x5B, 0xE0, 0x17, 0xC6, 0x83, 0x3A, 0x6F, 0xD1, 0x08,
                           0xB5, 0x42, 0x9E, 0x71, 0x2C, 0xFA, 0x36, 0x8D, 0x54, 0xC9, 0x1E,
                           0xA7, 0x60, 0x0B, 0xE8, 0x95, 0x4F, 0x23, 0xDC, 0x7A, 0x11};

enum class Backing { memory, image };
enum class Row { raw_copy, aes256, test_cipher };

struct Machine {
    std::filesystem::path image = std::filesystem::temp_directory_path() /
                                  ("vx-conversion-" + std::to_string(::getpid()) + ".img");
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
                                u"VaultrixConversionBench") != STATUS_SUCCESS)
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
        // One info sector and 64 power-fail sectors before the range.
        std::vector<ULONG64> info{10}, power_fail;
        for (ULONG i = 0; i < 64; ++i) power_fail.push_back(100 + i);
        vxdrv_device_extension* disk = filter(number);
        vxdrv_record_guard guard(disk);
        if (vxdrv_create_disk_info(disk, 1, info.data(), 64, power_fail.data(), 1,
                                   VXDRV_disk_info{}) != 0)
            std::abort();
    }
    vxdrv_device_extension* filter(ULONG number) {
        for (PDEVICE_OBJECT d = bus->disk(number)->device()->AttachedDevice; d;
             d = d->AttachedDevice)
            if (d->DriverObject == kernel->driver(u"Vaultrix"))
                return static_cast<vxdrv_device_extension*>(d->DeviceExtension);
        std::abort();
    }
};

Machine& machine_once() {
    static Machine m;
    return m;
}

// One pass over the range in chunks: the raw copy, or a conversion step each.
bool pass(vxdrv_device_extension* disk, Row row, ULONG encrypt, ULONG chunk,
          std::vector<UCHAR>& buffer, std::vector<UCHAR>& bitmap) {
    for (std::uint64_t at = 0; at < range_sectors; at += chunk) {
        const ULONG n = ULONG(std::min<std::uint64_t>(chunk, range_sectors - at));
        if (row == Row::raw_copy) {
            if (vxdrv_sector_io(disk, 1, range_first + at, n, buffer.data()) != 0 ||
                vxdrv_sector_io(disk, 0, range_first + at, n, buffer.data()) != 0)
                return false;
        } else if (vxdrv_crypt_sectors(disk, encrypt, range_first + at, n, bitmap.data()) != 0) {
            return false;
        }
    }
    return true;
}

std::map<Backing, double>& raw_rates() {
    static std::map<Backing, double> rates;
    return rates;
}

void run(benchmark::State& state, Backing backing, Row row, ULONG chunk) {
    Machine& m = machine_once();
    if (row == Row::aes256 && !m.have_aes) {
        state.SkipWithError("AES-256 module not built");
        return;
    }
    if (row == Row::aes256) vxdrv_set_boot_key(aes_id, 32, key);
    if (row == Row::test_cipher) vxdrv_set_boot_key(test_id, 32, key);
    vxdrv_device_extension* disk = m.filter(backing == Backing::memory ? 0 : 1);
    std::vector<UCHAR> buffer(std::size_t{chunk} * 512);
    std::vector<UCHAR> bitmap(VXDRV_CRYPT_BITMAP_SIZE);
    std::uint64_t bytes = 0;
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Encrypt, then decrypt: the range ends clear, as it began.
        if (!pass(disk, row, 1, chunk, buffer, bitmap) ||
            !pass(disk, row, 0, chunk, buffer, bitmap)) {
            state.SkipWithError("a step failed");
            break;
        }
        bytes += 2 * range_sectors * 512;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.SetBytesProcessed(std::int64_t(bytes));
    const double rate = seconds > 0 ? bytes / seconds : 0;
    if (row == Row::raw_copy && chunk == limit) raw_rates()[backing] = rate;
    const auto found = raw_rates().find(backing);
    if (found != raw_rates().end() && found->second > 0)
        state.counters["ratio_to_raw_copy"] = rate / found->second;
}

// Registered backing by backing with the raw copy first, so every ratio
// has its raw rate from the same run.
struct Registration {
    Registration() {
        struct Case {
            const char* name;
            Row row;
            ULONG chunk;
        } cases[] = {
            {"a_raw_copy/7680", Row::raw_copy, limit},
            {"b_convert_aes256/7680", Row::aes256, limit},
            {"c_convert_testcipher/7680", Row::test_cipher, limit},
            {"d_convert_aes256/768", Row::aes256, limit / 10},
            {"e_convert_testcipher/768", Row::test_cipher, limit / 10},
        };
        for (Backing backing : {Backing::memory, Backing::image})
            for (const Case& c : cases) {
                const std::string name =
                    std::string(backing == Backing::memory ? "memory/" : "image/") + c.name;
                benchmark::RegisterBenchmark(
                    name.c_str(), [=](benchmark::State& s) { run(s, backing, c.row, c.chunk); })
                    ->Iterations(2)
                    ->Unit(benchmark::kMillisecond);
            }
    }
} registration;

}  // namespace
