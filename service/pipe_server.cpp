// The pipe server: listener, workers, reading a request whole,
// the caller's identity, dispatch and the one reply.

#include "pipe_server.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "util/byte_buffer.h"
#include "util/trace_scope.h"
#include "vxlx/crypt_events.h"
#include "vxlx/error.h"
#include "vxlx/pipe_protocol.h"
#include "vxlx/pipe_wait.h"
#include "vxlx/secure.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/identity.h"
#include "win32/pipes.h"
#include "win32/security.h"
#include "win32/sync.h"
#include "win32/threads.h"

namespace {

constexpr DWORD first_read = 4096;
constexpr DWORD nop_wait_ms = 5000;
constexpr auto long_wait = std::chrono::seconds(30);
// How long a worker without a connection stays for the next one.
constexpr auto worker_idle = std::chrono::seconds(10);
constexpr auto knock_pause = std::chrono::milliseconds(10);
constexpr WCHAR started_event_base[] = u"Vaultrix.Lx.PipeStarted";

class OwnedDescriptor {
public:
    explicit OwnedDescriptor(const WCHAR* sddl) {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                  &descriptor_, nullptr))
            descriptor_ = nullptr;
    }
    ~OwnedDescriptor() {
        if (descriptor_) LocalFree(descriptor_);
    }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    PSECURITY_DESCRIPTOR get() const noexcept { return descriptor_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// Who the client is, from its token while the thread impersonates it (the
// platform lets a server do so once it has read from the client).
bool learn_caller(HANDLE instance, VXLX_pipe_caller& caller, std::vector<std::uint8_t>& user) {
    if (!ImpersonateNamedPipeClient(instance)) return false;
    const win32::Principal principal = win32::principal_of(win32::caller_identity());
    RevertToSelf();
    const auto& sid = principal.user.bytes();
    caller.sid.set_sid(sid.data(), sid.size());
    caller.administrator = principal.administrator;
    caller.local_system = principal.local_system;
    user.assign(sid.begin(), sid.end());
    return true;
}

// Whether some of a message is there to be read, without waiting for it.
bool request_waiting(HANDLE instance) {
    DWORD available = 0;
    return PeekNamedPipe(instance, nullptr, 0, nullptr, &available, nullptr) && available != 0;
}

// The worker's thread has ended once the wait returns.
void join(HANDLE thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

HANDLE make_started_event() {
    OwnedDescriptor open_to_all(u"D:NO_ACCESS_CONTROL");
    SECURITY_ATTRIBUTES security{sizeof security, open_to_all.get(), FALSE};
    return CreateEventW(&security, TRUE, FALSE,
                        VXLX_crypt_events::event_name(started_event_base).c_str());
}

}  // namespace

VXLX_pipe_server::VXLX_pipe_server(VXLX_host& host, VXRDR_host& reader_host,
                                   VXLX_client_manager_factory make_manager)
    : host_(host), reader_host_(reader_host), make_manager_(std::move(make_manager)),
      started_(make_started_event()) {}

VXLX_pipe_server::~VXLX_pipe_server() {
    stop_pipe_server();
    if (started_) CloseHandle(started_);
}

void VXLX_pipe_server::start_pipe_server() {
    VXLX_trace_scope scope("VXLX_pipe_server::start_pipe_server");
    if (listener_.joinable()) return;
    stop_ = false;
    listener_finished_ = false;
    try {
        listener_ = std::thread([this] {
            pipe_listen();
            listener_finished_ = true;
        });
    } catch (const std::system_error&) {
        VXLX_throw(VXLX_ERROR_WORKER_START);
    }
}

// The listener may be waiting for a client: one NOP exchange of our own
// wakes it, and the other waits listen to the condition variables.
void VXLX_pipe_server::wake_listener() noexcept {
    {
        const std::lock_guard lock(mutex_);
        changed_.notify_all();
        work_.notify_all();
    }
    std::uint8_t nop[VXLX_PIPE_HEADER_SIZE] = {VXLX_PIPE_HEADER_SIZE};
    DWORD read = 0;
    CallNamedPipeW(VXLX_PIPE_NAME, nop, sizeof nop, nop, sizeof nop, &read, nop_wait_ms);
}

void VXLX_pipe_server::stop_pipe_server() noexcept {
    if (!listener_.joinable()) return;
    VXLX_trace_scope scope("VXLX_pipe_server::stop_pipe_server");
    stop_ = true;
    // The NOP can fail (no instance made yet, or every instance busy):
    // knock until the listener has ended.
    while (!listener_finished_) {
        wake_listener();
        if (!listener_finished_) std::this_thread::sleep_for(knock_pause);
    }
    listener_.join();
    wait_for_connections();
}

void VXLX_pipe_server::wait_for_connections() noexcept {
    std::unique_lock lock(mutex_);
    // Waits for a request or for a handler end at once; idle workers end;
    // the others take what is still queued and end.
    for (Connection& c : connections_) {
        if (!move(c, Stage::closed)) continue;
        DisconnectNamedPipe(c.instance);
        c.turn.notify_one();
    }
    work_.notify_all();
    const auto all_done = [this] { return running_workers() == 0; };
    if (!changed_.wait_for(lock, long_wait, all_done)) {
        VXLX_trace_scope scope("VXLX_pipe_server::stop_pipe_server");
        scope.print("Waiting for pipe connections still being served\n");
        changed_.wait(lock, all_done);
    }
    lock.unlock();
    reap_workers();
}

std::size_t VXLX_pipe_server::running_workers() const {
    return static_cast<std::size_t>(std::count_if(workers_.begin(), workers_.end(),
                                                  [](const Worker& w) { return !w.done; }));
}

std::list<VXLX_pipe_server::Worker> VXLX_pipe_server::take_finished_workers() {
    std::list<Worker> finished;
    for (auto it = workers_.begin(); it != workers_.end();) {
        const auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), workers_, it);
        it = next;
    }
    return finished;
}

std::size_t VXLX_pipe_server::reap_workers() {
    std::list<Worker> finished;
    std::size_t running = 0;
    {
        const std::lock_guard lock(mutex_);
        finished = take_finished_workers();
        running = workers_.size();
    }
    for (const Worker& w : finished) join(w.thread);
    return running;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto give_way_age = std::chrono::milliseconds(VXLX_PIPE_GIVE_WAY_AGE_MS);
constexpr auto long_request = std::chrono::milliseconds(VXLX_PIPE_LONG_REQUEST_MS);

}  // namespace

bool VXLX_pipe_server::move(Connection& connection, Stage to) {
    static constexpr struct {
        Stage from, to;
    } moves[] = {
        {Stage::queued, Stage::reading},        {Stage::queued, Stage::closed},
        {Stage::reading, Stage::giving_way},    {Stage::reading, Stage::requested},
        {Stage::reading, Stage::closed},        {Stage::giving_way, Stage::staying},
        {Stage::giving_way, Stage::requested},  {Stage::giving_way, Stage::closed},
        {Stage::staying, Stage::requested},     {Stage::staying, Stage::closed},
        {Stage::requested, Stage::granted},     {Stage::requested, Stage::closed},
        {Stage::granted, Stage::served},
    };
    for (const auto& m : moves)
        if (m.from == connection.stage && m.to == to) {
            connection.stage = to;
            return true;
        }
    return false;
}

bool VXLX_pipe_server::counted(Stage stage) {
    return stage == Stage::queued || stage == Stage::reading || stage == Stage::requested;
}

bool VXLX_pipe_server::take_handler_slot(Connection& connection, const VXLX_pipe_caller& caller,
                                         const std::vector<std::uint8_t>& user) {
    std::unique_lock lock(mutex_);
    connection.caller = caller;
    connection.user = user;
    // Its request came as it was asked for its place: it counts again.
    if (!move(connection, Stage::requested)) return false;  // closed by the stop
    // A newcomer queued for this worker, which stays here, needs another.
    if (queue_needs_worker()) start_worker();
    changed_.notify_all();  // the oldest silent one may be another now
    for (;;) {
        const Clock::time_point parts_change = grant_handlers();
        if (connection.stage != Stage::requested) break;
        if (parts_change == Clock::time_point::max()) connection.turn.wait(lock);
        else connection.turn.wait_until(lock, parts_change);
        if (connection.stage != Stage::requested) break;
    }
    return connection.stage == Stage::granted;
}

Clock::time_point VXLX_pipe_server::grant_handlers() {
    bool granted = false;
    const auto now = Clock::now();
    auto parts_change = Clock::time_point::max();
    // Users with a request in, waiting or running and not long yet: while
    // there are two or more, none gets a handler past its even part of the
    // shared ones.
    std::set<std::vector<std::uint8_t>> active;
    for (const Connection& c : connections_) {
        if (c.stage == Stage::requested) active.insert(c.user);
        if (c.stage != Stage::granted || now - c.granted_at >= long_request) continue;
        active.insert(c.user);
        parts_change = std::min(parts_change, c.granted_at + long_request);
    }
    const std::size_t cap = active.size() > 1
                                ? std::max<std::size_t>(1, VXLX_PIPE_SHARED_HANDLERS / active.size())
                                : VXLX_PIPE_MAX_HANDLERS;
    while (handlers_ < VXLX_PIPE_MAX_HANDLERS) {
        Connection* next = nullptr;
        std::size_t fewest = 0;
        for (Connection& c : connections_) {
            if (c.stage != Stage::requested) continue;
            const auto held = held_.find(c.user);
            const std::size_t holds = held == held_.end() ? 0 : held->second;
            if (holds >= cap) continue;
            if (!next || holds < fewest) next = &c, fewest = holds;
            if (fewest == 0) break;
        }
        if (!next) break;
        move(*next, Stage::granted);
        next->granted_at = now;
        ++handlers_;
        ++held_[next->user];
        next->turn.notify_one();
        granted = true;
        parts_change = std::min(parts_change, now + long_request);
    }
    if (granted) changed_.notify_all();  // a place among the counted is free
    return parts_change;
}

std::size_t VXLX_pipe_server::counted() const {
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                  [](const Connection& c) { return counted(c.stage); }));
}

std::vector<VXLX_pipe_server::Connection*> VXLX_pipe_server::giving_way_order(std::size_t count) {
    std::map<ULONG, std::deque<Connection*>> silent_of;  // each process's, oldest first
    for (Connection& c : connections_)
        if (c.stage == Stage::reading) silent_of[c.process].push_back(&c);
    std::vector<Connection*> order;
    while (order.size() < count) {
        std::deque<Connection*>* most = nullptr;
        for (auto& [process, silent] : silent_of) {
            if (silent.empty()) continue;
            if (!most || silent.size() > most->size() ||
                (silent.size() == most->size() && silent.front()->since < most->front()->since))
                most = &silent;
        }
        if (!most) break;
        order.push_back(most->front());
        most->pop_front();
    }
    return order;
}

std::optional<Clock::time_point> VXLX_pipe_server::room_at(std::size_t coming) {
    const std::size_t now_counted = counted();
    if (now_counted + coming < VXLX_PIPE_MAX_UNHANDLED) return Clock::time_point::min();
    // Each newcomer past the bound takes the place of one that gives way,
    // once each of those has been there long enough.
    const std::size_t needed = now_counted + coming + 1 - VXLX_PIPE_MAX_UNHANDLED;
    const std::vector<Connection*> order = giving_way_order(needed);
    if (order.size() < needed) return std::nullopt;
    auto at = Clock::time_point::min();
    for (const Connection* c : order) at = std::max(at, c->since + give_way_age);
    return at;
}

bool VXLX_pipe_server::room_for(std::size_t coming) {
    const auto at = room_at(coming);
    return at && *at <= Clock::now();
}

bool VXLX_pipe_server::ask_for_room() {
    const std::vector<Connection*> first = giving_way_order(1);
    if (first.empty() || Clock::now() - first.front()->since < give_way_age) return false;
    Connection& asked = *first.front();
    move(asked, Stage::giving_way);
    // A read that waits ends now; one not begun yet sees the stage first.
    CancelIoEx(asked.instance, nullptr);
    return true;
}

// Room comes with a connection that ends, gets a handler or sends its
// request, or with a silent one growing old enough to give way.
bool VXLX_pipe_server::wait_for_room() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_) return false;
        const auto at = room_at(0);
        if (at && *at <= Clock::now()) return true;
        if (at) changed_.wait_until(lock, *at);
        else changed_.wait(lock);
    }
}

void VXLX_pipe_server::release_handler_slot(Connection& connection) noexcept {
    const std::lock_guard lock(mutex_);
    move(connection, Stage::served);
    --handlers_;
    if (const auto held = held_.find(connection.user); held != held_.end() && --held->second == 0)
        held_.erase(held);
    grant_handlers();
    changed_.notify_all();
}

bool VXLX_pipe_server::pause_unless_stopped(DWORD ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void VXLX_pipe_server::pipe_listen() {
    VXLX_trace_scope scope("VXLX_pipe_server::pipe_listen");
    const OwnedDescriptor descriptor(VXLX_PIPE_SDDL);
    if (!descriptor.get()) {
        scope.print("No security descriptor for the pipe: serving nothing\n");
        return;
    }
    SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), TRUE};
    const auto make_instance = [&security] {
        return CreateNamedPipeW(VXLX_PIPE_NAME, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                PIPE_UNLIMITED_INSTANCES, first_read, first_read, 0, &security);
    };
    DWORD retry_ms = VXLX_PIPE_RETRY_FIRST_MS;
    HANDLE listening = INVALID_HANDLE_VALUE;
    while (!stop_) {
        if (listening == INVALID_HANDLE_VALUE) {
            // Every counted connection has its request in: newcomers find
            // the pipe busy until one of them gets a handler.
            if (!wait_for_room()) break;
            listening = make_instance();
            if (listening == INVALID_HANDLE_VALUE) {
                scope.print("Error [%08x]: no pipe instance, trying again in %u ms\n",
                            GetLastError(), retry_ms);
                if (pause_unless_stopped(retry_ms)) break;
                retry_ms = std::min(retry_ms * 2, VXLX_PIPE_RETRY_LAST_MS);
                continue;
            }
            retry_ms = VXLX_PIPE_RETRY_FIRST_MS;
        }
        reap_workers();
        SetEvent(started_);
        const bool connected =
            ConnectNamedPipe(listening, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        const HANDLE served = std::exchange(listening, INVALID_HANDLE_VALUE);
        if (!connected) {
            CloseHandle(served);
            continue;
        }
        // The next instance exists before this one can be closed, so the
        // name is never without one while the server runs: a client that
        // found none would take the service for absent. Without room it is
        // made at the top of the loop once there is (the connections counted
        // keep the name meanwhile), as is one that could not be made here.
        bool room = false;
        {
            const std::lock_guard lock(mutex_);
            room = room_for(1);
        }
        if (!stop_ && room) listening = make_instance();
        if (!hand_over(served)) {
            DisconnectNamedPipe(served);
            CloseHandle(served);
        }
    }
    if (listening != INVALID_HANDLE_VALUE) CloseHandle(listening);
    ResetEvent(started_);
}

// Each idle worker takes one queued connection, and so does each worker
// whose connection gives way for the newcomer: a connection beyond them gets
// a worker of its own. So the workers are as many as the connections, not
// more for each that gave way.
bool VXLX_pipe_server::hand_over(HANDLE instance) {
    const std::lock_guard lock(mutex_);
    while (counted() >= VXLX_PIPE_MAX_UNHANDLED && ask_for_room()) {
    }
    Connection& connection = connections_.emplace_back();
    connection.instance = instance;
    if (!GetNamedPipeClientProcessId(instance, &connection.process)) connection.process = 0;
    connection.since = Clock::now();
    waiting_.push_back(&connection);
    if (!queue_needs_worker()) {
        work_.notify_one();
        return true;
    }
    if (start_worker()) return true;
    waiting_.pop_back();
    connections_.pop_back();
    return false;
}

bool VXLX_pipe_server::queue_needs_worker() const {
    const auto giving_way = static_cast<std::size_t>(std::count_if(
        connections_.begin(), connections_.end(), [](const Connection& c) { return c.stage == Stage::giving_way; }));
    return waiting_.size() > idle_workers_ + giving_way + returning_;
}

void VXLX_pipe_server::stay(Connection& connection) {
    move(connection, Stage::staying);
    if (queue_needs_worker()) start_worker();
}

bool VXLX_pipe_server::start_worker() {
    Worker& worker = workers_.emplace_back();
    worker.server = this;
    worker.thread = CreateThread(nullptr, 0, pipe_worker_thread, &worker, 0, nullptr);
    if (worker.thread) return true;
    workers_.pop_back();
    return false;
}

DWORD VXLX_pipe_server::pipe_worker_thread(LPVOID worker) {
    Worker& self = *static_cast<Worker*>(worker);
    self.server->pipe_worker(self);
    return 0;
}

// Serves queued connections until none has come for a while, or the
// server stops with none left queued.
void VXLX_pipe_server::pipe_worker(Worker& worker) noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (waiting_.empty()) {
            if (stop_) break;
            ++idle_workers_;
            const bool woken =
                work_.wait_for(lock, worker_idle, [this] { return stop_ || !waiting_.empty(); });
            --idle_workers_;
            if (!woken) break;
            continue;
        }
        Connection& connection = *waiting_.front();
        waiting_.pop_front();
        // Unless the stop closed it. Read now, it may be asked for its place:
        // the listener may be waiting for one that may.
        if (move(connection, Stage::reading)) changed_.notify_all();
        lock.unlock();
        const bool returning = serve_connection(connection);
        lock.lock();
        if (returning) --returning_;
    }
    // Those that ended before this one are joined here, so the handles of a
    // burst's workers go with it and not at the next client.
    std::list<Worker> ended = take_finished_workers();
    worker.done = true;
    changed_.notify_all();
    lock.unlock();
    for (const Worker& w : ended) join(w.thread);
}

bool VXLX_pipe_server::serve_connection(Connection& connection) noexcept {
    const HANDLE instance = connection.instance;
    std::list<Connection> ended;  // keeps the connection until its worker is done with it
    bool gave_way = false;
    do {
        try {
            serve_pipe_client(connection);
        } catch (...) {
            VXLX_trace_scope scope("VXLX_pipe_server::pipe_client_thread");
            scope.print("A request ended without a reply\n");
        }
    } while (!let_go(connection, ended, gave_way));
    FlushFileBuffers(instance);
    DisconnectNamedPipe(instance);
    CloseHandle(instance);
    return gave_way;
}

// Counted no longer before it is closed: neither making room nor the stop
// must ever reach a closed handle. The look that let a silent connection go
// and its close are two steps: a request written between them was written
// successfully, so its client waits for the answer and would never send it
// again. So once the place is given up, the last thing before the close is
// another look, and a request found then is served after all.
bool VXLX_pipe_server::let_go(Connection& connection, std::list<Connection>& ended, bool& gave_way) {
    std::unique_lock lock(mutex_);
    gave_way = connection.stage == Stage::giving_way;
    // Its worker still comes for the newcomer that made it give way.
    if (gave_way) ++returning_;
    const auto it = std::find_if(connections_.begin(), connections_.end(),
                                 [&connection](const Connection& c) { return &c == &connection; });
    ended.splice(ended.end(), connections_, it);
    changed_.notify_all();
    lock.unlock();
    if (!gave_way || !request_waiting(connection.instance)) return true;
    lock.lock();
    if (stop_) return true;
    --returning_;
    gave_way = false;
    connections_.splice(connections_.end(), ended);
    stay(connection);
    return false;
}

// The whole message: a first read of 4096 bytes, then what the pipe says is
// left of it. The platform refuses a message over its cap before anything
// is allocated. Clients write their request at once: one that has not come
// within the bound is not waited for (nor one disconnected meanwhile by the
// server's stop).
bool VXLX_pipe_server::read_request(Connection& connection, VXLX_byte_buffer& request) {
    std::uint8_t block[first_read];
    DWORD got = 0;
    bool more = false;
    const bool read = read_first_part(connection, block, got, more);
    request.append(block, got);
    vxlx::secure_zero(block, sizeof block);
    if (!read) return false;
    return !more && got != first_read ? true : read_rest(connection.instance, request);
}

// A connection asked for its place gives it up unless its request is there:
// that is decided here, where it is read, so a request that came is never
// dropped.
bool VXLX_pipe_server::read_first_part(Connection& connection, std::uint8_t* block, DWORD& got, bool& more) {
    const HANDLE instance = connection.instance;
    const auto asked = [this, &connection] {
        const std::lock_guard lock(mutex_);
        return connection.stage == Stage::giving_way;
    };
    BOOL whole =
        VXLX_read_pipe_message_overlapped(instance, block, first_read, got, VXLX_PIPE_REQUEST_WAIT_MS, asked);
    if (!whole && GetLastError() == ERROR_OPERATION_ABORTED) {
        if (!request_waiting(instance)) return false;
        {
            const std::lock_guard lock(mutex_);
            stay(connection);
        }
        whole = VXLX_read_pipe_message_overlapped(instance, block, first_read, got, VXLX_PIPE_REQUEST_WAIT_MS);
    }
    more = !whole && GetLastError() == ERROR_MORE_DATA;
    return whole || more;
}

bool VXLX_pipe_server::read_rest(HANDLE instance, VXLX_byte_buffer& request) {
    DWORD left = 0;
    if (!PeekNamedPipe(instance, nullptr, 0, nullptr, nullptr, &left)) return false;
    if (left == 0) return true;
    std::uint8_t* rest = request.reserve(left);
    DWORD read = 0;
    return VXLX_read_pipe_message_overlapped(instance, rest, left, read, VXLX_PIPE_REQUEST_WAIT_MS) &&
           read == left;
}

// A connection without its request in time, that gave its place, or still
// without a handler when the server stops, is closed unanswered: it has
// changed nothing. The caller is learnt once the request is read.
void VXLX_pipe_server::serve_pipe_client(Connection& connection) {
    const HANDLE instance = connection.instance;
    VXLX_byte_buffer request;
    if (!read_request(connection, request)) return;
    VXLX_pipe_caller caller;
    std::vector<std::uint8_t> user;
    if (!learn_caller(instance, caller, user)) return;
    if (!take_handler_slot(connection, caller, user)) return;
    const HandlerSlot slot(*this, connection);
    VXLX_byte_buffer reply;
    if (!dispatch_pipe_request({request.data(), request.length()}, caller, reply)) return;
    DWORD written = 0;
    VXLX_write_pipe_overlapped(instance, reply.data(), reply.length(), written);
}

bool VXLX_pipe_server::dispatch_pipe_request(std::span<const std::uint8_t> request,
                                             const VXLX_pipe_caller& caller,
                                             VXLX_byte_buffer& reply) {
    if (request.size() < VXLX_PIPE_HEADER_SIZE) return false;
    const auto header = request.first<VXLX_PIPE_HEADER_SIZE>();
    VXLX_byte_buffer payload;
    DWORD status = 0;
    try {
        const VXLX_pipe_request_view view = VXLX_accept_pipe_request(request);
        if (view.command != VXLX_PIPE_NOP) {
            const std::shared_ptr<vxlx::ClientManagerOps> manager = make_manager_();
            status = run_pipe_handler(view.command, view.payload, caller, *manager, host_, payload);
        }
    } catch (const VXLX_error& error) {
        status = error.code();
    }
    try {
        VXLX_build_pipe_reply(header, status, {payload.data(), payload.length()}, reply);
    } catch (const VXLX_error&) {
        return false;  // no memory for the reply
    }
    return true;
}
