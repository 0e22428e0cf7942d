// What the disk filter costs: sequential and random reads and writes of
// 4 KiB, 64 KiB and 1 MiB on a simulated disk (in memory and on an image
// file), measured in one run as (a) raw below the filter, (b) through the
// filter outside every run (the shadow copy only) and (c) through the filter
// inside a run, with the AES-256 module and with the built-in test cipher.
// Each row reports MB/s and ratio_to_raw against row (a) of its group.
// Sequential 64 KiB and 1 MiB rows are measured again at queue depths 4 and
// 8 (that many threads sending requests at once), raw and with AES-256.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bootkey.h"
#include "driver_machine.h"
#include "irp_transfer.h"
#include "utils.h"
#include "vaultrix.h"

namespace {

constexpr std::uint64_t disk_sectors = 256 * 2048;  // 256 MiB
constexpr std::uint64_t half = disk_sectors / 2;     // the run: the second half
constexpr ULONG aes_id = bench::DriverMachine::aes_alg_id;
constexpr ULONG test_id = bench::DriverMachine::test_alg_id;
constexpr UCHAR key[32] = {0x61, 0x0B, 0x9C, 0x27, 0xF4, 0x3D, 0x88, 0x15, 0xAE, 0x50, 0xC2,
                           0x7F, 0x06, 0xD9, 0x34, 0xEB, 0x4A, 0x91, 0x1C, 0x65, 0xB7, 0x2E,
                           0xF8, 0x03, 0x5D, 0xA6, 0x79, 0xC0, 0x12, 0x8F, 0x3B, 0xE4};

enum class Backing { memory, image };
enum class Row { raw, outside, inside_aes, inside_test };

// The second half of both disks is one run.
struct Machine : bench::DriverMachine {
    Machine() : DriverMachine("filter-rw", disk_sectors) {
        for (ULONG number : {0u, 1u}) {
            vxdrv_device_extension* disk = filter(number);
            VXDRV_disk_state runs;
            runs.count = 1;
            runs.runs[0] = {half, ULONG(disk_sectors - half)};
            vxdrv_lock_disk(disk);
            disk->info.state = runs;
            vxdrv_unlock_disk(disk);
        }
    }
};

Machine& machine_once() {
    static Machine m;
    return m;
}

using GroupKey = std::tuple<Backing, bool /*write*/, bool /*random*/, ULONG /*size*/, int /*depth*/>;
std::map<GroupKey, double>& raw_rates() {
    static std::map<GroupKey, double> rates;
    return rates;
}

// Bytes moved by every thread of the running benchmark.
std::atomic<std::uint64_t> moved{0};

// With `depth` threads (the queue depth) each thread sends its own
// requests, one at a time, in its own part of the half; thread 0 keeps the
// books for the whole row.
void run(benchmark::State& state, Backing backing, Row row, bool write, bool random, ULONG size,
         int depth) {
    Machine& m = machine_once();
    const ULONG disk = backing == Backing::memory ? 0 : 1;
    if ((row == Row::inside_aes) && !m.have_aes()) {
        state.SkipWithError("AES-256 module not built");
        return;
    }
    const bool books = state.thread_index() == 0;
    if (books) {
        if (row == Row::inside_aes) vxdrv_set_boot_key(aes_id, 32, key);
        if (row == Row::inside_test) vxdrv_set_boot_key(test_id, 32, key);
        moved = 0;
    }
    PDEVICE_OBJECT device = row == Row::raw ? m.raw(disk) : m.filter(disk)->self;
    // Rows (a) and (b) use the clear half, (c) the encrypted one; each half is 128 MiB.
    const std::uint64_t base = (row == Row::inside_aes || row == Row::inside_test) ? half * 512 : 0;
    const std::uint64_t slots = half * 512 / size;
    std::vector<UCHAR> buffer(size, 0x5A);
    std::mt19937_64 pick(42 + state.thread_index());
    std::uint64_t next = slots / depth * state.thread_index();
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const std::uint64_t slot = random ? pick() % slots : next++ % slots;
        if (bench::transfer(device, write ? IRP_MJ_WRITE : IRP_MJ_READ, buffer.data(), size,
                            base + slot * size) != STATUS_SUCCESS) {
            state.SkipWithError("I/O failed");
            break;
        }
        moved += size;
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * size);
    if (!books) return;
    // Every thread has left the loop: the loop's end waits for all of them.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double rate = seconds > 0 ? double(moved.load()) / seconds : 0;
    const GroupKey group{backing, write, random, size, depth};
    if (row == Row::raw) raw_rates()[group] = rate;
    const auto found = raw_rates().find(group);
    if (found != raw_rates().end() && found->second > 0)
        state.counters["ratio_to_raw"] = rate / found->second;
}

std::string row_name(Backing backing, bool write, bool random, ULONG size, int depth,
                     const char* row) {
    return std::string(backing == Backing::memory ? "memory" : "image") +
           (write ? "/write" : "/read") + (random ? "/random/" : "/seq/") +
           std::to_string(size / 1024) + "KiB/" + (depth > 1 ? "qd" + std::to_string(depth) + "/" : "") +
           row;
}

// Registered group by group with the raw row first, so every ratio has its
// raw rate from the same run. Queue depths 4 and 8 are measured for
// sequential 64 KiB and 1 MiB transfers, raw and with AES-256.
struct Registration {
    Registration() {
        const char* rows[] = {"a_raw", "b_filter_outside", "c_filter_aes256", "c_filter_testcipher"};
        for (Backing backing : {Backing::memory, Backing::image})
            for (bool write : {false, true})
                for (bool random : {false, true})
                    for (ULONG size : {4096u, 65536u, 1u << 20})
                        for (int depth : {1, 4, 8}) {
                            if (depth > 1 && (random || size == 4096u)) continue;
                            for (int r = 0; r < 4; ++r) {
                                const Row row = Row(r);
                                if (depth > 1 && row != Row::raw && row != Row::inside_aes) continue;
                                benchmark::RegisterBenchmark(
                                    row_name(backing, write, random, size, depth, rows[r]).c_str(),
                                    [=](benchmark::State& s) {
                                        run(s, backing, row, write, random, size, depth);
                                    })
                                    ->MinTime(0.2)
                                    ->Threads(depth)
                                    ->UseRealTime()
                                    ->Unit(benchmark::kMicrosecond);
                            }
                        }
    }
} registration;

}  // namespace
