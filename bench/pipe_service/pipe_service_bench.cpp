// The service's answer rate to read-only status requests. A machine of its
// own runs under vxmachine with LxIhCrypt installed as its service (the
// program as shipped, from the installation tree); the clients are threads
// of this process using the product's pipe client, each allowing 20 s for a
// free instance. Run as root (the service manager runs only root's images).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "machine/admin_client.h"
#include "vxlx/error.h"
#include "vxlx/pipe_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr DWORD client_wait_ms = 20000;

// A 16 MiB disk with one FAT32 partition entry: enough for the machine to boot.
void write_disk(const fs::path& image) {
    std::array<unsigned char, 512> mbr{};
    unsigned char* entry = mbr.data() + 446;
    entry[0] = 0x80;
    entry[4] = 0x0C;
    const std::uint32_t first = 2048, count = 16384;
    for (int i = 0; i < 4; ++i) {
        entry[8 + i] = static_cast<unsigned char>(first >> (8 * i));
        entry[12 + i] = static_cast<unsigned char>(count >> (8 * i));
    }
    mbr[510] = 0x55, mbr[511] = 0xAA;
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(mbr.data()), 512);
    fs::resize_file(image, 32768ull * 512);
}

int run_program(const std::string& program, const std::string& word) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), word.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ServiceMachine {
public:
    ServiceMachine() {
        fs::create_directories(root_ / "disks");
        std::ofstream(root_ / "machine.ini")
            << "[boot]\nAlg00 = builtin:test\n[disk.0]\nImage = disks/disk0.img\n"
               "[letter.C]\nDisk = 0\nPartition = 1\n";
        write_disk(root_ / "disks/disk0.img");
        const fs::path programs = root_ / "programs";
        fs::create_directories(programs / "lib");
        for (const fs::path& dir : {programs, programs / "lib"}) ::chmod(dir.c_str(), 0755);
        fs::copy_file(LXIHCRYPT_PATH, programs / "LxIhCrypt.exe");
        for (const auto& library : fs::directory_iterator(fs::path(LXIHCRYPT_PATH).parent_path() / "lib"))
            fs::copy_file(library.path(), programs / "lib" / library.path().filename());
        ::setenv("VX_MACHINE", root_.c_str(), 1);

        daemon_ = ::fork();
        if (daemon_ == 0) {
            ::execl(VXMACHINE_PATH, VXMACHINE_PATH, "--machine", root_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (!wait_for([&] {
                const auto answer = machine::admin_request(root_, "STATUS");
                return answer && answer->rfind("OK", 0) == 0;
            }))
            std::abort();
        if (run_program((programs / "LxIhCrypt.exe").string(), "-install") != 0) std::abort();
        if (!wait_for([] {
                try {
                    VXLX_pipe_client(1000).get_activation_state();
                    return true;
                } catch (const VXLX_error&) {
                    return false;
                }
            }))
            std::abort();
    }
    ~ServiceMachine() {
        machine::admin_request(root_, "HALT");
        int status = 0;
        for (int i = 0; i < 300 && ::waitpid(daemon_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(100ms);
        ::kill(daemon_, SIGKILL);
        ::waitpid(daemon_, &status, 0);
        fs::remove_all(root_);
    }

private:
    template <class Ready>
    static bool wait_for(Ready ready) {
        for (int i = 0; i < 1500; ++i, std::this_thread::sleep_for(20ms))
            if (ready()) return true;
        return false;
    }

    fs::path root_ = fs::temp_directory_path() / ("vx-pipe-bench-" + std::to_string(::getpid()));
    pid_t daemon_ = -1;
};

ServiceMachine& service_machine() {
    static ServiceMachine* machine = [] {
        auto* made = new ServiceMachine;
        std::atexit([] { delete &service_machine(); });
        return made;
    }();
    return *machine;
}

// One status read per iteration; items per second is the service's answer
// rate over all threads. `refused` counts calls that found no free instance
// within the wait, `unanswered` calls that got no (or a bad) reply; each
// thread counts its own and the counters add up.
void BM_StatusReads(benchmark::State& state) {
    service_machine();
    const VXLX_pipe_client client(client_wait_ms);
    long refused = 0, unanswered = 0;
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(client.get_activation_state());
        } catch (const VXLX_error& error) {
            ++(error.code() == VXLX_PIPE_ERR_NO_SERVER ? refused : unanswered);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["refused"] = benchmark::Counter(double(refused));
    state.counters["unanswered"] = benchmark::Counter(double(unanswered));
}
BENCHMARK(BM_StatusReads)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(3.0);

}  // namespace
