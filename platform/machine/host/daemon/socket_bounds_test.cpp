// What hostile plain users can hold of the running daemon through its
// sockets: the bytes their requests announce, requests trickled a byte at a
// time, replies nobody reads, and every ordinary connection they may have,
// while other plain users go on being served; and what a plain user's own
// legal requests meet: reads larger together than its byte bound, and a
// connection opened at its bound as another closes.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <string_view>
#include <thread>

#include "machine/kernel_connection.h"
#include "machine/kernel_frame.h"
#include "machine/unix_socket.h"
#include "probe_driver.h"
#include "support/child_as_user.h"
#include "support/daemon_fixture.h"
#include "support/fork_signal.h"
#include "support/process_counts.h"
#include "win32/scm_frame.h"

namespace machine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace scm = win32::scm;

// Plain users (not root, not the daemon's own).
constexpr std::uint32_t plain[] = {65534, 65533, 65532, 65531, 65530};
// One ordinary user's bound on what its requests hold, in kB, and the
// daemon's bound on a request and on a reply.
constexpr long user_request_kb = 16 * 1024;
constexpr auto request_bound = 5s;

class SocketBounds : public DaemonFixture {
protected:
    std::filesystem::path program() const override { return VXMACHINE_PROBE_PATH; }
    std::string machine_ini() const override { return "[boot]\nAlg00 = builtin:test\n"; }

    std::filesystem::path socket(const char* name) { return machine().path("run") / name; }
    test_support::ProcessCounts counts() { return test_support::counts_of(daemon().pid()); }

    // `count` connections of plain user `uid` to the socket `name`.
    std::vector<UnixSocket> connections_of(std::uint32_t uid, const char* name, std::size_t count) {
        std::vector<UnixSocket> out;
        for (const int fd : test_support::connections_as(uid, uid, socket(name), count))
            out.emplace_back(fd);
        return out;
    }

    // In a child as plain user `uid`: "served" when the probe opens and
    // answers through kernel.sock and the service manager opens through
    // scm.sock, else what failed.
    std::string served_as(std::uint32_t uid) { return test_support::in_child_as(uid, uid, serving()); }
    // The same child forked now, while no other thread of the test runs,
    // that begins once `go` is sent: for a check made beside the test's
    // threads.
    std::unique_ptr<test_support::ChildAs> served_later_as(std::uint32_t uid, test_support::ForkSignal& go) {
        return std::make_unique<test_support::ChildAs>(uid, uid, [this, &go]() -> std::string {
            return go.receive() ? serving()() : "never told to go";
        });
    }
    std::function<std::string()> serving() {
        return [this]() -> std::string {
            std::unique_ptr<KernelConnection> c;
            if (const NTSTATUS s = KernelConnection::connect(socket("kernel.sock"), machine().root(), c))
                return "kernel.sock: connect " + std::to_string(s);
            nt::OpenRequest request;
            request.path = u"\\??\\VXPROBE";
            std::uint32_t handle = 0;
            std::uint64_t information = 0;
            if (const NTSTATUS s = c->open(request, handle, information))
                return "kernel.sock: open " + std::to_string(s);
            const ControlReply r = c->control(handle, ControlMajor::device, IOCTL_VXPROBE_CALLER, {},
                                              sizeof(VXPROBE_CALLER));
            if (r.status != STATUS_SUCCESS) return "kernel.sock: control " + std::to_string(r.status);
            const UnixSocket manager = UnixSocket::connect(socket("scm.sock"));
            if (!scm::write_frame(manager, scm::request_magic, scm::Op::open_manager, 0, {}))
                return "scm.sock: send";
            const auto reply = scm::read_frame(manager, scm::reply_magic);
            std::uint32_t error = 1;
            if (!reply || !scm::Reader(reply->payload).u32(error) || error != 0)
                return "scm.sock: open manager " + std::to_string(reply ? error : ~0u);
            return "served";
        };
    }

    // The daemon's counts once `settled` holds of them, or after 30 s.
    template <typename Settled>
    test_support::ProcessCounts counts_once(Settled settled) {
        test_support::ProcessCounts now;
        for (int tries = 0; tries < 300; ++tries) {
            now = counts();
            if (settled(now)) break;
            std::this_thread::sleep_for(100ms);
        }
        return now;
    }

    // Waits (bounded) until the daemon's threads and descriptors are back
    // to `start` (its workers end once idle for their time).
    void expect_back_to(const test_support::ProcessCounts& start) {
        const auto now = counts_once([&](const test_support::ProcessCounts& c) {
            return c.threads <= start.threads + 2 && c.descriptors <= start.descriptors;
        });
        std::cout << "vxmachine after: " << describe(now) << " (at the start: " << describe(start)
                  << ")\n";
        EXPECT_LE(now.threads, start.threads + 2);
        EXPECT_LE(now.descriptors, start.descriptors);
    }
};

RequestHeader control_header(std::uint32_t handle, std::uint32_t in, std::uint32_t out,
                             ULONG code = IOCTL_VXPROBE_ECHO) {
    RequestHeader h;
    h.op = static_cast<std::uint16_t>(KernelOp::device_io_control);
    h.handle = handle;
    h.code = code;
    h.in_length = in;
    h.out_length = out;
    return h;
}

// A head and the first `bytes` of its payload.
bool send_start(const UnixSocket& c, const RequestHeader& h, std::size_t bytes) {
    std::vector<std::byte> payload(bytes, std::byte{0x5A});
    return c.send_all(encode(h), payload);
}

std::optional<ReplyHeader> reply_of(const UnixSocket& c, std::vector<std::byte>* data = nullptr) {
    std::array<std::byte, reply_header_size> head;
    if (!c.recv_exact(head, Clock::now() + 30s)) return std::nullopt;
    const ReplyHeader r = decode_reply(head);
    std::vector<std::byte> rest(r.length);
    if (!c.recv_exact(rest, Clock::now() + 30s)) return std::nullopt;
    if (data) *data = std::move(rest);
    return r;
}

// The server has closed the connection (whatever it left unread).
bool closed_within(const UnixSocket& c, std::chrono::milliseconds limit) {
    pollfd p{c.fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & (POLLHUP | POLLRDHUP));
}

// Requests announcing the most a request may carry (4 MiB) that send a few
// of their bytes, or all of them and then rest: the daemon's memory grows
// with the bytes that came, within each user's bound, and what a request
// took goes with its answer. A request past its user's bound waits for room
// and the connection serves on.
TEST_F(SocketBounds, fairness_RequestsAnnouncingFourMiBHoldNoMoreThanTheirUsersBound) {
    const auto start = counts();
    // Whole, one connection after another, each then resting.
    std::vector<UnixSocket> resting;
    const std::vector<std::byte> four_mib(kernel_frame_cap, std::byte{0x33});
    for (int i = 0; i < 64; ++i) {
        UnixSocket c = std::move(connections_of(plain[0], "kernel.sock", 1).at(0));
        ASSERT_TRUE(c.send_all(encode(control_header(0, kernel_frame_cap, 0)), four_mib));
        const auto r = reply_of(c);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, std::uint32_t(STATUS_INVALID_HANDLE));
        resting.push_back(std::move(c));
    }
    const auto rested = counts();
    std::cout << "64 whole requests of 4 MiB answered, resting: " << describe(rested) << "\n";
    EXPECT_LE(rested.anonymous_kb - start.anonymous_kb, 2 * user_request_kb);

    // Four begun and held open, the last one kilobyte short of 4 MiB: a
    // whole request of 4 MiB does not fit beside them and waits its turn,
    // unanswered, until one of them goes; then it is served, and the same
    // connection serves on.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(send_start(resting[i], control_header(0, kernel_frame_cap - (i == 3 ? 1024 : 0), 0), 10));
    std::this_thread::sleep_for(200ms);
    auto sent = std::async(std::launch::async, [&] {
        return resting[4].send_all(encode(control_header(0, kernel_frame_cap, 0)), four_mib);
    });
    EXPECT_FALSE(closed_within(resting[4], 500ms));
    pollfd answer{resting[4].fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&answer, 1, 0), 0) << "answered while the room was held";
    resting[0].reset();
    auto r = reply_of(resting[4]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, std::uint32_t(STATUS_INVALID_HANDLE));
    EXPECT_TRUE(sent.get());
    sent = {};  // its thread joined: no child is forked beside it
    ASSERT_TRUE(resting[4].send_all(encode(control_header(0, 16, 0)), std::span(four_mib).first(16)));
    r = reply_of(resting[4]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, std::uint32_t(STATUS_INVALID_HANDLE));
    EXPECT_EQ(served_as(plain[1]), "served") << "another user's bound is its own";
    resting.clear();

    for (const std::size_t users : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(users) + " users");
        // The connections just closed count against their user until the
        // daemon has let them go (and closed them): a round opening 64 again
        // waits for that.
        const auto let_go = counts_once(
            [&](const test_support::ProcessCounts& c) { return c.descriptors <= start.descriptors; });
        ASSERT_LE(let_go.descriptors, start.descriptors);
        std::vector<UnixSocket> held;
        for (std::size_t u = 0; u < users; ++u)
            for (auto& c : connections_of(plain[u], "kernel.sock", 64)) held.push_back(std::move(c));
        ASSERT_EQ(held.size(), 64 * users);
        for (const auto& c : held) ASSERT_TRUE(send_start(c, control_header(0, kernel_frame_cap, 0), 3000));
        std::this_thread::sleep_for(1s);  // read by now, and well within the bound
        const auto during = counts();
        std::cout << users << " user(s) x 64 requests announcing 4 MiB: " << describe(during) << "\n";
        EXPECT_LE(during.anonymous_kb - start.anonymous_kb, (users == 1 ? 2 : 4) * user_request_kb);
        EXPECT_EQ(served_as(plain[4]), "served");
    }
    expect_back_to(start);
}

// A request trickled a byte a second, each byte well within the bound, is
// closed at the bound of its first byte on each socket; a reply its client
// never reads is dropped with the connection at its bound. Meanwhile other
// plain users are served, and afterwards the daemon holds what it held.
TEST_F(SocketBounds, fairness_ATrickledRequestEndsAtItsDeadlineAndAnUnreadReplyIsDropped) {
    const auto start = counts();
    struct Trickle {
        const char* socket;
        std::uint32_t uid;  // 0: root (admin.sock is for no one else)
        std::vector<std::byte> bytes;
    };
    const auto head = encode(control_header(0, 0, 0));
    const auto admin_line = std::as_bytes(std::span("STATUS          \n"));
    const Trickle trickles[] = {
        {"kernel.sock", plain[0], {head.begin(), head.end()}},
        {"scm.sock", plain[0], scm::encode_frame(scm::request_magic, scm::Op::open_manager, 0, {})},
        {"admin.sock", 0, {admin_line.begin(), admin_line.end()}},
    };
    // Forked before the trickling threads start.
    test_support::ForkSignal go;
    const auto served_meanwhile = served_later_as(plain[2], go);
    std::vector<std::future<std::string>> ended;
    for (const Trickle& t : trickles) {
        UnixSocket c = t.uid ? std::move(connections_of(t.uid, t.socket, 1).at(0))
                             : UnixSocket::connect(socket(t.socket));
        ASSERT_TRUE(c.valid()) << t.socket;
        // At most twelve bytes, a second apart: the bound (5 s) passes
        // well before they are all sent.
        ended.push_back(std::async(std::launch::async, [&t, c = std::move(c)] {
            const auto begun = Clock::now();
            for (std::size_t i = 0; i < 12 && i < t.bytes.size(); ++i)
                if (!c.send_all(std::span(&t.bytes[i], 1)) || closed_within(c, 1000ms)) break;
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
            return std::string(t.socket) + (closed_within(c, 0ms) ? " closed" : " open") + " after " +
                   std::to_string(took.count()) + " ms";
        }));
    }

    // A plain user asks for a 1 MiB echo and never reads it.
    UnixSocket unread = std::move(connections_of(plain[1], "kernel.sock", 1).at(0));
    nt::OpenRequest probe;
    probe.path = u"\\??\\VXPROBE";
    const auto open = encode_open(
        {probe.access, probe.share, probe.disposition, probe.options, probe.attributes}, probe.path);
    RequestHeader open_head;
    open_head.op = static_cast<std::uint16_t>(KernelOp::open);
    open_head.in_length = static_cast<std::uint32_t>(open.size());
    ASSERT_TRUE(unread.send_all(encode(open_head), open));
    const auto opened = reply_of(unread);
    ASSERT_TRUE(opened && opened->status == STATUS_SUCCESS);
    const auto asked = Clock::now();
    ASSERT_TRUE(send_start(unread, control_header(opened->handle, 1u << 20, 1u << 20), 1u << 20));
    go.send();
    EXPECT_EQ(served_meanwhile->result(), "served");
    const bool dropped = closed_within(unread, request_bound + 3s);
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - asked);
    EXPECT_TRUE(dropped) << "the unread reply still held its connection after " << after.count() << " s";
    EXPECT_GE(after, request_bound - 1s);

    for (auto& e : ended) {
        const std::string fate = e.get();
        std::cout << fate << "\n";
        EXPECT_NE(fate.find(" closed after "), std::string::npos) << fate;
        const long ms = std::stol(fate.substr(fate.rfind(' ', fate.size() - 4) + 1));
        EXPECT_GE(ms, 4500) << fate;
        EXPECT_LE(ms, 8000) << fate;
    }
    ended.clear();  // their threads joined
    EXPECT_EQ(served_as(plain[3]), "served");
    unread.reset();
    expect_back_to(start);
}

// A request on each socket that the server answers: on kernel.sock a control
// of no handle (STATUS_INVALID_HANDLE), on scm.sock OPEN_MANAGER (0). A
// refusal or a closed connection is not an answer.
bool answered(const char* name, const UnixSocket& c) {
    if (std::string_view(name) == "kernel.sock") {
        if (!c.send_all(encode(control_header(0, 0, 0)))) return false;
        const auto r = reply_of(c);
        return r && r->status == std::uint32_t(STATUS_INVALID_HANDLE);
    }
    if (!scm::write_frame(c, scm::request_magic, scm::Op::open_manager, 0, {})) return false;
    const auto r = scm::read_frame(c, scm::reply_magic);
    std::uint32_t error = 1;
    return r && scm::Reader(r->payload).u32(error) && error == 0;
}

// More plain users than the old totals left room for (768 kernel.sock and
// 192 scm.sock connections: a dozen users at their bounds), each holding
// every connection it may on both sockets, resting after one request, leave
// another user served; the daemon's threads stay with the requests in
// service, not the connections. Thousands of connections opened and closed
// at once cost nothing lasting.
TEST_F(SocketBounds, fairness_MoreUsersThanTheOldTotalsAtTheirBoundsLeaveAnotherServed) {
    constexpr std::uint32_t users = 14, first_uid = 65500;
    constexpr std::size_t per_user = 64 + 16;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, users * per_user + 1024));
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < users * per_user + 256) GTEST_SKIP() << "descriptors for the test's own ends";
    const auto start = counts();
    {
        std::vector<UnixSocket> held;
        for (std::uint32_t u = first_uid; u < first_uid + users; ++u) {
            for (const auto& [name, bound] : {std::pair{"kernel.sock", 64}, std::pair{"scm.sock", 16}}) {
                auto made = connections_of(u, name, bound);
                ASSERT_EQ(made.size(), std::size_t(bound));
                for (auto& c : made) {
                    ASSERT_TRUE(answered(name, c)) << "user " << u << " on " << name;
                    held.push_back(std::move(c));
                }
            }
        }
        const auto at_bounds = counts();
        std::cout << users << " users at their bounds: " << describe(at_bounds) << "\n";
        EXPECT_EQ(served_as(first_uid + users), "served");
        EXPECT_LE(at_bounds.threads, start.threads + 16) << "resting connections hold threads";
    }
    for (int round = 0; round < 2; ++round)
        for (const char* name : {"kernel.sock", "scm.sock"})
            ASSERT_EQ(connections_of(plain[round], name, 1000).size(), 1000u);
    EXPECT_EQ(served_as(plain[4]), "served");
    expect_back_to(start);
}

// A user at its bound that closes a connection and at once opens another
// is never refused: the closed one stops counting as it goes.
TEST_F(SocketBounds, fairness_OpenRightAfterACloseAtTheBoundIsNeverRefused) {
    for (const auto& [name, bound] : {std::pair{"kernel.sock", 64}, std::pair{"scm.sock", 16}}) {
        SCOPED_TRACE(name);
        const std::string path = socket(name);
        const std::string fate = test_support::in_child_as(plain[0], plain[0], [&]() -> std::string {
            std::deque<UnixSocket> held;
            int refused = 0;
            constexpr int rounds = 300;
            for (int i = 0; i < bound + rounds; ++i) {
                if (i >= bound) held.pop_front();
                held.push_back(UnixSocket::connect(path));
                if (answered(name, held.back())) continue;
                if (i < bound) return "not served at " + std::to_string(i);
                ++refused;
                // The next round closes a served one.
                for (int tries = 0; tries < 200 && !answered(name, held.back()); ++tries) {
                    std::this_thread::sleep_for(5ms);
                    held.back() = UnixSocket::connect(path);
                }
            }
            return "refused " + std::to_string(refused) + " of " + std::to_string(rounds);
        });
        EXPECT_EQ(fate, "refused 0 of 300");
    }
}

// One program of a user reading with 4 MiB buffers on eight threads (more
// than the user's byte bound at once) beside the same user's other program
// making small requests: every request of both is served, those that do not
// fit waiting their turn.
TEST_F(SocketBounds, fairness_LargeReadsOfOneUserBesideItsOtherProgramAllSucceed) {
    const auto probe = [this](int threads, int rounds, ULONG out_length) {
        return [this, threads, rounds, out_length]() -> std::string {
            std::atomic<int> failed{0}, done{0};
            std::vector<std::thread> readers;
            for (int t = 0; t < threads; ++t)
                readers.emplace_back([&] {
                    std::unique_ptr<KernelConnection> c;
                    if (KernelConnection::connect(socket("kernel.sock"), machine().root(), c)) {
                        failed += rounds;
                        return;
                    }
                    nt::OpenRequest request;
                    request.path = u"\\??\\VXPROBE";
                    std::uint32_t handle = 0;
                    std::uint64_t information = 0;
                    const NTSTATUS opened = c->open(request, handle, information);
                    const std::vector<std::byte> in(16, std::byte{0x42});
                    for (int i = 0; i < rounds; ++i) {
                        const bool ok = opened == STATUS_SUCCESS &&
                                        c->control(handle, ControlMajor::device, IOCTL_VXPROBE_ECHO,
                                                   in, out_length).status == STATUS_SUCCESS;
                        (ok ? done : failed) += 1;
                    }
                });
            for (auto& r : readers) r.join();
            return std::to_string(failed.load()) + " failed of " + std::to_string(failed + done);
        };
    };
    test_support::ChildAs reads(plain[0], plain[0], probe(8, 8, kernel_frame_cap));
    test_support::ChildAs other(plain[0], plain[0], probe(1, 200, 4096));
    EXPECT_EQ(reads.result(), "0 failed of 64");
    EXPECT_EQ(other.result(), "0 failed of 200");
}

}  // namespace
}  // namespace machine
