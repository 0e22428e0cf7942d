// The socket server: connections served side by side up to the cap and one
// after the other on the threads that stay, a connection over the cap closed
// at once, and a stop that ends connections in service and idle threads;
// what each user may hold, resting connections that hold no thread, one
// user's requests beyond its share waiting while another's are served,
// connections that never send a whole request, and many ending at once.

#include "socket_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "socket_server_test_hooks.h"
#include "support/child_as_user.h"
#include "support/process_counts.h"
#include "support/temp_machine.h"

namespace {

using namespace std::chrono_literals;

// Echoes each request of `size` bytes, after `pause` (a request that takes
// its time in service).
template <std::size_t size>
class Echo : public machine::Conversation {
public:
    explicit Echo(std::chrono::milliseconds pause) : pause_(pause) {}
    bool serve(const machine::UnixSocket& connection) override {
        std::array<std::byte, size> request;
        if (!connection.recv_exact(request, connection.receive_deadline())) return false;
        std::this_thread::sleep_for(pause_);
        return connection.send_all(request);
    }

private:
    std::chrono::milliseconds pause_;
};

template <std::size_t size = 1>
machine::SocketServer::Begin echo(std::chrono::milliseconds pause = 0ms) {
    return [pause](const machine::UnixSocket&) { return std::make_unique<Echo<size>>(pause); };
}

// One byte there and back: the connection is being served.
bool answered(const machine::UnixSocket& client, unsigned char value) {
    std::byte byte{value};
    return client.send_all({&byte, 1}) && client.recv_exact({&byte, 1}) &&
           byte == std::byte{value};
}

// The refusal of these tests: one byte the echo never sends first.
constexpr std::byte refusal{0xEE};
void refuse(const machine::UnixSocket& connection) {
    (void)!::send(connection.fd(), &refusal, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

enum class Fate { served, refused, closed };

Fate fate_of(const machine::UnixSocket& c, unsigned char value) {
    std::byte byte{value};
    (void)c.send_all({&byte, 1});
    if (!c.recv_exact({&byte, 1})) return Fate::closed;
    return byte == refusal ? Fate::refused : Fate::served;
}

class SocketServerTest : public ::testing::Test {
protected:
    void start(std::size_t max) {
        start(machine::ConnectionBounds{.max_connections = max, .per_user = max});
    }
    void start(machine::ConnectionBounds bounds, machine::SocketServer::Begin begin = echo()) {
        server_ = machine::SocketServer::start(path_, 0666, bounds, std::move(begin), refuse);
        ASSERT_NE(server_, nullptr);
    }
    // `count` connections of user `uid`, in the order they were made.
    std::vector<machine::UnixSocket> connect_as(std::uint32_t uid, std::size_t count) const {
        std::vector<machine::UnixSocket> out;
        // A server that never closes one fails the test instead of holding it.
        const timeval patience{30, 0};
        for (const int fd : test_support::connections_as(uid, uid, path_, count)) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            out.emplace_back(fd);
        }
        return out;
    }
    machine::UnixSocket connect() const { return machine::UnixSocket::connect(path_); }

    TempMachine machine_;
    std::filesystem::path path_ = machine_.path("test.sock");
    std::unique_ptr<machine::SocketServer> server_;
};

TEST_F(SocketServerTest, ConnectionsAreServedSideBySideUpToTheCap) {
    start(2);
    const machine::UnixSocket first = connect();
    machine::UnixSocket second = connect();
    ASSERT_TRUE(answered(first, 1));
    ASSERT_TRUE(answered(second, 2));
    const machine::UnixSocket third = connect();
    EXPECT_EQ(fate_of(third, 3), Fate::refused) << "a connection over the cap is told and closed";
    EXPECT_TRUE(answered(first, 4));

    // A slot comes free once its connection has ended; each connection in
    // turn is served, on a thread that stayed or on a new one.
    second.reset();
    for (unsigned char i = 0; i < 20; ++i) {
        bool served = false;
        for (int tries = 0; tries < 200 && !served; ++tries) {
            served = answered(connect(), i);
            if (!served) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(served) << int(i);
    }
    EXPECT_TRUE(answered(first, 5));
}

TEST_F(SocketServerTest, TheStopEndsConnectionsInServiceAndIdleThreads) {
    start(8);
    for (unsigned char i = 0; i < 3; ++i) EXPECT_TRUE(answered(connect(), i));  // threads left idle
    const machine::UnixSocket held = connect();
    ASSERT_TRUE(answered(held, 9));
    auto stopped = std::async(std::launch::async, [this] {
        server_->disconnect();
        server_->join();
    });
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the stop waited";
    std::byte byte{};
    EXPECT_FALSE(held.recv_exact({&byte, 1})) << "the held connection was ended";
    EXPECT_FALSE(connect().valid()) << "the socket is gone";
}

// A burst's threads end once idle for their time and are joined then, not
// only when the next connection comes: a finished thread keeps its stack
// until it is joined.
TEST_F(SocketServerTest, load_TheWorkersOfABurstAreJoinedWhenTheyEnd) {
    start({.max_connections = 64, .per_user = 64, .worker_idle = 200ms}, echo(300ms));
    const std::size_t before = test_support::thread_stacks();
    const int threads_before = test_support::counts_of(::getpid()).threads;
    constexpr unsigned char burst = 16;
    {
        std::vector<machine::UnixSocket> clients;
        for (unsigned char i = 0; i < burst; ++i) clients.push_back(connect());
        for (unsigned char i = 0; i < burst; ++i) {
            const std::byte byte{i};
            ASSERT_TRUE(clients[i].send_all({&byte, 1}));
        }
        // All in service at once (each request takes 300 ms, its thread then
        // idles 200 ms): a thread each, however slowly a loaded machine
        // starts them.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (test_support::counts_of(::getpid()).threads < threads_before + burst &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(test_support::counts_of(::getpid()).threads, threads_before + burst) << "a thread each";
        for (unsigned char i = 0; i < burst; ++i) {
            std::byte byte{};
            ASSERT_TRUE(clients[i].recv_exact({&byte, 1}));
        }
    }
    // The C library may keep a few stacks of joined threads for later ones.
    EXPECT_TRUE(test_support::thread_stacks_fall_to(before + 6)) << "the burst's threads left their stacks";
    EXPECT_TRUE(answered(connect(), 1)) << "served on";
}

// A begun request that no thread could be made for, on a server with no
// thread running, is served once one can be made, though nothing else
// happens on the socket meanwhile.
TEST_F(SocketServerTest, ARequestNoThreadCouldBeMadeForIsServedOnceOneCan) {
    struct Row {
        const char* name;
        std::uint32_t uid;  // 0: this test's own process, root: the machine's own
    };
    const Row rows[] = {{"a plain user's", 65534}, {"the machine's own", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server_.reset();  // a new server each: no thread of an earlier row stays for the request
        start(machine::ConnectionBounds{});
        std::vector<machine::UnixSocket> made;
        if (row.uid == 0) made.push_back(connect());
        else made = connect_as(row.uid, 1);
        ASSERT_EQ(made.size(), 1u);
        std::optional<machine::ScopedNoWorkerThreads> no_threads(std::in_place);
        std::byte byte{3};
        ASSERT_TRUE(made[0].send_all({&byte, 1}));
        for (int i = 0; i < 10000 && no_threads->refused() == 0; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_GT(no_threads->refused(), 0u) << "the server never tried";
        no_threads.reset();
        EXPECT_TRUE(made[0].recv_exact({&byte, 1}, std::chrono::steady_clock::now() + 5s))
            << "the request waited for another connection's event";
    }
}

// The machine's own connection keeps the thread that served its first
// request until it ends: while a plain user's request holds a thread, its
// next request is served by that same thread, not handed through the poller
// to whichever is free.
TEST_F(SocketServerTest, load_AMachineOwnConnectionKeepsItsThreadBetweenRequests) {
    struct Record {
        std::mutex mutex;
        std::map<unsigned char, std::thread::id> by;  // request byte: the thread that served it
    };
    constexpr unsigned char holding = 0xB0;  // a request that takes its time in service
    class Recorded : public machine::Conversation {
    public:
        explicit Recorded(std::shared_ptr<Record> record) : record_(std::move(record)) {}
        bool serve(const machine::UnixSocket& connection) override {
            std::byte byte{};
            if (!connection.recv_exact({&byte, 1}, connection.receive_deadline())) return false;
            {
                const std::lock_guard lock(record_->mutex);
                record_->by[static_cast<unsigned char>(byte)] = std::this_thread::get_id();
            }
            if (byte == std::byte{holding}) std::this_thread::sleep_for(500ms);
            return connection.send_all({&byte, 1});
        }

    private:
        std::shared_ptr<Record> record_;
    };
    const auto record = std::make_shared<Record>();
    start({}, [record](const machine::UnixSocket&) { return std::make_unique<Recorded>(record); });
    const auto served = [&record](unsigned char byte) {
        const std::lock_guard lock(record->mutex);
        return record->by.count(byte) != 0;
    };

    const machine::UnixSocket own = connect();  // root's: the machine's own
    ASSERT_TRUE(answered(own, 1));
    std::this_thread::sleep_for(50ms);  // past the brief look for its next request
    const std::vector<machine::UnixSocket> plain = connect_as(65534, 1);
    ASSERT_EQ(plain.size(), 1u);
    auto held = std::async(std::launch::async, [&plain] { return answered(plain[0], holding); });
    for (int i = 0; i < 1000 && !served(holding); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(served(holding));
    ASSERT_TRUE(answered(own, 2));
    EXPECT_TRUE(held.get());
    const std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->by[1], record->by[2]) << "the own connection's requests were handed between threads";
}

// One ordinary user holds at most its bound, ordinary users together leave
// the kept descriptors, and root (the machine's own) has the rest; each
// newcomer over a bound is told, and a user's room comes back as its
// connections end.
TEST_F(SocketServerTest, fairness_WhatOneUserHoldsIsBoundedAndTheMachinesOwnHaveRoom) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Descriptors enough for six ordinary connections.
    start({.max_connections = 10, .per_user = 3, .kept_descriptors = limit.rlim_cur - 6});
    constexpr std::uint32_t nobody = 65534, other = 65533, third = 65532;
    struct Row {
        std::uint32_t uid;  // 0: this test's own process, root
        std::size_t made, served;
    };
    const Row rows[] = {
        {nobody, 5, 3},  // its own bound
        {other, 2, 2},
        {third, 3, 1},   // ordinary users together: the six the descriptors leave
        {0, 5, 4},       // root: everything that is left
    };
    std::vector<machine::UnixSocket> held;
    for (const Row& row : rows) {
        SCOPED_TRACE("uid " + std::to_string(row.uid));
        std::vector<machine::UnixSocket> made;
        if (row.uid == 0)
            for (std::size_t i = 0; i < row.made; ++i) made.push_back(connect());
        else
            made = connect_as(row.uid, row.made);
        ASSERT_EQ(made.size(), row.made);
        for (std::size_t i = 0; i < made.size(); ++i) {
            EXPECT_EQ(fate_of(made[i], static_cast<unsigned char>(i)),
                      i < row.served ? Fate::served : Fate::refused)
                << i;
            if (i < row.served) held.push_back(std::move(made[i]));
        }
    }
    // nobody's three end: its room comes back, and nobody else's changes.
    held.erase(held.begin(), held.begin() + 3);
    bool served = false;
    for (int tries = 0; tries < 300 && !served; ++tries) {
        auto again = connect_as(nobody, 1);
        served = again.size() == 1 && fate_of(again[0], 7) == Fate::served;
        if (!served) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(served);
    for (const auto& c : held) EXPECT_EQ(fate_of(c, 8), Fate::served);
}

// A user at its bound that closes a connection whose thread still has it
// (its answer sent, the thread not yet back) and at once opens another is
// served: the closed one stops counting as the newcomer comes, not when its
// thread lets it go. A client of "once" requests does just that.
TEST_F(SocketServerTest, fairness_AConnectionClosedWhileItsThreadHasItLeavesRoomForTheNext) {
    // After each answer the thread stays with the connection until the gate opens.
    class Lingering : public machine::Conversation {
    public:
        explicit Lingering(std::shared_future<void> gate) : gate_(std::move(gate)) {}
        bool serve(const machine::UnixSocket& connection) override {
            std::byte byte{};
            if (!connection.recv_exact({&byte, 1}, connection.receive_deadline()) ||
                !connection.send_all({&byte, 1}))
                return false;
            gate_.wait_for(10s);
            return true;
        }

    private:
        std::shared_future<void> gate_;
    };
    std::promise<void> opened;
    std::shared_future<void> gate = opened.get_future().share();
    start({.per_user = 2}, [gate](const machine::UnixSocket&) { return std::make_unique<Lingering>(gate); });
    constexpr std::uint32_t user = 65534;
    std::vector<machine::UnixSocket> held = connect_as(user, 2);
    ASSERT_EQ(held.size(), 2u);
    ASSERT_TRUE(answered(held[0], 1));
    ASSERT_TRUE(answered(held[1], 2));
    held[1].reset();
    std::vector<machine::UnixSocket> next = connect_as(user, 1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(fate_of(next[0], 3), Fate::served);
    opened.set_value();
}

// Connections of several users whose peers all go at once are ended (what
// they kept closed) by at most the bound's threads at a time, for all users
// together; the others wait their turn, and every one is ended.
TEST_F(SocketServerTest, fairness_ConnectionsEndingAtOnceTakeAtMostTheBoundOfThreads) {
    struct Endings {
        std::mutex mutex;
        std::size_t now = 0, most = 0, ended = 0;
    };
    // What each connection kept takes a while to close.
    class Keeping : public machine::Conversation {
    public:
        explicit Keeping(std::shared_ptr<Endings> endings) : endings_(std::move(endings)) {}
        ~Keeping() override {
            {
                std::lock_guard lock(endings_->mutex);
                endings_->most = std::max(endings_->most, ++endings_->now);
            }
            std::this_thread::sleep_for(20ms);
            std::lock_guard lock(endings_->mutex);
            --endings_->now;
            ++endings_->ended;
        }
        bool serve(const machine::UnixSocket& connection) override { return echo_.serve(connection); }

    private:
        std::shared_ptr<Endings> endings_;
        Echo<1> echo_{0ms};
    };
    const auto endings = std::make_shared<Endings>();
    constexpr std::size_t bound = 3, users = 4, each = 16;
    start({.ending_at_once = bound},
          [endings](const machine::UnixSocket&) { return std::make_unique<Keeping>(endings); });
    std::vector<machine::UnixSocket> held;
    for (std::uint32_t user = 65534; user > 65534 - users; --user)
        for (auto& c : connect_as(user, each)) held.push_back(std::move(c));
    ASSERT_EQ(held.size(), users * each);
    for (const auto& c : held) ASSERT_TRUE(answered(c, 1));
    // All at rest: a connection whose thread still looks for its next
    // request is ended by that thread, which its request already took.
    std::this_thread::sleep_for(200ms);
    held.clear();
    const auto ended = [&] {
        std::lock_guard lock(endings->mutex);
        return endings->ended;
    };
    for (int i = 0; i < 3000 && ended() < users * each; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended(), users * each);
    std::lock_guard lock(endings->mutex);
    EXPECT_LE(endings->most, bound);
}

// Connections resting between requests hold no thread; one user's requests
// past its share wait for its own to end, while another user's are served
// at once; every one is answered.
TEST_F(SocketServerTest, fairness_RestingConnectionsHoldNoThreadAndOneUsersShareLeavesOthersServed) {
    constexpr std::uint32_t slow = 65534, other = 65533;
    constexpr std::size_t share = 2;
    // The slow user's requests take their time in service.
    start({.per_user = 300, .busy_per_user = share}, [](const machine::UnixSocket& c) {
        const auto peer = machine::peer_credentials(c.fd());
        return std::make_unique<Echo<1>>(peer && peer->uid == slow ? 400ms : 0ms);
    });
    const int before = test_support::counts_of(::getpid()).threads;
    std::vector<machine::UnixSocket> resting = connect_as(other, 200);
    ASSERT_EQ(resting.size(), 200u);
    for (std::size_t i = 0; i < resting.size(); ++i)
        ASSERT_TRUE(answered(resting[i], static_cast<unsigned char>(i)));
    EXPECT_LE(test_support::counts_of(::getpid()).threads, before + 4) << "resting connections hold threads";

    std::vector<machine::UnixSocket> slow_ones = connect_as(slow, 6);
    ASSERT_EQ(slow_ones.size(), 6u);
    for (const auto& c : slow_ones) ASSERT_TRUE(c.send_all(std::as_bytes(std::span("s", 1))));
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(test_support::counts_of(::getpid()).threads, before + 4 + int(share));
    ASSERT_TRUE(answered(resting[7], 7)) << "the other user waited";
    std::size_t slow_answered = 0;
    for (const auto& c : slow_ones) {
        pollfd p{c.fd(), POLLIN, 0};
        slow_answered += ::poll(&p, 1, 0) == 1;
    }
    EXPECT_EQ(slow_answered, 0u) << "the other user was served after the slow one's";
    for (const auto& c : slow_ones) {
        std::byte byte{};
        EXPECT_TRUE(c.recv_exact({&byte, 1}));
    }
}

// A connection that sends nothing, or half a request, is closed after the
// bound and gives its room back, and one closed at once gives it back at
// once; while it waits for its first byte it costs no thread.
TEST_F(SocketServerTest, fairness_SilentHalfSentAndAbandonedConnectionsGiveTheirRoomBack) {
    start({.max_connections = 100, .per_user = 60, .request_wait = 2s}, echo<4>());
    const auto before = test_support::counts_of(::getpid());
    std::vector<machine::UnixSocket> silent = connect_as(65534, 50);
    ASSERT_EQ(silent.size(), 50u);
    auto half = connect_as(65534, 1);
    ASSERT_EQ(half.size(), 1u);
    const std::byte two[2] = {std::byte{1}, std::byte{2}};
    ASSERT_TRUE(half[0].send_all(two));
    std::this_thread::sleep_for(100ms);  // all accepted, none past the bound yet
    const auto held = test_support::counts_of(::getpid());
    EXPECT_LE(held.threads, before.threads + 1) << "silent connections took threads";
    for (auto* group : {&silent, &half}) {
        for (const auto& c : *group) {
            std::byte byte{};
            EXPECT_FALSE(c.recv_exact({&byte, 1})) << "not closed";  // ends within the bound
        }
    }
    // Connections opened and closed at once in a row cost nothing lasting.
    for (int round = 0; round < 5; ++round) ASSERT_EQ(connect_as(65534, 100).size(), 100u);
    // Their room came back: the user's bound is free for whole requests.
    auto whole = connect_as(65534, 55);
    ASSERT_EQ(whole.size(), 55u);
    const std::byte request[4] = {std::byte{9}, std::byte{8}, std::byte{7}, std::byte{6}};
    for (const auto& c : whole) ASSERT_TRUE(c.send_all(request));
    for (const auto& c : whole) {
        std::array<std::byte, 4> reply{};
        ASSERT_TRUE(c.recv_exact(reply));
        EXPECT_EQ(reply[0], std::byte{9});
    }
}

}  // namespace
