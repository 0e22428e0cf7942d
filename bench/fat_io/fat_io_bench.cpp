// FAT file throughput. A machine directory holds a sparse image with one
// FAT32 partition (mkfs.fat, 4 KiB clusters) as C:. The in-process rows boot
// a kernel in this process; the socket rows then halt it and run the kernel
// host (vxmachine) on the same machine, whose file ops travel as frames over
// its data socket; pread/pwrite of the same image run beside them. Each
// case runs once over the whole 64 MiB file, in the order registered; MB/s
// are of wall-clock time, since the socket rows work in another process.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "machine/fat_file_system.h"
#include "machine/kernel_client.h"
#include "machine/machine.h"
#include "machine/simdisk.h"
#include "nt/kernel.h"
#include "support/daemon_fixture.h"
#include "win32/files.h"

namespace {

// The partition begins 1 MiB into the image, and with its 655,360 sectors the whole image is
// 657,408 sectors, or 321 MiB.
constexpr std::uint64_t partition_first = 2048;
// At 4 KiB a cluster this gives nearly 81,920 clusters, above the 65,525 that FAT32 needs at
// least; a much smaller partition or larger clusters would fall below that.
constexpr std::uint64_t partition_sectors = 320 * 2048;  // 320 MiB: FAT32 in 4 KiB clusters
constexpr std::uint64_t disk_sectors = partition_first + partition_sectors;
constexpr std::size_t file_bytes = 64u << 20;
// One pass over the file is 1,024 transfers of this size. It must stay a multiple of the sector
// size, because the file is opened without buffering.
constexpr std::size_t piece = 64u << 10;

// Stores the value low byte first, as partition table fields are: 2048 becomes 00 08 00 00.
void put_u32(std::byte* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = std::byte(v >> (8 * i));
}

// Holds the image and whoever serves it as C:, either the kernel in this process or the kernel
// host, with the first given up before the second starts.
struct Machine {
    std::filesystem::path root = std::filesystem::temp_directory_path() /
                                 ("vx-fat-bench-" + std::to_string(::getpid()));
    std::filesystem::path path = root / "disks" / "disk0.img";
    std::unique_ptr<nt::Kernel> kernel;
    std::unique_ptr<machine::DiskBus> bus;
    std::shared_ptr<machine::FatFileSystem> fs;
    std::unique_ptr<DaemonProcess> daemon;
    int fd = -1;

    Machine() {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(root / "machine.ini")
            << "[boot]\nAlg00 = builtin:test\n[disk.0]\nImage = disks/disk0.img\n"
               "[letter.C]\nDisk = 0\nPartition = 1\n";
        auto opened = machine::Machine::open(root);
        if (!opened.machine) std::abort();
        machine::install_machine(std::move(opened.machine));
        std::unique_ptr<machine::SectorStore> made;
        if (machine::create_image_store(path, disk_sectors, made) != STATUS_SUCCESS) std::abort();
        std::vector<std::byte> mbr(512);
        // The first partition entry starts at byte 446: its type (FAT32 with LBA) is at offset 4,
        // its first sector at 8 and its sector count at 12. The other entries stay zero.
        mbr[446 + 4] = std::byte{0x0C};
        put_u32(&mbr[446 + 8], partition_first);
        put_u32(&mbr[446 + 12], partition_sectors);
        mbr[510] = std::byte{0x55};
        mbr[511] = std::byte{0xAA};
        made->write(0, mbr);
        // The store is let go before mkfs.fat writes to the same file, and a new one is opened on
        // the formatted image.
        made.reset();
        // The offset is in sectors but the last argument is in 1 KiB blocks, hence the halving:
        // 655,360 sectors are 327,680 blocks. Eight sectors make a 4 KiB cluster.
        const std::string format = "/usr/sbin/mkfs.fat -F 32 -s 8 --offset " +
                                   std::to_string(partition_first) + " '" + path.string() + "' " +
                                   std::to_string(partition_sectors / 2) + " >/dev/null 2>&1";
        if (std::system(format.c_str()) != 0) std::abort();
        std::unique_ptr<machine::SectorStore> store;
        if (machine::open_image_store(path, store) != STATUS_SUCCESS) std::abort();
        kernel = std::make_unique<nt::Kernel>();
        bus = std::make_unique<machine::DiskBus>(*kernel);
        fs = machine::FatFileSystem::install(*kernel);
        machine::DiskSpec spec;
        spec.backing = std::shared_ptr<machine::SectorStore>(std::move(store));
        spec.letters = {{1, u'C'}};
        if (!fs || bus->attach_disk(std::move(spec)) != STATUS_SUCCESS) std::abort();
        machine::register_kernel(kernel.get());
        // A descriptor of its own for the raw rows. It does not depend on the kernel, so it still
        // works after over_socket has dropped it.
        fd = ::open(path.c_str(), O_RDWR);
    }
    // The registered kernel pointer is cleared before the kernel goes, and the host is stopped
    // before its directory is removed. After over_socket there is no kernel left to halt.
    ~Machine() {
        machine::register_kernel(nullptr);
        if (daemon) daemon->stop();
        if (kernel) kernel->halt();
        ::close(fd);
        machine::install_machine(nullptr);
        std::filesystem::remove_all(root);
    }

    // From here on C: is the kernel host's: this process's kernel halts (the
    // file route then goes to the machine's socket) and vxmachine boots on
    // the same image. False when the host did not become ready.
    bool over_socket() {
        // The switch happens once and is never undone; later calls only ask whether the host is
        // ready.
        if (daemon) return daemon->ready();
        // The bus was built on a reference to the kernel, so it goes first. Everything here is
        // released before the host starts on the image.
        kernel->halt();
        bus.reset();
        fs.reset();
        kernel.reset();
        daemon = std::make_unique<DaemonProcess>(VXMACHINE_PATH, root);
        return daemon->ready();
    }
};

// Built on first use and shared by all rows, so a file written by one row is there for the next,
// and so is the switch to the host.
Machine& machine_once() {
    static Machine m;
    return m;
}

void file_io(benchmark::State& state, bool writing, bool socket = false) {
    if (socket && !machine_once().over_socket()) return state.SkipWithError("no kernel host");
    // Builds the machine before the timed loop, so that formatting and booting are not counted.
    machine_once();
    std::vector<std::byte> buffer(piece, std::byte{0x5A});
    for (auto _ : state) {
        // A write row creates the file afresh, while a read row needs the one an earlier write row
        // left and fails to open without it.
        HANDLE h = CreateFileW(u"C:\\bench.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_FLAG_NO_BUFFERING,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            state.SkipWithError("open failed");
            break;
        }
        for (std::size_t at = 0; at < file_bytes; at += piece) {
            DWORD done = 0;
            const BOOL ok = writing ? WriteFile(h, buffer.data(), piece, &done, nullptr)
                                    : ReadFile(h, buffer.data(), piece, &done, nullptr);
            // A short transfer counts as a failure too, since the rate assumes that whole pieces
            // were moved.
            if (!ok || done != piece) {
                state.SkipWithError("I/O failed");
                break;
            }
        }
        CloseHandle(h);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file_bytes));
}

void image_io(benchmark::State& state, bool writing) {
    Machine& m = machine_once();
    std::vector<std::byte> buffer(piece, std::byte{0x5A});
    // Byte 68,157,440: 1 MiB before the partition plus 64 MiB into it. The rows cover 65 to 129
    // MiB of the image, well inside its 321 MiB.
    const off_t base = off_t(partition_first * 512 + (64u << 20));
    for (auto _ : state) {
        for (std::size_t at = 0; at < file_bytes; at += piece) {
            // These writes bypass the file system, which is why the rows that need its files are
            // registered earlier. The descriptor has no O_DIRECT, so the host's page cache takes
            // part.
            const ssize_t done = writing ? ::pwrite(m.fd, buffer.data(), piece, base + off_t(at))
                                         : ::pread(m.fd, buffer.data(), piece, base + off_t(at));
            if (done != ssize_t(piece)) {
                state.SkipWithError("I/O failed");
                break;
            }
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file_bytes));
}

void BM_FatInProcessWrite64MiB(benchmark::State& state) { file_io(state, true); }
void BM_FatInProcessRead64MiB(benchmark::State& state) { file_io(state, false); }
void BM_FatSocketWrite64MiB(benchmark::State& state) { file_io(state, true, true); }
void BM_FatSocketRead64MiB(benchmark::State& state) { file_io(state, false, true); }
void BM_ImagePwrite64MiB(benchmark::State& state) { image_io(state, true); }
void BM_ImagePread64MiB(benchmark::State& state) { image_io(state, false); }

}  // namespace

// The order matters: each write row makes the file that the read row after it opens.
BENCHMARK(BM_FatInProcessWrite64MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FatInProcessRead64MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// From this row on the kernel in this process is gone, so in-process rows cannot be registered
// below it.
BENCHMARK(BM_FatSocketWrite64MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FatSocketRead64MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImagePwrite64MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImagePread64MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
