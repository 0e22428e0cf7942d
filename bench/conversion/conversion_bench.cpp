// What a conversion costs: a 64 MiB range encrypted and then decrypted in
// steps of the conversion limit (7680 sectors with 64 power-fail sectors),
// on an in-memory disk and on an image file, with the AES-256 module and
// with the built-in test cipher, beside a raw copy of the same sectors in
// the same chunks below the filter (read, then write back), and beside the
// same copy with a flush of the disk at the end of each pass, which puts
// its bytes on the medium as a conversion's steps do. Rows of 768-sector steps
// show the fixed cost of checksums and record writes. Each row reports MB/s,
// ratio_to_raw_copy against the raw copy of its backing and
// ratio_to_durable_copy against the durable one, measured in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bootkey.h"
#include "conversion.h"
#include "disk_info.h"
#include "driver_machine.h"
#include "record_lock.h"
#include "utils.h"
#include "vaultrix.h"

namespace {

constexpr std::uint64_t range_first = 2048;
constexpr std::uint64_t range_sectors = 64 * 2048;  // 64 MiB
constexpr std::uint64_t disk_sectors = range_first + range_sectors + 2048;
constexpr ULONG limit = 64 * 120;
constexpr ULONG aes_id = bench::DriverMachine::aes_alg_id;
constexpr ULONG test_id = bench::DriverMachine::test_alg_id;
constexpr UCHAR key[32] = {0x2D, 0x94, 0x5B, 0xE0, 0x17, 0xC6, 0x83, 0x3A, 0x6F, 0xD1, 0x08,
                           0xB5, 0x42, 0x9E, 0x71, 0x2C, 0xFA, 0x36, 0x8D, 0x54, 0xC9, 0x1E,
                           0xA7, 0x60, 0x0B, 0xE8, 0x95, 0x4F, 0x23, 0xDC, 0x7A, 0x11};

enum class Backing { memory, image };
enum class Row { raw_copy, raw_copy_durable, aes256, test_cipher };

// One info sector and 64 power-fail sectors before the range, on both disks.
struct Machine : bench::DriverMachine {
    Machine() : DriverMachine("conversion", disk_sectors) {
        for (ULONG number : {0u, 1u}) {
            std::vector<ULONG64> info{10}, power_fail;
            for (ULONG i = 0; i < 64; ++i) power_fail.push_back(100 + i);
            vxdrv_device_extension* disk = filter(number);
            vxdrv_record_guard guard(disk);
            if (vxdrv_create_disk_info(disk, 1, info.data(), 64, power_fail.data(), 1,
                                       VXDRV_disk_info{}) != 0)
                std::abort();
        }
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
        if (row == Row::raw_copy || row == Row::raw_copy_durable) {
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

std::map<Backing, double>& durable_rates() {
    static std::map<Backing, double> rates;
    return rates;
}

void ratio(benchmark::State& state, const char* name, const std::map<Backing, double>& rates,
           Backing backing, double rate) {
    const auto found = rates.find(backing);
    if (found != rates.end() && found->second > 0) state.counters[name] = rate / found->second;
}

void run(benchmark::State& state, Backing backing, Row row, ULONG chunk) {
    Machine& m = machine_once();
    if (row == Row::aes256 && !m.have_aes()) {
        state.SkipWithError("AES-256 module not built");
        return;
    }
    if (row == Row::aes256) vxdrv_set_boot_key(aes_id, 32, key);
    if (row == Row::test_cipher) vxdrv_set_boot_key(test_id, 32, key);
    vxdrv_device_extension* disk = m.filter(backing == Backing::memory ? 0 : 1);
    std::vector<UCHAR> buffer(std::size_t{chunk} * 512);
    std::vector<UCHAR> bitmap(VXDRV_CRYPT_BITMAP_SIZE);
    // What earlier rows left in the image file's page cache is written out
    // first, so no row pays for another's writes at its first flush.
    if (vxdrv_flush_disk(disk) != 0) {
        state.SkipWithError("flush failed");
        return;
    }
    std::uint64_t bytes = 0;
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Encrypt, then decrypt: the range ends clear, as it began. Each pass
        // is a whole job whose bytes end on the medium, so the durable copy
        // flushes after each; once after both, the page cache would fold the
        // first pass's writes into the second's and the copy would write half
        // the bytes the conversion does.
        const bool durable = row == Row::raw_copy_durable;
        if (!pass(disk, row, 1, chunk, buffer, bitmap) ||
            (durable && vxdrv_flush_disk(disk) != 0) ||
            !pass(disk, row, 0, chunk, buffer, bitmap) ||
            (durable && vxdrv_flush_disk(disk) != 0)) {
            state.SkipWithError("a step failed");
            break;
        }
        bytes += 2 * range_sectors * 512;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.SetBytesProcessed(std::int64_t(bytes));
    const double rate = seconds > 0 ? bytes / seconds : 0;
    if (row == Row::raw_copy) raw_rates()[backing] = rate;
    if (row == Row::raw_copy_durable) durable_rates()[backing] = rate;
    ratio(state, "ratio_to_raw_copy", raw_rates(), backing, rate);
    ratio(state, "ratio_to_durable_copy", durable_rates(), backing, rate);
}

// Registered backing by backing with the raw copies first, so every ratio
// has its raw rates from the same run.
struct Registration {
    Registration() {
        struct Case {
            const char* name;
            Row row;
            ULONG chunk;
        } cases[] = {
            {"a_raw_copy/7680", Row::raw_copy, limit},
            {"a_raw_copy_durable/7680", Row::raw_copy_durable, limit},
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
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            }
    }
} registration;

}  // namespace
