// What a plain user's connections hold of the running kernel host between
// their requests: no room of the controls they made, and open handles up to
// their bounds, on kernel.sock and on scm.sock; and what many users' ending
// at once costs it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "machine/kernel_frame.h"
#include "machine/unix_socket.h"
#include "nt/file_object.h"
#include "nt/status.h"
#include "probe_driver.h"
#include "support/child_as_user.h"
#include "support/daemon_fixture.h"
#include "support/process_counts.h"
#include "win32/errors.h"
#include "win32/scm_frame.h"

namespace machine {
namespace {

using namespace std::chrono_literals;
namespace scm = win32::scm;

constexpr std::uint32_t plain_user = 65534, other_user = 65533;

class HostHoldings : public DaemonFixture {
protected:
    std::filesystem::path program() const override { return VXMACHINE_PROBE_PATH; }
    std::string machine_ini() const override { return "[boot]\nAlg00 = builtin:test\n"; }

    // The host runs with the sanitizer's quarantine off (when built with it):
    // that allocator holds up to 256 MB of freed blocks back to catch a late
    // use, which would stand in the host's resident memory for what it
    // keeps.
    void SetUp() override {
        const char* const inherited = std::getenv("ASAN_OPTIONS");
        const std::string was = inherited ? inherited : "";
        ::setenv("ASAN_OPTIONS", ((was.empty() ? "" : was + ":") + "quarantine_size_mb=0").c_str(), 1);
        DaemonFixture::SetUp();
        if (inherited) ::setenv("ASAN_OPTIONS", was.c_str(), 1);
        else ::unsetenv("ASAN_OPTIONS");
    }

    std::vector<UnixSocket> connections_of(std::uint32_t uid, const char* name, std::size_t count) {
        std::vector<UnixSocket> out;
        for (const int fd : test_support::connections_as(uid, uid, machine().path("run") / name, count))
            out.emplace_back(fd);
        return out;
    }
    long resident_kb() { return test_support::counts_of(daemon().pid()).anonymous_kb; }
};

// ---------------------------------------------------------------- kernel.sock

struct Answer {
    NTSTATUS status = STATUS_UNSUCCESSFUL;  // also when no answer came
    std::uint32_t handle = 0;
    std::vector<std::byte> data;
};

Answer exchange(const UnixSocket& c, const RequestHeader& head, std::span<const std::byte> payload) {
    Answer a;
    std::array<std::byte, reply_header_size> reply;
    const auto by = std::chrono::steady_clock::now() + 30s;
    if (!c.send_all(encode(head), payload) || !c.recv_exact(reply, by)) return a;
    const ReplyHeader r = decode_reply(reply);
    a.data.resize(r.length);
    if (!c.recv_exact(a.data, by)) return a;
    a.status = static_cast<NTSTATUS>(r.status);
    a.handle = r.handle;
    return a;
}

Answer open_probe(const UnixSocket& c) {
    RequestHeader head;
    head.op = static_cast<std::uint16_t>(KernelOp::open);
    const auto payload = encode_open({.disposition = FILE_OPEN}, u"\\??\\VXPROBE");
    head.in_length = static_cast<std::uint32_t>(payload.size());
    return exchange(c, head, payload);
}

// How many files the probe has open now, as it counts them (0 when it
// does not answer).
std::uint32_t open_files(const UnixSocket& c, std::uint32_t probe) {
    RequestHeader head;
    head.op = static_cast<std::uint16_t>(KernelOp::device_io_control);
    head.handle = probe;
    head.code = IOCTL_VXPROBE_OPEN_COUNT;
    head.out_length = sizeof(std::uint32_t);
    const Answer a = exchange(c, head, {});
    std::uint32_t count = 0;
    if (a.status == STATUS_SUCCESS && a.data.size() == sizeof count) std::memcpy(&count, a.data.data(), sizeof count);
    return count;
}

NTSTATUS close_handle(const UnixSocket& c, std::uint32_t handle) {
    RequestHeader head;
    head.op = static_cast<std::uint16_t>(KernelOp::close);
    head.handle = handle;
    return exchange(c, head, {}).status;
}

// The probe echoes `bytes` in and out: the largest room a control makes.
Answer echo(const UnixSocket& c, std::uint32_t handle, std::size_t bytes) {
    RequestHeader head;
    head.op = static_cast<std::uint16_t>(KernelOp::device_io_control);
    head.handle = handle;
    head.code = IOCTL_VXPROBE_ECHO;
    head.in_length = head.out_length = static_cast<std::uint32_t>(bytes);
    const std::vector<std::byte> payload(bytes, std::byte{0x5A});
    return exchange(c, head, payload);
}

// Connections that opened the probe and made one control of each size (in
// and out) and then rest hold the host's memory by a constant each, not by
// what they asked for. Each row measures after a connection of its own made
// the same control and closed, so what the size costs once (a thread, the
// allocator's room) is in its start.
TEST_F(HostHoldings, hold_RestingConnectionsKeepNoRoomOfTheirLastControl) {
    // A user of its own for each row, so the rows' connections together
    // stay within one user's bound.
    struct Case { const char* name; std::size_t bytes; std::uint32_t uid; };
    const Case cases[] = {
        {"16 B", 16, 65534},
        {"64 KiB", 64u << 10, 65533},
        {"1 MiB", 1u << 20, 65532},
        {"4 MiB", kernel_frame_cap, 65531},
    };
    constexpr std::size_t connections = 16;
    constexpr long per_connection_kb = 128, allocator_noise_kb = 8 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made one at a time: a new connection that sends nothing within
        // its bound is closed, and large controls take a while.
        std::vector<UnixSocket> resting;
        const auto control_on_fresh = [&] {
            auto made = connections_of(c.uid, "kernel.sock", 1);
            ASSERT_EQ(made.size(), 1u);
            const Answer opened = open_probe(made[0]);
            ASSERT_EQ(opened.status, STATUS_SUCCESS);
            const Answer echoed = echo(made[0], opened.handle, c.bytes);
            ASSERT_EQ(echoed.status, STATUS_SUCCESS);
            ASSERT_EQ(echoed.data.size(), c.bytes);
            resting.push_back(std::move(made[0]));
        };
        control_on_fresh();
        resting.clear();
        const long before = resident_kb();
        for (std::size_t i = 0; i < connections; ++i) control_on_fresh();
        const long growth = resident_kb() - before;
        std::cout << c.name << ": " << connections << " resting connections grew the host by "
                  << growth << " kB\n";
        EXPECT_LE(growth, long{connections} * per_connection_kb + allocator_noise_kb);
    }
}

// ---------------------------------------------------------------- both sockets

// One socket's handles as a client sees them.
struct HandleSocket {
    const char* name;
    std::size_t per_connection, per_user;
    // Readies a new connection (OPEN_MANAGER on scm.sock); true when it may open.
    std::function<bool(const UnixSocket&)> begin;
    // 0 and the handle, or the refusal's code.
    std::function<std::uint32_t(const UnixSocket&, std::uint32_t& handle)> open;
    std::function<bool(const UnixSocket&, std::uint32_t handle)> close;
    std::uint32_t quota_code;
};

std::optional<std::uint32_t> scm_call(const UnixSocket& c, scm::Op op, std::uint32_t handle,
                                      const scm::Writer& payload, std::uint32_t* out = nullptr) {
    if (!scm::write_frame(c, scm::request_magic, op, handle, payload)) return std::nullopt;
    const auto reply = scm::read_frame(c, scm::reply_magic);
    std::uint32_t error = 0;
    if (!reply) return std::nullopt;
    scm::Reader r(reply->payload);
    if (!r.u32(error) || (out && error == 0 && !r.u32(*out))) return std::nullopt;
    return error;
}

const HandleSocket kernel_socket{
    "kernel.sock", 1024, 4096, [](const UnixSocket&) { return true; },
    [](const UnixSocket& c, std::uint32_t& handle) {
        const Answer a = open_probe(c);
        handle = a.handle;
        return static_cast<std::uint32_t>(a.status);
    },
    [](const UnixSocket& c, std::uint32_t handle) { return close_handle(c, handle) == STATUS_SUCCESS; },
    static_cast<std::uint32_t>(STATUS_QUOTA_EXCEEDED)};

const HandleSocket service_socket{
    "scm.sock", 256, 1024,
    [](const UnixSocket& c) { return scm_call(c, scm::Op::open_manager, 0, {}) == 0u; },
    [](const UnixSocket& c, std::uint32_t& handle) {
        scm::Writer name;
        name.text(u"vaultrix");
        return scm_call(c, scm::Op::open, 0, name, &handle).value_or(~0u);
    },
    [](const UnixSocket& c, std::uint32_t handle) { return scm_call(c, scm::Op::close, handle, {}) == 0u; },
    ERROR_NOT_ENOUGH_QUOTA};

// A plain user opens on one connection until its bound, then on more until
// its user's: each open past a bound is refused with the quota code and the
// connection serves on; another user's bound is its own; a handle closed
// gives its room back at once, to any connection of the user; and once all
// are closed a connection opens up to its bound again.
TEST_F(HostHoldings, hold_HandlesPastTheirBoundsAreRefusedUntilOneCloses) {
    for (const HandleSocket& s : {kernel_socket, service_socket}) {
        SCOPED_TRACE(s.name);
        const std::size_t count = s.per_user / s.per_connection + 1;
        // Each made only as it is used: a new connection that sends nothing
        // within its bound is closed, and on a loaded machine the opens on
        // the ones before it can take longer than that.
        std::vector<UnixSocket> held;
        std::vector<std::vector<std::uint32_t>> handles(count);
        for (std::size_t i = 0; i < count; ++i) {
            auto made = connections_of(plain_user, s.name, 1);
            ASSERT_EQ(made.size(), 1u);
            held.push_back(std::move(made[0]));
            ASSERT_TRUE(s.begin(held[i]));
            for (std::uint32_t h = 0; handles[i].size() <= s.per_connection && s.open(held[i], h) == 0;)
                handles[i].push_back(h);
        }
        for (std::size_t i = 0; i + 1 < count; ++i) EXPECT_EQ(handles[i].size(), s.per_connection) << i;
        EXPECT_TRUE(handles.back().empty()) << "the user's bound is reached on its last connection";
        std::uint32_t h = 0;
        EXPECT_EQ(s.open(held[0], h), s.quota_code) << "at the connection's bound";
        EXPECT_EQ(s.open(held.back(), h), s.quota_code) << "at the user's bound";

        auto other = connections_of(other_user, s.name, 1);
        ASSERT_EQ(other.size(), 1u);
        ASSERT_TRUE(s.begin(other[0]));
        EXPECT_EQ(s.open(other[0], h), 0u) << "another user's bound is its own";

        ASSERT_TRUE(s.close(held[0], handles[0].back()));
        handles[0].pop_back();
        EXPECT_EQ(s.open(held.back(), h), 0u) << "a closed handle's room comes back at once";
        EXPECT_TRUE(s.close(held.back(), h));
        for (std::size_t i = 0; i + 1 < count; ++i)
            for (const std::uint32_t open : handles[i]) ASSERT_TRUE(s.close(held[i], open));
        std::size_t again = 0;
        while (again <= s.per_connection && s.open(held.back(), h) == 0) ++again;
        EXPECT_EQ(again, s.per_connection);
    }
}

// Plain users whose processes are killed at once while every connection of
// theirs holds handles: the host ends those connections on at most its
// bound of threads, however many there are, and closes every handle and
// connection.
TEST_F(HostHoldings, hold_UsersKilledAtOnceCostTheHostNoThreadPerConnection) {
    // Each connection holds several handles, so that ending it takes a
    // while and endings overlap.
    constexpr std::uint32_t users = 16, each = 16, handles = 16;
    constexpr int ending_at_once = 4, others = 4;  // the socket's bound; the host's own doings
    const std::filesystem::path socket = machine().path("run/kernel.sock");
    const UnixSocket root = UnixSocket::connect(socket);
    const Answer probe = open_probe(root);
    ASSERT_EQ(probe.status, STATUS_SUCCESS);
    const std::uint32_t before = open_files(root, probe.handle);
    const int descriptors = test_support::counts_of(daemon().pid()).descriptors;

    // Every child kills itself once the test closes its end of `killing`,
    // so all go at the same moment.
    int killing[2];
    ASSERT_EQ(::pipe(killing), 0);
    std::vector<std::unique_ptr<test_support::ChildAs>> children;
    for (std::uint32_t i = 0; i < users; ++i)
        children.push_back(std::make_unique<test_support::ChildAs>(plain_user - i, plain_user - i, [&] {
            ::close(killing[1]);
            std::vector<UnixSocket> held;
            for (std::uint32_t n = 0; n < each; ++n) {
                held.push_back(UnixSocket::connect(socket));
                for (std::uint32_t h = 0; h < handles; ++h)
                    if (open_probe(held.back()).status != STATUS_SUCCESS) return std::string("an open failed");
            }
            char none;
            while (::read(killing[0], &none, 1) < 0 && errno == EINTR) {
            }
            ::raise(SIGKILL);
            return std::string("not killed");
        }));
    ::close(killing[0]);
    const auto open_by = std::chrono::steady_clock::now() + 120s;
    while (open_files(root, probe.handle) < before + users * each * handles && std::chrono::steady_clock::now() < open_by) {
        for (const auto& child : children)
            if (child->finished()) FAIL() << child->result();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(open_files(root, probe.handle), before + users * each * handles);

    const int threads = test_support::counts_of(daemon().pid()).threads;
    ::close(killing[1]);
    int most = threads;
    const auto closed_by = std::chrono::steady_clock::now() + 60s;
    while (open_files(root, probe.handle) > before && std::chrono::steady_clock::now() < closed_by) {
        most = std::max(most, test_support::counts_of(daemon().pid()).threads);
        std::this_thread::sleep_for(1ms);
    }
    std::cout << users * each << " connections ended: " << threads << " threads before, at most " << most
              << " meanwhile\n";
    EXPECT_EQ(open_files(root, probe.handle), before) << "every handle closed";
    EXPECT_LE(most, threads + ending_at_once + others);
    children.clear();
    for (int i = 0; i < 1000 && test_support::counts_of(daemon().pid()).descriptors > descriptors; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_LE(test_support::counts_of(daemon().pid()).descriptors, descriptors) << "every connection closed";
}

}  // namespace
}  // namespace machine
