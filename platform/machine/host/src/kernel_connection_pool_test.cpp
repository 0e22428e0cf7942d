// A process's connections to a vxmachine process: many threads holding many
// handles at once share a bounded set of them, so the process leaves the
// kernel host room for others.

#include "machine/kernel_connection_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <barrier>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "machine/kernel_client.h"
#include "probe_driver.h"
#include "support/daemon_fixture.h"
#include "support/disk_image_builder.h"
#include "support/temp_machine.h"
#include "win32/errors.h"
#include "win32/files.h"

namespace machine {
namespace {

HANDLE open_probe() {
    return CreateFileW(u"\\\\.\\VXPROBE", GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// "ok", or what went wrong with an echo over a fresh probe handle.
std::string echoed_once() {
    const HANDLE probe = open_probe();
    if (probe == INVALID_HANDLE_VALUE) return "open failed " + std::to_string(GetLastError());
    char in[16] = "echo", back[16] = {};
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(probe, IOCTL_VXPROBE_ECHO, in, sizeof in, back, sizeof back,
                                    &returned, nullptr);
    CloseHandle(probe);
    if (!ok) return "echo failed " + std::to_string(GetLastError());
    return std::memcmp(in, back, sizeof in) == 0 ? "ok" : "echo garbled";
}

// "ok" when one more connection, outside the pool, still gets a probe
// handle from the host.
std::string probed_over_a_connection_of_its_own(const TempMachine& m) {
    std::unique_ptr<KernelConnection> connection;
    NTSTATUS status = KernelConnection::connect(m.path("run/kernel.sock"), m.root(), connection);
    if (!NT_SUCCESS(status)) return "connect failed " + std::to_string(status);
    nt::OpenRequest request;
    request.path = u"\\??\\VXPROBE";
    request.access = GENERIC_READ | GENERIC_WRITE;
    request.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    request.disposition = FILE_OPEN;
    request.options = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
    std::uint32_t handle = 0;
    std::uint64_t information = 0;
    status = connection->open(request, handle, information);
    if (!NT_SUCCESS(status)) return "open failed " + std::to_string(status);
    connection->close(handle);
    return "ok";
}

class KernelConnectionPool : public ::testing::Test {
protected:
    KernelConnectionPool() {
        std::filesystem::create_directories(machine_.path("disks"));
        test_support::DiskImageBuilder(32 * 2048).primary(0x07, 2048, 16384).write_file(
            machine_.path("disks/disk0.img"));
        daemon_ = std::make_unique<DaemonProcess>(VXMACHINE_PROBE_PATH, machine_.root());
        install_kernel_client();
        register_kernel(nullptr);
    }
    ~KernelConnectionPool() override {
        const auto status = daemon_->stop();
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }

    TempMachine machine_{"[boot]\nAlg00 = builtin:test\n[disk.0]\nImage = disks/disk0.img\n"};
    std::unique_ptr<DaemonProcess> daemon_;
};

// One thread's handles ride one connection (its requests come one after
// another anyway); another thread's handles, opened meanwhile, take one of
// their own; the first thread's next handle, after all closed, takes the
// connection it used before.
TEST_F(KernelConnectionPool, AThreadsHandlesShareOneConnectionAnotherThreadTakesItsOwn) {
    ASSERT_TRUE(daemon_->ready());
    const std::size_t before = PooledConnection::connections_held();
    std::vector<HANDLE> first(3), second(2);
    for (HANDLE& h : first) h = open_probe();
    EXPECT_EQ(PooledConnection::connections_held() - before, 1u);
    std::thread([&] {
        for (HANDLE& h : second) h = open_probe();
    }).join();
    EXPECT_EQ(PooledConnection::connections_held() - before, 2u);
    for (const HANDLE h : first) {
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        char in[8] = "a", back[8] = {};
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(h, IOCTL_VXPROBE_ECHO, in, sizeof in, back, sizeof back,
                                    &returned, nullptr));
        EXPECT_EQ(back[0], 'a');
        CloseHandle(h);
    }
    EXPECT_EQ(echoed_once(), "ok");
    for (const HANDLE h : second) CloseHandle(h);
    EXPECT_EQ(PooledConnection::connections_held() - before, 2u);
}

// 64 threads hold nine handles each at once (more than the host serves
// connections) and each handle answers; meanwhile the host still takes one
// more connection. Afterwards the idle connections kept are few, and a
// little later one.
TEST_F(KernelConnectionPool, load_SixtyFourBusyThreadsLeaveTheHostRoomForOthers) {
    ASSERT_TRUE(daemon_->ready());
    constexpr int threads = 64, handles_each = 9;
    std::barrier all_open(threads + 1), checked(threads + 1);
    std::vector<std::string> outcome(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            HANDLE held[handles_each];
            for (HANDLE& h : held) h = open_probe();
            all_open.arrive_and_wait();
            std::string result = "ok";
            for (HANDLE h : held) {
                char in[8] = {char(t)}, back[8] = {};
                DWORD returned = 0;
                if (h == INVALID_HANDLE_VALUE) result = "open failed";
                else if (!DeviceIoControl(h, IOCTL_VXPROBE_ECHO, in, sizeof in, back, sizeof back,
                                          &returned, nullptr) ||
                         back[0] != char(t))
                    result = "echo failed";
            }
            checked.arrive_and_wait();
            for (HANDLE h : held)
                if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            outcome[t] = result;
        });
    }
    all_open.arrive_and_wait();
    EXPECT_LE(PooledConnection::connections_held(), kernel_connections_per_process);
    EXPECT_EQ(probed_over_a_connection_of_its_own(machine_), "ok");
    checked.arrive_and_wait();
    for (auto& t : running) t.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(outcome[t], "ok") << "thread " << t;
    EXPECT_LE(PooledConnection::connections_held(), idle_kernel_connections);
    EXPECT_EQ(echoed_once(), "ok");  // an idle connection serves the next handle
    const auto until = std::chrono::steady_clock::now() + 3 * idle_kernel_connection_life;
    while (PooledConnection::connections_held() > 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(PooledConnection::connections_held(), 1u);
    EXPECT_EQ(echoed_once(), "ok");
}

}  // namespace
}  // namespace machine
