// The device client's cost per request. One machine boots in this process
// (the disk encryption driver and the probe driver) and its data socket is
// served here too, so the same DeviceIoControl runs straight into the kernel
// and through frames, the socket and a server thread. Times are wall-clock:
// the socket case spends most of its time on the server thread.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "boot_drivers.h"
#include "kernel_server.h"
#include "machine/kernel_client.h"
#include "machine/machine.h"
#include "machine_host.h"
#include "probe_driver.h"
#include "socket_server.h"
#include "win32/files.h"
#include "win32/handles.h"

namespace {

struct BenchMachine {
    std::filesystem::path root = std::filesystem::temp_directory_path() /
                                 ("vx-transport-bench-" + std::to_string(::getpid()));
    std::unique_ptr<machine::MachineHost> host;
    std::unique_ptr<machine::SocketServer> server;

    BenchMachine() {
        std::filesystem::create_directories(root);
        std::ofstream(root / "machine.ini") << "[boot]\nAlg00 = builtin:test\n";
        auto opened = machine::Machine::open(root);
        if (!opened.machine) std::abort();
        machine::install_machine(std::move(opened.machine));
        machine::HostOptions options;
        options.drivers = vxmachine_boot_drivers();
        options.extra_drivers = [](nt::Kernel& k) {
            return k.load_driver(u"VxProbe", vxprobe_driver_entry, u"");
        };
        std::string error;
        if (machine::MachineHost::boot(*machine::current_machine(), options, host, error))
            std::abort();
        server = machine::SocketServer::start(root / "run" / "kernel.sock", 0666,
                                              machine::ConnectionBounds{.max_connections = 16},
                                              machine::begin_kernel_connection);
        if (!server) std::abort();
        machine::install_kernel_client();
    }
    ~BenchMachine() {
        server->disconnect();
        host->halt();
        server.reset();
        host.reset();
        machine::install_machine(nullptr);
        std::filesystem::remove_all(root);
    }
};

BenchMachine& bench_machine() {
    static BenchMachine m;
    return m;
}

// Opens the probe in-process (arg 0) or over the socket (arg 1).
HANDLE open_probe(bool socket) {
    BenchMachine& m = bench_machine();
    machine::register_kernel(socket ? nullptr : &m.host->kernel());
    return CreateFileW(u"\\\\.\\VXPROBE", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

void echo(benchmark::State& state, DWORD size) {
    const HANDLE probe = open_probe(state.range(0) == 1);
    if (probe == INVALID_HANDLE_VALUE) return state.SkipWithError("cannot open the probe");
    std::vector<char> in(size, 'x'), out(size);
    DWORD returned = 0;
    for (auto _ : state) {
        if (!DeviceIoControl(probe, IOCTL_VXPROBE_ECHO, in.data(), size, out.data(), size,
                             &returned, nullptr) ||
            returned != size)
            return CloseHandle(probe), state.SkipWithError("echo failed");
    }
    CloseHandle(probe);
    state.SetLabel(state.range(0) == 1 ? "socket" : "in-process");
}

void BM_RoundTrip76(benchmark::State& state) { echo(state, 76); }

void BM_Throughput64K(benchmark::State& state) {
    echo(state, 64 * 1024);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * 1024);
}

BENCHMARK(BM_RoundTrip76)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Throughput64K)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
