// A process's connections to a vxmachine process: many threads holding many
// handles at once share a bounded set of them, so the process leaves the
// kernel host room for others; a forked child's handles never ride its
// parent's.

#include "machine/kernel_connection_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "machine/kernel_client.h"
#include "probe_driver.h"
#include "support/child_as_user.h"
#include "support/daemon_fixture.h"
#include "support/disk_image_builder.h"
#include "support/temp_machine.h"
#include "support/thread_states.h"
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

// "ok" when an echo of `tag` on `probe` comes back whole, else what happened.
std::string echoed(HANDLE probe, int tag) {
    char in[16] = {}, back[16] = {};
    std::snprintf(in, sizeof in, "echo %d", tag);
    DWORD returned = 0;
    if (!DeviceIoControl(probe, IOCTL_VXPROBE_ECHO, in, sizeof in, back, sizeof back, &returned,
                         nullptr))
        return "echo failed " + std::to_string(GetLastError());
    return std::memcmp(in, back, sizeof in) == 0 ? "ok" : "echo garbled";
}

// The probe's file objects open on the host now, asked over `probe`.
ULONG probes_open(HANDLE probe) {
    ULONG count = 0;
    DWORD returned = 0;
    DeviceIoControl(probe, IOCTL_VXPROBE_OPEN_COUNT, nullptr, 0, &count, sizeof count, &returned,
                    nullptr);
    return count;
}

// "the child's" when the host took `probe`'s requests for an ordinary
// user's, "root's" when for LocalSystem's (the parent's connection).
std::string whose_connection(HANDLE probe) {
    VXPROBE_CALLER caller{};
    DWORD returned = 0;
    if (!DeviceIoControl(probe, IOCTL_VXPROBE_CALLER, nullptr, 0, &caller, sizeof caller, &returned,
                         nullptr))
        return "caller failed " + std::to_string(GetLastError());
    return caller.local_system ? "root's" : "the child's";
}

constexpr std::uint32_t nobody = 65534;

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
        // An earlier test of this process leaves idle connections to its own
        // host, gone since; the pool lets all but one go once they have idled
        // their time. Until then one could go in the middle of a count below.
        const auto until = std::chrono::steady_clock::now() + 3 * idle_kernel_connection_life;
        while (PooledConnection::connections_held() > 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
    // Both stay, idle, for the next opens. The pool keeps one idle connection
    // of the process past its idle time: an earlier test's, to its own host
    // (counted in `before`), goes now that these are idle.
    const std::size_t held = PooledConnection::connections_held();
    EXPECT_GE(held, 2u);
    EXPECT_LE(held, before + 2);
}

// 64 threads hold nine handles each at once (more than the host serves
// connections) and each handle answers; meanwhile the host still takes one
// more connection. Afterwards the idle connections kept are few, and a
// little later one.
TEST_F(KernelConnectionPool, load_SixtyFourBusyThreadsLeaveTheHostRoomForOthers) {
    ASSERT_TRUE(daemon_->ready());
    // An earlier test of this process may have left an idle connection to
    // its own host, gone since: the pool counts it until it is let go (the
    // bound is per host, the count the whole process's), so only what this
    // test's host adds is held to the bound.
    const std::size_t earlier_hosts = PooledConnection::connections_held();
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
    EXPECT_LE(PooledConnection::connections_held(), earlier_hosts + kernel_connections_per_process);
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

// A child that became another user uses a handle it inherited while a
// parent thread keeps requesting on it, then closes it: the child's requests
// go over a connection of its own, as its user (the handle opened again
// there), its close takes nothing from the parent, and no reply crosses
// between them.
TEST_F(KernelConnectionPool, fairness_InheritedHandleUsedAndClosedByAChildLeavesTheParentsAlone) {
    ASSERT_TRUE(daemon_->ready());
    const HANDLE probe = open_probe();
    ASSERT_NE(probe, INVALID_HANDLE_VALUE);
    const ULONG open_before = probes_open(probe);
    // The child is forked first, while no other thread runs, and waits to be
    // told to go until the parent's requests are under way.
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    test_support::ChildAs child_run(nobody, nobody, [&] {
        ::alarm(30);  // a child that hangs is ended
        ::close(go[1]);
        pollfd told{go[0], POLLIN, 0};
        if (::poll(&told, 1, 20000) != 1) return std::string("not told to go");
        for (int i = 0; i < 200; ++i)
            if (const std::string r = echoed(probe, 100000 + i); r != "ok") return r;
        std::string out = whose_connection(probe);
        if (!CloseHandle(probe)) out += ", close failed";
        return out;
    });
    ::close(go[0]);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::string parent = "ok";
    std::thread loop([&] {
        for (int i = 0; !stop; ++i, ++rounds)
            if (const std::string r = echoed(probe, i); r != "ok") parent = r;
    });
    const auto wait_rounds = [&](int at_least) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (rounds < at_least && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    wait_rounds(20);
    ::close(go[1]);  // go: the child's poll sees the end of the pipe
    const std::string child = child_run.result();
    const int after_child = rounds;
    wait_rounds(after_child + 20);
    stop = true;
    loop.join();
    EXPECT_EQ(child, "the child's");
    EXPECT_EQ(parent, "ok");
    EXPECT_GE(rounds, after_child + 20) << "the parent's requests stopped";
    EXPECT_EQ(whose_connection(probe), "root's");
    EXPECT_EQ(probes_open(probe), open_before) << "the child's own open goes with it, the parent's stays";
    CloseHandle(probe);
}

// A child forked while a parent thread's request is under way (its handle's
// lock and its connection's turn held by a thread the child does not have)
// is served at once: on that handle, on another handle of the same
// connection and on a new one. The parent's request and handles go on.
TEST_F(KernelConnectionPool, fairness_AChildForkedDuringAParentsRequestIsServed) {
    ASSERT_TRUE(daemon_->ready());
    const HANDLE busy = open_probe(), beside = open_probe();
    ASSERT_NE(busy, INVALID_HANDLE_VALUE);
    ASSERT_NE(beside, INVALID_HANDLE_VALUE);
    const ULONG open_before = probes_open(beside);
    std::atomic<pid_t> holder_id{0};
    BOOL held = FALSE;
    std::thread holder([&] {
        ULONG ms = 1500;
        DWORD returned = 0;
        holder_id = test_support::own_thread_id();
        held = DeviceIoControl(busy, IOCTL_VXPROBE_HOLD, &ms, sizeof ms, nullptr, 0, &returned, nullptr);
    });
    while (holder_id == 0) std::this_thread::yield();
    // Forked once the holder waits for the host's answer: its request is
    // under way, and it is inside nothing the child needs but what the
    // request holds.
    if (!test_support::waits_for_input(holder_id, std::chrono::seconds(10))) {
        holder.join();
        FAIL() << "the holder's request never waited for its answer";
    }
    const auto started = std::chrono::steady_clock::now();
    const std::string child = test_support::in_child_as(0, 0, [&] {
        ::alarm(30);  // a child that hangs is ended
        std::string out = echoed(busy, 1) + " " + echoed(beside, 2) + " " + echoed_once();
        CloseHandle(busy);
        CloseHandle(beside);
        return out;
    });
    const auto took = std::chrono::steady_clock::now() - started;
    holder.join();
    EXPECT_EQ(child, "ok ok ok");
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(held);
    EXPECT_EQ(echoed(busy, 3), "ok");
    EXPECT_EQ(echoed(beside, 4), "ok");
    EXPECT_EQ(probes_open(beside), open_before);
    CloseHandle(busy);
    CloseHandle(beside);
}

}  // namespace
}  // namespace machine
