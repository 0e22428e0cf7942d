// The pipe server over the platform's real pipes in this process and from
// other users' processes: whole large requests, concurrent clients, the
// message cap, the connection cap, stopping under a running handler, the
// retry when the pipe cannot be served, the caller rules across users, and
// fairness among plain users: no request lost to another's flood, handlers
// shared by user, a start or stop seen as such.

#include "pipe_server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/call_outcome.h"
#include "support/child_as_user.h"
#include "support/fake_client_manager.h"
#include "support/host_double.h"
#include "support/process_counts.h"
#include "support/silent_pipes.h"
#include "support/temp_machine.h"
#include "vxlx/error.h"
#include "vxlx/pipe_client.h"
#include "vxlx/pipe_protocol.h"
#include "vxlx/pipe_wait.h"
#include "vxlx/sid.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/identity.h"
#include "win32/identity_test_hooks.h"
#include "win32/pipes.h"
#include "win32/pipes_test_hooks.h"
#include "win32/sync.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t user_uid = 65534, guest_uid = 65533;
// More plain users, for the tests of fairness among them.
constexpr std::uint32_t flooder_uid = 1001, second_flooder_uid = 1002, third_uid = 1003;

std::vector<std::uint8_t> sid_bytes_of(std::uint32_t uid) {
    return win32::principal_of(win32::Identity{uid, uid, {}, 0}).user.bytes();
}

// A connection of our own that sends what the test says, or nothing.
HANDLE connect_raw() {
    for (int tries = 0; tries < 100; ++tries) {
        if (!WaitNamedPipeW(VXLX_PIPE_NAME, 20000)) continue;
        const HANDLE pipe = CreateFileW(VXLX_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
    }
    return INVALID_HANDLE_VALUE;
}

// The server ended the connection unanswered (the wait is bounded, so a
// server that never does fails the test instead of hanging it).
bool closed_unanswered(HANDLE pipe) {
    std::uint8_t byte = 0;
    DWORD read = 0;
    return !VXLX_read_pipe_message(pipe, &byte, 1, read, 30000) && GetLastError() == ERROR_BROKEN_PIPE;
}

// Operations that may be called from many connection threads at once:
// get_activation_state waits at a gate and counts who is inside.
class GatedOps : public FakeClientManager {
public:
    DWORD get_activation_state() override {
        std::unique_lock lock(mutex_);
        ++inside_;
        most_inside_ = std::max(most_inside_, inside_);
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --inside_;
        return 2;
    }
    void open_gate() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait_inside(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return inside_ >= count; });
    }
    int most_inside() {
        const std::lock_guard lock(mutex_);
        return most_inside_;
    }

    // add_user of a logon name the test gave a gate (each user of a test its
    // own) waits there.
    DWORD add_user(const WCHAR* logon_name, const WCHAR* display_name, const WCHAR* domain,
                   const VXLX_sid& sid, const BYTE* key, DWORD key_length, const BYTE* blob,
                   DWORD blob_length, DWORD tpm_flag) override {
        std::unique_lock lock(mutex_);
        const auto found = gates_.find(logon_name);
        if (found == gates_.end()) {
            lock.unlock();
            return FakeClientManager::add_user(logon_name, display_name, domain, sid, key, key_length,
                                               blob, blob_length, tpm_flag);
        }
        Gate& gate = found->second;
        ++gate.inside;
        changed_.notify_all();
        changed_.wait(lock, [&] { return every_gate_open_ || gate.open || gate.tickets > 0; });
        if (!every_gate_open_ && !gate.open) --gate.tickets;
        const auto pause = every_gate_open_ ? 0ms : gate.pause;
        lock.unlock();
        std::this_thread::sleep_for(pause);
        lock.lock();
        --gate.inside;
        changed_.notify_all();
        return 7;
    }
    // Every gate, the one of get_activation_state and those of the users.
    void open_every_gate() {
        const std::lock_guard lock(mutex_);
        open_ = every_gate_open_ = true;
        changed_.notify_all();
    }
    // The user's requests wait at a gate of their own.
    void gate_for(const std::u16string& who) {
        const std::lock_guard lock(mutex_);
        gates_[who];
    }
    // `count` of the user's requests pass the gate, those inside first.
    void let_through(const std::u16string& who, int count) {
        const std::lock_guard lock(mutex_);
        gates_[who].tickets += count;
        changed_.notify_all();
    }
    // Every request of the user passes, each after `pause`.
    void open_for(const std::u16string& who, std::chrono::milliseconds pause) {
        const std::lock_guard lock(mutex_);
        gates_[who].open = true;
        gates_[who].pause = pause;
        changed_.notify_all();
    }
    bool wait_inside_of(const std::u16string& who, int count, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return gates_[who].inside >= count; });
    }
    int inside_of(const std::u16string& who) {
        const std::lock_guard lock(mutex_);
        return gates_[who].inside;
    }

private:
    struct Gate {
        int inside = 0;
        int tickets = 0;
        bool open = false;
        std::chrono::milliseconds pause{0};
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false, every_gate_open_ = false;
    int inside_ = 0, most_inside_ = 0;
    std::map<std::u16string, Gate> gates_;
};

// What the clients of one user got: "answered N refused R lost M" (refused:
// no free instance or no server within the client's wait; lost: anything
// else), then the failures by the code thrown and the platform's last error
// ("5c00000c/231 2").
struct Outcomes {
    std::mutex mutex;
    std::uint64_t answered = 0, refused = 0, lost = 0;
    std::map<std::pair<DWORD, DWORD>, std::uint64_t> by_error;

    std::string text() {
        const std::lock_guard lock(mutex);
        std::ostringstream out;
        out << "answered " << answered << " refused " << refused << " lost " << lost;
        for (const auto& [error, count] : by_error)
            out << " " << std::hex << error.first << "/" << std::dec << error.second << " " << count;
        return out.str();
    }
};

// `clients` threads of this process each make `call` until `stop` exists
// or, when `times` is not 0, that many times.
std::string run_clients(unsigned clients, unsigned times, const std::filesystem::path& stop,
                        const std::function<void()>& call) {
    // A test that failed half-way never writes `stop`: the child ends all the same.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    Outcomes outcomes;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            for (unsigned n = 0; (times == 0 || n < times) && !std::filesystem::exists(stop) &&
                                 std::chrono::steady_clock::now() < deadline;
                 ++n) {
                try {
                    call();
                    const std::lock_guard lock(outcomes.mutex);
                    ++outcomes.answered;
                } catch (const VXLX_error& error) {
                    const DWORD last = GetLastError();
                    const std::lock_guard lock(outcomes.mutex);
                    ++(error.code() == VXLX_PIPE_ERR_NO_SERVER ? outcomes.refused : outcomes.lost);
                    ++outcomes.by_error[{error.code(), last}];
                }
            }
        });
    for (auto& t : threads) t.join();
    return outcomes.text();
}

// One add_user of the calling user for itself, under `name` (its gate).
void add_self(const char16_t* name, std::uint32_t uid) {
    const auto sid = sid_bytes_of(uid);
    VXLX_pipe_client().add_user(name, u"", u"", VXLX_sid(sid.data(), sid.size()), 0x01008004, nullptr,
                                0, nullptr, 0, 0);
}

std::uint64_t count_in(const std::string& text, const std::string& what) {
    const auto at = text.find(what + " ");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + what.size() + 1));
}

class PipeServerPipes : public ::testing::Test {
protected:
    PipeServerPipes() : machine_("[identity]\nGuestUids = 65533\n") {}
    // Handlers still held at the gate (a test that failed half-way) are let
    // go first, or the stop would wait for them for ever.
    ~PipeServerPipes() override {
        fake_.open_every_gate();
        server_.stop_pipe_server();
    }

    // Returns once the first instance listens.
    void start() {
        server_.start_pipe_server();
        ASSERT_EQ(WaitForSingleObject(server_.started_event(), 20000), WAIT_OBJECT_0);
    }

    // One request answered from this process: the server's threads are past
    // their start before a test forks a client. A thread still starting holds
    // the sanitizer's allocator lock it took, and a child forked then inherits
    // it locked: its first thread (the pending-read watcher) never starts.
    void settle() { ASSERT_EQ(VXLX_pipe_client().get_activation_state(), 2u); }
    // Requests of this process (the gate closed) in every handler and in
    // every place for a connection without one but the last.
    void take_every_place_but_one(std::vector<std::future<DWORD>>& flood) {
        const int waiting = int(VXLX_PIPE_MAX_HANDLERS + VXLX_PIPE_MAX_UNHANDLED) - 1;
        for (int i = 0; i < waiting; ++i)
            flood.push_back(std::async(std::launch::async, [] { return VXLX_pipe_client().get_activation_state(); }));
        ASSERT_TRUE(fake_.wait_inside(int(VXLX_PIPE_MAX_HANDLERS)));
        std::this_thread::sleep_for(500ms);  // the rest in, each with its request
    }

    // Where the test's plain-user children may write their flags.
    std::filesystem::path flag(const char* name) {
        const auto flags = machine_.path("flags");
        if (!std::filesystem::exists(flags)) {
            std::filesystem::create_directory(flags);
            std::filesystem::permissions(flags, std::filesystem::perms::all);
        }
        return flags / name;
    }

    // `body` in a child that became the plain user `uid`, once `go` is
    // there (when given). Returns once the child runs: a fork while another
    // thread of this process allocates (another child's start, or the
    // server serving a flood) may leave the child's allocator locked for
    // ever, so children are started one at a time, and before any load.
    std::future<std::string> as_user(std::uint32_t uid, std::function<std::string()> body,
                                     const std::filesystem::path& go = {}) {
        const auto ready = flag(("ready-" + std::to_string(children_++)).c_str());
        auto child = std::async(std::launch::async, [uid, body = std::move(body), ready, go] {
            return test_support::in_child_as(uid, uid, [&] {
                std::ofstream(ready) << "x";
                if (!go.empty()) wait_for(go);
                return body();
            });
        });
        wait_for(ready, child);
        return child;
    }

    // `clients` threads of the plain user `uid`, once `go` is there, each
    // adding itself under `name` (its gate) again and again until `stop`.
    std::future<std::string> looping_user(std::uint32_t uid, const char16_t* name, unsigned clients,
                                          const std::filesystem::path& stop,
                                          const std::filesystem::path& go) {
        return as_user(uid, [=] { return run_clients(clients, 0, stop, [=] { add_self(name, uid); }); }, go);
    }

    // Lets the flood (gate "flood") go until it holds every handler, then the
    // other users: returns once their `connections` requests are read and
    // wait for a handler like the flood's others.
    void flood_then_others(const std::filesystem::path& flood_go, const std::filesystem::path& others_go,
                           int connections) {
        std::ofstream(flood_go) << "x";
        ASSERT_TRUE(fake_.wait_inside_of(u"flood", int(VXLX_PIPE_MAX_HANDLERS)));
        const int threads = test_support::counts_of(::getpid()).threads;
        std::ofstream(others_go) << "x";
        // Each connection has a worker (one may be the idle one of `settle`).
        for (int i = 0; i < 2000 && test_support::counts_of(::getpid()).threads < threads + connections - 1; ++i)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(2s);  // and each has sent its request, even on a busy machine
    }

    // Ends the children's loops and lets every request through: none of
    // them lost a request.
    void expect_none_lost(const std::filesystem::path& stop,
                          std::initializer_list<std::future<std::string>*> children) {
        std::ofstream(stop) << "x";
        fake_.open_every_gate();
        for (auto* child : children) {
            const std::string seen = child->get();
            EXPECT_EQ(count_in(seen, "lost"), 0u) << seen;
        }
    }

    // Until `flag` is there, or the child ended without it.
    static void wait_for(const std::filesystem::path& flag, const std::future<std::string>& child) {
        while (!std::filesystem::exists(flag) && child.wait_for(10ms) == std::future_status::timeout) {
        }
    }

    // In a child: until the test writes `flag`.
    static void wait_for(const std::filesystem::path& flag) {
        while (!std::filesystem::exists(flag)) std::this_thread::sleep_for(10ms);
    }

    // The operations every request gets.
    std::shared_ptr<vxlx::ClientManagerOps> ops() {
        return std::shared_ptr<vxlx::ClientManagerOps>(std::shared_ptr<vxlx::ClientManagerOps>(),
                                                       &fake_);
    }

    TempMachine machine_;
    HostDouble host_;
    GatedOps fake_;
    VXLX_pipe_server server_{host_, host_, [this] { return ops(); }};
    int children_ = 0;
};

}  // namespace

TEST_F(PipeServerPipes, ALargeRequestIsReadWholeAndTwoClientsAreServedAtOnce) {
    start();
    const win32::ScopedPeerIdentity peer(win32::Identity{user_uid, user_uid, {}, 0});
    const auto sid = sid_bytes_of(user_uid);
    const std::vector<BYTE> blob(4800, 0x42);
    const BYTE key[32] = {7};
    const DWORD id = VXLX_pipe_client().add_user(u"alice", u"Alice", u"CORP",
                                                 VXLX_sid(sid.data(), sid.size()), 0x01008004,
                                                 key, sizeof key, blob.data(), DWORD(blob.size()), 0);
    EXPECT_EQ(id, fake_.added_user_id);
    EXPECT_EQ(fake_.last_credential_blob, std::vector<std::uint8_t>(blob.begin(), blob.end()));

    // The second client comes once the first is being served: two clients
    // racing for one listening instance is the client's busy case, not this.
    auto first = std::async(std::launch::async, [] { return VXLX_pipe_client().get_activation_state(); });
    ASSERT_TRUE(fake_.wait_inside(1));
    auto second = std::async(std::launch::async, [] { return VXLX_pipe_client().get_activation_state(); });
    ASSERT_TRUE(fake_.wait_inside(2)) << "both requests are inside the handler together";
    fake_.open_gate();
    EXPECT_EQ(first.get(), 2u);
    EXPECT_EQ(second.get(), 2u);
}

TEST_F(PipeServerPipes, AMessageOverTheCapIsDroppedAndTheNextClientServed) {
    start();
    fake_.open_gate();
    std::vector<std::uint8_t> huge(2 * 1024 * 1024, 0);
    huge[0] = 28;
    huge[4] = VXLX_PIPE_GET_ACTIVATION_STATE;
    std::uint8_t reply[64] = {};
    DWORD read = 0;
    EXPECT_FALSE(CallNamedPipeW(VXLX_PIPE_NAME, huge.data(), DWORD(huge.size()), reply,
                                sizeof reply, &read, 10000) && read > 0);
    EXPECT_EQ(VXLX_pipe_client().get_activation_state(), 2u);
}

// The cap's worth of clients is let in one after the other (a burst of
// simultaneous first probes is not what this is about); one more then waits
// as at a busy pipe until a handler ends.
TEST_F(PipeServerPipes, NeverMoreThanTheCapOfConnectionsAtOnce) {
    start();
    const int cap = int(VXLX_PIPE_MAX_HANDLERS);
    std::vector<std::future<DWORD>> answers;
    auto ask = [] { return VXLX_pipe_client().get_activation_state(); };
    for (int i = 0; i < cap; ++i) {
        answers.push_back(std::async(std::launch::async, ask));
        ASSERT_TRUE(fake_.wait_inside(i + 1)) << i;
    }
    answers.push_back(std::async(std::launch::async, ask));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fake_.most_inside(), cap);
    fake_.open_gate();
    for (auto& a : answers) EXPECT_EQ(a.get(), 2u);
    EXPECT_EQ(fake_.most_inside(), cap);
}

// A burst of clients starts a worker each; once idle they end, and their
// stacks go then, not only when the next client comes. So do those of the
// next burst, and the stop waits for neither.
TEST_F(PipeServerPipes, load_TheWorkersOfABurstAreJoinedWhenTheyEnd) {
    start();
    const std::size_t before = test_support::thread_stacks();
    // Workers end after 10 s without work; their stacks go as they end, and
    // the C library may keep a few of other threads that ended.
    const auto ended = [&] { return test_support::thread_stacks_fall_to(before + 6); };
    constexpr int burst = 16;
    std::vector<std::future<DWORD>> answers;
    for (int i = 0; i < burst; ++i) {
        answers.push_back(std::async(std::launch::async, [] { return VXLX_pipe_client().get_activation_state(); }));
        ASSERT_TRUE(fake_.wait_inside(i + 1)) << i;
    }
    fake_.open_gate();
    for (auto& a : answers) EXPECT_EQ(a.get(), 2u);
    answers.clear();
    ASSERT_GE(test_support::thread_stacks(), before + burst - 1);
    EXPECT_TRUE(ended()) << "the first burst's workers";

    for (int i = 0; i < 4; ++i)
        answers.push_back(std::async(std::launch::async, [] { return VXLX_pipe_client().get_activation_state(); }));
    for (auto& a : answers) EXPECT_EQ(a.get(), 2u);
    std::this_thread::sleep_for(11s);  // past a worker's idle time
    EXPECT_TRUE(ended()) << "the second burst's workers";
    auto stopped = std::async(std::launch::async, [this] { server_.stop_pipe_server(); });
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the stop waited";
    stopped.get();
}

TEST_F(PipeServerPipes, StopWaitsForARunningHandler) {
    start();
    auto answer = std::async(std::launch::async, [] { return VXLX_pipe_client().get_activation_state(); });
    ASSERT_TRUE(fake_.wait_inside(1));
    auto stopped = std::async(std::launch::async, [this] { server_.stop_pipe_server(); });
    EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
    fake_.open_gate();
    stopped.get();
    EXPECT_EQ(answer.get(), 2u);
    server_.stop_pipe_server();  // nothing left to stop
    EXPECT_EQ(thrown([] { VXLX_pipe_client().get_activation_state(); }), VXLX_PIPE_ERR_NO_SERVER);
}

// Workers that served and wait for more end with the stop; a server started
// again serves clients one after another and side by side.
TEST_F(PipeServerPipes, AServerStoppedWithIdleWorkersServesAgainOnceStarted) {
    auto ask = [] { return VXLX_pipe_client().get_activation_state(); };
    const auto serve_a_round = [&] {
        std::vector<std::future<DWORD>> answers;
        for (int i = 0; i < 4; ++i) answers.push_back(std::async(std::launch::async, ask));
        for (auto& a : answers) EXPECT_EQ(a.get(), 2u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(), 2u);
    };
    fake_.open_gate();
    start();
    serve_a_round();
    server_.stop_pipe_server();
    EXPECT_EQ(thrown(ask), VXLX_PIPE_ERR_NO_SERVER);
    start();
    serve_a_round();
}

// Another process serves the name at first: the listener waits and tries
// again until it can make its instances.
TEST_F(PipeServerPipes, ANameServedElsewhereIsTriedAgainUntilFree) {
    fake_.open_gate();
    const auto held = machine_.path("held");
    auto child = std::async(std::launch::async, [&] {
        return test_support::in_child_as(0, 0, [&] {
            const HANDLE squatter = CreateNamedPipeW(VXLX_PIPE_NAME, PIPE_ACCESS_DUPLEX,
                                                     PIPE_TYPE_MESSAGE, 1, 4096, 4096, 0, nullptr);
            std::ofstream(held) << "x";
            std::this_thread::sleep_for(1500ms);
            CloseHandle(squatter);
            return std::string(squatter == INVALID_HANDLE_VALUE ? "no pipe" : "held");
        });
    });
    while (!std::filesystem::exists(held)) std::this_thread::sleep_for(10ms);
    start();
    EXPECT_EQ(child.get(), "held");
    EXPECT_EQ(VXLX_pipe_client().get_activation_state(), 2u);
}

TEST_F(PipeServerPipes, OtherUsersMayActOnlyForThemselves) {
    fake_.open_gate();
    const auto own = sid_bytes_of(user_uid);
    fake_.users = {{1, u"user", own, u"", 0x01008004, {}},
                   {2, u"other", sid_bytes_of(1000), u"", 0x01008004, {}}};
    start();
    settle();
    const std::string seen = test_support::in_child_as(user_uid, user_uid, [] {
        const auto self = sid_bytes_of(user_uid);
        const auto other = sid_bytes_of(1000);
        auto add = [](const std::vector<std::uint8_t>& sid) {
            return thrown([&] {
                VXLX_pipe_client().add_user(u"u", u"U", u"", VXLX_sid(sid.data(), sid.size()),
                                            0x01008004, nullptr, 0, nullptr, 0, 0);
            });
        };
        std::string out;
        out += std::to_string(add(self)) + " ";
        out += std::to_string(add(other)) + " ";
        out += std::to_string(thrown([] { VXLX_pipe_client().remove_user(2); })) + " ";
        out += std::to_string(thrown([] { VXLX_pipe_client().remove_user(1); })) + " ";
        out += std::to_string(thrown([] { VXLX_pipe_client().get_boot_logon_user(); }));
        return out;
    });
    EXPECT_EQ(seen, "0 5 5 0 5");
    const std::string guest = test_support::in_child_as(guest_uid, guest_uid, [] {
        return std::to_string(thrown([] { VXLX_pipe_client().get_activation_state(); }));
    });
    EXPECT_EQ(guest, std::to_string(VXLX_PIPE_ERR_NO_SERVER));
}

// A request that is short, over the cap or never sent ends unanswered with a
// closed connection (the last within the request bound); one whose payload
// is cut short is refused with a status. None reaches an operation, and the
// service serves the next client.
TEST_F(PipeServerPipes, hostile_BadOrMissingRequestsChangeNothing) {
    start();
    fake_.open_gate();
    struct Row {
        const char* name;
        std::size_t size;  // 0: nothing sent
        bool sent;         // the platform takes the message
        bool answered;     // else closed unanswered
    };
    const Row rows[] = {
        {"never sent", 0, false, false},
        {"27 bytes", 27, true, false},
        {"an add-user header without its payload", 28, true, true},
        {"over the 1 MiB cap", 2 * 1024 * 1024, false, false},
    };
    std::vector<HANDLE> pipes;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HANDLE pipe = connect_raw();
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        pipes.push_back(pipe);
        if (row.size == 0) continue;
        std::vector<std::uint8_t> request(row.size, 0);
        request[0] = 28;
        if (row.size > 4) request[4] = VXLX_PIPE_ADD_USER;
        DWORD written = 0;
        EXPECT_EQ(WriteFile(pipe, request.data(), DWORD(request.size()), &written, nullptr) != FALSE,
                  row.sent);
    }
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        if (rows[i].answered) {
            VXLX_pipe_header reply{};
            DWORD read = 0;
            EXPECT_TRUE(VXLX_read_pipe_message(pipes[i], &reply, sizeof reply, read, 30000));
            EXPECT_NE(reply.status, 0u);
        } else {
            EXPECT_TRUE(closed_unanswered(pipes[i]));
        }
        CloseHandle(pipes[i]);
    }
    EXPECT_EQ(fake_.calls.size(), 0u);
    EXPECT_EQ(VXLX_pipe_client().get_activation_state(), 2u);
}

// Idle connections take no handler's slot: with the cap's worth of them
// open, a client is served at once.
TEST_F(PipeServerPipes, hostile_SixtyFourIdleConnectionsLeaveTheServiceServing) {
    start();
    fake_.open_gate();
    std::vector<HANDLE> idle;
    for (std::size_t i = 0; i < VXLX_PIPE_MAX_HANDLERS; ++i) {
        idle.push_back(connect_raw());
        ASSERT_NE(idle.back(), INVALID_HANDLE_VALUE) << i;
    }
    auto answer = std::async(std::launch::async, [] { return VXLX_pipe_client().get_activation_state(); });
    const bool served = answer.wait_for(VXLX_PIPE_REQUEST_WAIT_MS * 1ms) == std::future_status::ready;
    EXPECT_TRUE(served) << "a client waited behind idle connections";
    for (const HANDLE pipe : idle) CloseHandle(pipe);
    EXPECT_EQ(answer.get(), 2u);
}

// A plain user who connects and sends nothing cannot keep the service from
// stopping: the stop closes the connection and returns.
TEST_F(PipeServerPipes, hostile_APlainUsersIdleConnectionDoesNotHoldTheStop) {
    start();
    fake_.open_gate();
    settle();
    const auto connected = flag("connected");
    auto child = as_user(user_uid, [&] {
        const HANDLE pipe = connect_raw();
        if (pipe == INVALID_HANDLE_VALUE) return std::string("no connection");
        std::ofstream(connected) << "x";
        const bool closed = closed_unanswered(pipe);
        CloseHandle(pipe);
        return std::string(closed ? "closed" : "still open");
    });
    wait_for(connected, child);
    auto stopped = std::async(std::launch::async, [this] { server_.stop_pipe_server(); });
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the stop waited for an idle client";
    EXPECT_EQ(child.get(), "closed");
    stopped.get();
}

// One user's 2000 connections that say hello and then nothing cost the
// service a bounded number of threads and descriptors: past the bound each
// newcomer takes the place of the oldest silent one. Another plain user is
// served meanwhile, and the first keeps only its newest connections.
TEST_F(PipeServerPipes, fairness_TwoThousandSilentConnectionsOfOneUserAreBounded) {
    start();
    fake_.open_gate();
    settle();
    const auto before = test_support::counts_of(::getpid());
    const auto held = flag("held"), release = flag("release");
    auto child = as_user(user_uid, [&] {
        std::vector<HANDLE> pipes;
        const std::string failed = test_support::open_silent_pipes(VXLX_PIPE_NAME, 2000, pipes);
        if (!failed.empty()) return failed;
        std::ofstream(held) << "x";
        wait_for(release);
        // Those the service let go read as ended at once.
        int open = 0;
        for (const HANDLE pipe : pipes) {
            DWORD available = 0;
            if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) ++open;
            CloseHandle(pipe);
        }
        return "open " + std::to_string(open);
    });
    wait_for(held, child);
    const auto holding = test_support::counts_of(::getpid());
    const std::string other = as_user(third_uid, [] {
        return std::to_string(thrown([] { VXLX_pipe_client().get_activation_state(); }));
    }).get();
    EXPECT_EQ(other, "0") << "another plain user beside the silent ones";
    std::cout << "pipe server with 2000 hello-then-silent connections of one user: "
              << describe(holding) << " (before: " << describe(before) << ")\n";
    constexpr int bound = int(VXLX_PIPE_MAX_UNHANDLED);
    // A newcomer takes the worker of the connection that gave way for it, so
    // the workers are no more than the connections, however many gave way.
    EXPECT_LE(holding.threads, before.threads + bound + 8);
    EXPECT_LE(holding.descriptors, before.descriptors + 2 * bound + 8);
    std::ofstream(release) << "x";
    const std::string seen = child.get();
    ASSERT_EQ(seen.rfind("open ", 0), 0u) << seen;
    EXPECT_LE(std::stoi(seen.substr(5)), bound + 1);
}

// The wake-ups of every thread of this process so far (threads that ended
// take theirs with them).
long wake_ups() {
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
    return total;
}

// Connections waiting for their request cost the service no wake-ups: each
// worker waits on its read, not by reading again and again.
TEST_F(PipeServerPipes, fairness_ConnectionsWaitingForTheirRequestCostNoWakeUps) {
    start();
    fake_.open_gate();
    settle();
    const auto held = flag("held"), release = flag("release");
    auto child = as_user(user_uid, [&] {
        std::vector<HANDLE> pipes;
        const std::string failed =
            test_support::open_silent_pipes(VXLX_PIPE_NAME, VXLX_PIPE_MAX_HANDLERS, pipes);
        if (!failed.empty()) return failed;
        std::ofstream(held) << "x";
        wait_for(release);
        for (const HANDLE pipe : pipes) CloseHandle(pipe);
        return std::string("held");
    });
    wait_for(held, child);
    const long before = wake_ups();
    std::this_thread::sleep_for(1s);  // well within the request bound
    const long during = wake_ups() - before;
    std::ofstream(release) << "x";
    EXPECT_EQ(child.get(), "held");
    // Reading again every few milliseconds would be thousands; the
    // listener's own wait and the test's thread are a few dozen.
    EXPECT_LT(during, 300) << "wake-ups in one second with 64 connections waiting";
}


// Two plain users flood the service until the handlers they may hold and
// every place for a connection without one are theirs; a third user's requests wait as at a
// busy pipe and are all answered once the flood moves on, none closed
// unanswered to make room.
TEST_F(PipeServerPipes, fairness_ThreeUsersTwoFloodingTheThirdLosesNothing) {
    start();
    fake_.open_gate();
    settle();
    const auto stop = flag("stop"), flood_go = flag("flood"), third_go = flag("third");
    const auto flood = [&](const char16_t* name, std::uint32_t uid) {
        return looping_user(uid, name, 96, stop, flood_go);
    };
    for (const char16_t* name : {u"first", u"second", u"third"}) fake_.gate_for(name);
    auto first = flood(u"first", flooder_uid);
    auto second = flood(u"second", second_flooder_uid);
    auto third = as_user(third_uid, [&] { return run_clients(8, 10, {}, [] { add_self(u"third", third_uid); }); },
                         third_go);
    std::ofstream(flood_go) << "x";
    // The flood holds the handlers it may (each user its share once both
    // have requests in) and its other requests wait for one.
    const auto held = [&] { return fake_.inside_of(u"first") + fake_.inside_of(u"second"); };
    const int share = int(VXLX_PIPE_SHARED_HANDLERS);
    for (int i = 0; i < 2000 && held() < share; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(held(), share);
    std::this_thread::sleep_for(500ms);
    fake_.open_for(u"third", 0ms);
    std::ofstream(third_go) << "x";
    std::this_thread::sleep_for(500ms);
    // The flood moves on, each of its requests taking a while.
    fake_.open_for(u"first", 5ms);
    fake_.open_for(u"second", 5ms);
    const std::string seen = third.get();
    std::ofstream(stop) << "x";
    const std::string flooded[] = {first.get(), second.get()};
    EXPECT_EQ(seen, "answered 80 refused 0 lost 0");
    // The flood may be told the pipe is busy, but nothing it sent is lost.
    for (const std::string& f : flooded) {
        EXPECT_GT(count_in(f, "answered"), 0u) << f;
        EXPECT_EQ(count_in(f, "lost"), 0u) << f;
    }
}

// With every handler held and every other place taken by a request waiting
// for one, a client that connected a moment ago and has not written yet is
// not taken for silent: a newcomer waits for room instead of making it
// drop the request that is on its way.
TEST_F(PipeServerPipes, fairness_ARequestOnItsWayIsNotDroppedForANewcomer) {
    start();
    std::vector<std::future<DWORD>> flood;
    ASSERT_NO_FATAL_FAILURE(take_every_place_but_one(flood));
    const HANDLE slow = connect_raw();
    ASSERT_NE(slow, INVALID_HANDLE_VALUE);
    const auto connected = std::chrono::steady_clock::now();
    auto newcomer = std::async(std::launch::async, [] { return VXLX_pipe_client().get_activation_state(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(VXLX_PIPE_GIVE_WAY_AGE_MS / 3));
    const std::uint8_t nop[VXLX_PIPE_HEADER_SIZE] = {VXLX_PIPE_HEADER_SIZE};
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(slow, nop, sizeof nop, &written, nullptr));
    // A machine too busy to let the write out within the give-way age made
    // the connection silent after all: what this run shows is not the case.
    const bool on_its_way = std::chrono::steady_clock::now() - connected <
                            std::chrono::milliseconds(VXLX_PIPE_GIVE_WAY_AGE_MS);
    fake_.open_gate();
    VXLX_pipe_header reply{};
    DWORD read = 0;
    const bool answered = VXLX_read_pipe_message(slow, &reply, sizeof reply, read, 30000);
    CloseHandle(slow);
    EXPECT_EQ(newcomer.get(), 2u);
    for (auto& f : flood) EXPECT_EQ(f.get(), 2u);
    if (!on_its_way) GTEST_SKIP() << "the write came later than the give-way age";
    EXPECT_TRUE(answered) << "the request on its way was dropped";
    EXPECT_EQ(reply.status, 0u);
}

// With every handler held and every other place taken by a request waiting
// for one, the connection that fills the last place and stays silent gives
// way to a newcomer once it has been there VXLX_PIPE_GIVE_WAY_AGE_MS, not
// only when its own request's bound (VXLX_PIPE_REQUEST_WAIT_MS) ends.
TEST_F(PipeServerPipes, fairness_TheLastPlaceTakenBySilenceIsGivenUpInTime) {
    start();
    std::vector<std::future<DWORD>> flood;
    ASSERT_NO_FATAL_FAILURE(take_every_place_but_one(flood));
    const HANDLE silent = connect_raw();
    ASSERT_NE(silent, INVALID_HANDLE_VALUE);
    const auto connected = std::chrono::steady_clock::now();
    auto newcomer = std::async(std::launch::async, [] { return VXLX_pipe_client().get_activation_state(); });
    EXPECT_TRUE(closed_unanswered(silent));
    const auto held = std::chrono::steady_clock::now() - connected;
    EXPECT_LT(held, std::chrono::milliseconds(VXLX_PIPE_REQUEST_WAIT_MS) / 2)
        << std::chrono::duration_cast<std::chrono::milliseconds>(held).count() << " ms";
    CloseHandle(silent);
    fake_.open_gate();
    EXPECT_EQ(newcomer.get(), 2u);
    for (auto& f : flood) EXPECT_EQ(f.get(), 2u);
}

// A request written in the moment after the look that let its silent
// connection go, before the close, was written successfully: its client
// waits for the answer and would not send it again, so it is served, not
// dropped with the connection.
TEST_F(PipeServerPipes, fairness_ARequestWrittenRightAfterTheLookThatLetItsConnectionGoIsServed) {
    start();
    std::vector<std::future<DWORD>> flood;
    ASSERT_NO_FATAL_FAILURE(take_every_place_but_one(flood));
    const HANDLE late = connect_raw();
    ASSERT_NE(late, INVALID_HANDLE_VALUE);
    std::promise<bool> wrote;
    std::future<bool> written = wrote.get_future();
    const win32::ScopedAfterEmptyPeek write_then([&] {
        const std::uint8_t nop[VXLX_PIPE_HEADER_SIZE] = {VXLX_PIPE_HEADER_SIZE};
        DWORD done = 0;
        wrote.set_value(WriteFile(late, nop, sizeof nop, &done, nullptr) && done == sizeof nop);
    });
    auto newcomer = std::async(std::launch::async, [] { return VXLX_pipe_client().get_activation_state(); });
    const bool asked = written.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(asked) << "the silent connection was never asked for its place";
    EXPECT_TRUE(asked && written.get()) << "the write failed";
    fake_.open_gate();
    VXLX_pipe_header reply{};
    DWORD read = 0;
    EXPECT_TRUE(VXLX_read_pipe_message(late, &reply, sizeof reply, read, 30000))
        << "the request was dropped with its connection";
    EXPECT_EQ(reply.status, 0u);
    CloseHandle(late);
    EXPECT_EQ(newcomer.get(), 2u);
    for (auto& f : flood) EXPECT_EQ(f.get(), 2u);
}

// While another user waits, the handlers that end go to it: a user holding
// every handler gets no new one until the other's requests have theirs.
TEST_F(PipeServerPipes, fairness_HandlersAreSharedByUser) {
    start();
    fake_.open_gate();
    settle();
    const auto stop = flag("stop"), flood_go = flag("flood"), other_go = flag("other");
    fake_.gate_for(u"flood");
    fake_.gate_for(u"other");
    auto flooder = looping_user(flooder_uid, u"flood", 96, stop, flood_go);
    auto other = looping_user(third_uid, u"other", 8, stop, other_go);
    ASSERT_NO_FATAL_FAILURE(flood_then_others(flood_go, other_go, 8));
    EXPECT_EQ(fake_.inside_of(u"other"), 0);
    const int part = int(VXLX_PIPE_SHARED_HANDLERS) / 2;
    fake_.let_through(u"flood", part);
    EXPECT_TRUE(fake_.wait_inside_of(u"other", part, 10s)) << fake_.inside_of(u"other") << " of " << part;
    EXPECT_EQ(fake_.inside_of(u"flood"), int(VXLX_PIPE_MAX_HANDLERS) - part);
    // While the other user has requests in, the flood, holding more than its
    // share, gets no handler back: one that ends stays free.
    fake_.let_through(u"flood", 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fake_.inside_of(u"flood"), int(VXLX_PIPE_MAX_HANDLERS) - part - 1);
    expect_none_lost(stop, {&flooder, &other});
}

// The more users have requests in, the smaller each one's part of the
// shared handlers: beside a flood, two users with 8 requests each run a
// third of them each, not the half two users would get.
TEST_F(PipeServerPipes, fairness_ThreeUsersEachRunTheirEvenPartOfTheSharedHandlers) {
    start();
    fake_.open_gate();
    settle();
    const auto stop = flag("stop"), flood_go = flag("flood"), others_go = flag("others");
    for (const char16_t* name : {u"flood", u"second", u"other"}) fake_.gate_for(name);
    auto flooder = looping_user(flooder_uid, u"flood", 96, stop, flood_go);
    auto second = looping_user(second_flooder_uid, u"second", 8, stop, others_go);
    auto other = looping_user(third_uid, u"other", 8, stop, others_go);
    ASSERT_NO_FATAL_FAILURE(flood_then_others(flood_go, others_go, 16));
    const int part = int(VXLX_PIPE_SHARED_HANDLERS) / 3;
    // Handlers for all of the two users' requests come free; each gets its part.
    fake_.let_through(u"flood", 16);
    EXPECT_TRUE(fake_.wait_inside_of(u"second", part, 10s)) << fake_.inside_of(u"second") << " of " << part;
    EXPECT_TRUE(fake_.wait_inside_of(u"other", part, 10s)) << fake_.inside_of(u"other") << " of " << part;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fake_.inside_of(u"second"), part);
    EXPECT_EQ(fake_.inside_of(u"other"), part);
    EXPECT_EQ(fake_.inside_of(u"flood"), int(VXLX_PIPE_MAX_HANDLERS) - 16);
    expect_none_lost(stop, {&flooder, &second, &other});
}

// Watches a pipe folder for how each pipe's socket (`*.sock`) takes its
// name: whole, moved into place already open to every user and listening,
// never made or changed in place, where a client could meet it half made.
// Each fault is said once in `faults()`, with how many sockets appeared.
class PipeSocketWatch {
public:
    explicit PipeSocketWatch(const std::filesystem::path& folder)
        : folder_(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
          watch_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (folder_ < 0 || watch_ < 0 || ::inotify_add_watch(watch_, folder.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO) < 0)
            faults_.insert("cannot watch " + folder.string());
        else
            thread_ = std::thread([this] { watch(); });
    }
    ~PipeSocketWatch() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (const int fd : {folder_, watch_})
            if (fd >= 0) ::close(fd);
    }
    std::string faults() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::string text = std::to_string(appeared_) + " appeared";
        for (const std::string& fault : faults_) text += "; " + fault;
        return text;
    }

private:
    void watch() {
        alignas(inotify_event) char buffer[4096];
        while (!stop_) {
            pollfd ready{watch_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const ssize_t got = ::read(watch_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += sizeof(inotify_event) + event->len;
                const std::string name = event->len ? event->name : "";
                if (name.size() < 5 || name.compare(name.size() - 5, 5, ".sock") != 0) continue;
                if (event->mask & IN_CREATE) faults_.insert("made in place");
                if (event->mask & IN_ATTRIB) faults_.insert("changed in place");
                if (event->mask & IN_MOVED_TO) check(name);
            }
        }
    }
    // Just moved into place: open to all, and a connect is taken (unless the
    // server has stopped again since and the name is gone).
    void check(const std::string& name) {
        ++appeared_;
        struct stat st{};
        if (::fstatat(folder_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if ((st.st_mode & 0666) != 0666) faults_.insert("not open to every user");
        const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder_, name.c_str());
        if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED)
            faults_.insert("not listening");
        ::close(s);
    }

    int folder_, watch_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    int appeared_ = 0;
    std::set<std::string> faults_;
};

// Clients that ask while the service starts and stops again and again are
// told it is not running or busy, or are answered, never refused access:
// the pipe is never there with other rights than its own. Every socket the
// starts make takes the pipe's name whole (watched in the pipe folder), so
// there is no moment a client could be refused, however short.
TEST_F(PipeServerPipes, fairness_AClientDuringAStartIsToldNotRunningNeverRefused) {
    fake_.open_gate();
    const mode_t mask = ::umask(022);  // the service's own
    start();  // the pipe folder, to watch
    server_.stop_pipe_server();
    const auto stop = flag("stop");
    auto clients = as_user(user_uid, [&] {
        return run_clients(8, 0, stop, [] { VXLX_pipe_client(50).get_activation_state(); });
    });
    PipeSocketWatch sockets(machine_.path("run/pipe"));
    for (int i = 0; i < 30; ++i) {
        start();
        std::this_thread::sleep_for(20ms);
        server_.stop_pipe_server();
        std::this_thread::sleep_for(5ms);
    }
    std::ofstream(stop) << "x";
    ::umask(mask);
    EXPECT_EQ(sockets.faults(), "30 appeared");
    const std::string seen = clients.get();
    std::cout << "clients across 30 starts and stops: " << seen << "\n";
    EXPECT_GT(count_in(seen, "answered"), 0u) << seen;
    std::istringstream failures(seen.substr(seen.find("lost")));
    std::string word;
    failures >> word >> word;
    for (std::string error; failures >> error >> word;) {
        const DWORD last = DWORD(std::stoul(error.substr(error.find('/') + 1)));
        EXPECT_NE(last, DWORD(ERROR_ACCESS_DENIED)) << seen;
    }
}

// Thousands of connections that come and go, some saying part of a request,
// cost another plain user nothing, and leave the service's threads and
// descriptors as they were.
TEST_F(PipeServerPipes, fairness_ThousandsOfConnectsAndClosesLeaveNothingBehind) {
    start();
    fake_.open_gate();
    settle();
    const auto before = test_support::counts_of(::getpid());
    const std::size_t stacks = test_support::thread_stacks();
    const auto stop = flag("stop"), go = flag("go");
    auto served = as_user(
        third_uid, [&] { return run_clients(4, 0, stop, [] { VXLX_pipe_client().get_activation_state(); }); }, go);
    auto churn = as_user(user_uid, [] {
        int made = 0;
        for (int i = 0; i < 2000; ++i) {
            const HANDLE pipe = connect_raw();
            if (pipe == INVALID_HANDLE_VALUE) continue;
            ++made;
            const std::uint8_t part[8] = {28};
            DWORD written = 0;
            if (i % 3 == 0) WriteFile(pipe, part, sizeof part, &written, nullptr);
            CloseHandle(pipe);
        }
        return "made " + std::to_string(made);
    }, go);
    std::ofstream(go) << "x";
    const std::string churned = churn.get();
    std::ofstream(stop) << "x";
    const std::string seen = served.get();
    EXPECT_EQ(churned, "made 2000");
    EXPECT_GT(count_in(seen, "answered"), 0u) << seen;
    EXPECT_EQ(count_in(seen, "lost"), 0u) << seen;
    EXPECT_EQ(count_in(seen, "refused"), 0u) << seen;
    // Idle workers end after 10 s.
    EXPECT_TRUE(test_support::thread_stacks_fall_to(stacks + 6));
    auto after = test_support::counts_of(::getpid());
    for (int i = 0; i < 300 && after.threads > before.threads + 2; ++i) {
        std::this_thread::sleep_for(100ms);
        after = test_support::counts_of(::getpid());
    }
    EXPECT_LE(after.threads, before.threads + 2) << describe(after) << " (before: " << describe(before) << ")";
    EXPECT_LE(after.descriptors, before.descriptors + 2) << describe(after) << " (before: " << describe(before) << ")";
}

// A slow client (its request written 300 ms or 1 s after it connected) beside
// another user's flood of silent connections is served every time: the room
// the flood's newcomers need comes from the flood's own silent connections,
// not from the one of the slow client.
TEST_F(PipeServerPipes, fairness_ASlowWriterBesideASilentFloodIsServed) {
    start();
    fake_.open_gate();
    settle();
    const auto stop = flag("stop"), flood_go = flag("flood"), go = flag("go"), flooding = flag("flooding");
    auto flood = as_user(flooder_uid, [&] {
        std::deque<HANDLE> pipes;
        for (std::uint64_t opened = 0; !std::filesystem::exists(stop); ++opened) {
            std::vector<HANDLE> one;
            if (!test_support::open_silent_pipes(VXLX_PIPE_NAME, 1, one).empty()) continue;
            pipes.push_back(one.front());
            if (pipes.size() > 2 * VXLX_PIPE_MAX_UNHANDLED) CloseHandle(pipes.front()), pipes.pop_front();
            if (opened == 2 * VXLX_PIPE_MAX_UNHANDLED) std::ofstream(flooding) << "x";
        }
        for (const HANDLE pipe : pipes) CloseHandle(pipe);
        return std::string("flooded");
    }, flood_go);
    auto slow = as_user(third_uid, [] {
        int answered = 0;
        for (const auto pause : {300ms, 300ms, 300ms, 1000ms, 1000ms, 1000ms}) {
            const HANDLE pipe = connect_raw();
            if (pipe == INVALID_HANDLE_VALUE) continue;
            std::this_thread::sleep_for(pause);
            const std::uint8_t nop[VXLX_PIPE_HEADER_SIZE] = {VXLX_PIPE_HEADER_SIZE};
            VXLX_pipe_header reply{};
            DWORD done = 0;
            if (WriteFile(pipe, nop, sizeof nop, &done, nullptr) &&
                VXLX_read_pipe_message(pipe, &reply, sizeof reply, done, 30000) && reply.status == 0)
                ++answered;
            CloseHandle(pipe);
        }
        return "answered " + std::to_string(answered) + " of 6";
    }, go);
    std::ofstream(flood_go) << "x";
    wait_for(flooding, flood);
    std::ofstream(go) << "x";
    EXPECT_EQ(slow.get(), "answered 6 of 6");
    std::ofstream(stop) << "x";
    EXPECT_EQ(flood.get(), "flooded");
}

// One user's request that runs long (it waits on something) does not hold
// another user to a part of the shared handlers while the rest idle: once
// it has run VXLX_PIPE_LONG_REQUEST_MS, the other user runs as many of its
// requests as it has.
TEST_F(PipeServerPipes, fairness_ALongRequestOfOneUserLeavesAnotherTheIdleHandlers) {
    start();
    fake_.open_gate();
    settle();
    const auto stop = flag("stop"), long_go = flag("long"), go = flag("go");
    fake_.gate_for(u"long");
    fake_.gate_for(u"other");
    auto waiting = as_user(flooder_uid, [] { return run_clients(1, 1, {}, [] { add_self(u"long", flooder_uid); }); },
                           long_go);
    constexpr int clients = int(VXLX_PIPE_SHARED_HANDLERS);
    auto other = looping_user(third_uid, u"other", clients, stop, go);
    std::ofstream(long_go) << "x";
    ASSERT_TRUE(fake_.wait_inside_of(u"long", 1));
    std::ofstream(go) << "x";
    EXPECT_TRUE(fake_.wait_inside_of(u"other", clients, 20s))
        << fake_.inside_of(u"other") << " of " << clients << " beside one long request";
    expect_none_lost(stop, {&waiting, &other});
}
