#pragma once
// The service's end of the client pipe: a listener thread that makes one
// pipe instance per client and hands each connected instance to a worker
// thread, which reads the request whole, learns who the caller is,
// dispatches and answers once. A worker serves one connection at a time and
// waits a while for the next before it ends; a connection that neither an
// idle worker nor one whose connection gives way for it can take gets a new
// one. Every request gets its own client manager from the factory.
//
// Limits: a connection that has not delivered its request within
// VXLX_PIPE_REQUEST_WAIT_MS is closed; at most VXLX_PIPE_MAX_HANDLERS
// handlers run at once, shared by user: a freed handler goes to the waiting
// request of the user who holds fewest, and while another user has a request
// in (waiting, or running and not yet VXLX_PIPE_LONG_REQUEST_MS old), a user
// runs at most its even part of VXLX_PIPE_SHARED_HANDLERS. Who a caller is,
// is learnt from the connection once its request is read.
// Connections with no handler yet hold a thread each, so at most
// VXLX_PIPE_MAX_UNHANDLED of them are kept: past it a silent one that has
// been there VXLX_PIPE_GIVE_WAY_AGE_MS is asked to give way, the oldest of
// the client process holding most silent ones (its worker decides, so a
// request that has come is served all the same); while none may, no instance
// listens until one of them may or gets a handler, and newcomers find the
// pipe busy. A request that reached the service is never dropped to make
// room. A worker waits for its request on one overlapped
// read, nothing running meanwhile. A request over the platform's message cap
// is dropped without a reply. An instance that cannot be made is tried again
// with a growing pause. Stopping disconnects the connections still waiting
// for their request or for a handler, which ends their waits at once, then
// joins the listener and every running handler.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "pipe_handlers.h"
#include "vxlx/client_manager_ops.h"
#include "win32/types.h"

class VXLX_byte_buffer;
class VXLX_host;
class VXRDR_host;

inline constexpr std::size_t VXLX_PIPE_MAX_HANDLERS = 64;
inline constexpr std::size_t VXLX_PIPE_MAX_UNHANDLED = 2 * VXLX_PIPE_MAX_HANDLERS;
// While two or more users have a request in (waiting, or running and not yet
// long), they share this many handlers evenly, each running at most its part
// (at least one): the service's work goes fastest a few requests at a time,
// so one user's many requests would otherwise leave another's a small part
// of it however the handlers are shared out, and the more users share, the
// longer each request takes. A user alone may run up to VXLX_PIPE_MAX_HANDLERS.
inline constexpr std::size_t VXLX_PIPE_SHARED_HANDLERS = 16;
// Clients write their request as soon as they are connected.
inline constexpr DWORD VXLX_PIPE_REQUEST_WAIT_MS = 5000;
// Only a connection that has been there this long without its request is
// asked to give way: one whose request is still on its way (its client
// connected a moment ago) is never taken for silent and dropped.
inline constexpr DWORD VXLX_PIPE_GIVE_WAY_AGE_MS = 100;
// A request that has run this long is long (it waits on something, such as
// a paused conversion): its user is not counted among those sharing the
// handlers for it, so it does not hold others to a part while handlers idle.
inline constexpr DWORD VXLX_PIPE_LONG_REQUEST_MS = 2000;
inline constexpr DWORD VXLX_PIPE_RETRY_FIRST_MS = 1000;
inline constexpr DWORD VXLX_PIPE_RETRY_LAST_MS = 30000;
// The descriptor of the instances: guests, anonymous and network logons
// refused; authenticated users read, write and execute; administrators all.
inline constexpr WCHAR VXLX_PIPE_SDDL[] =
    u"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(D;OICI;GA;;;NU)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)";

// A manager for one request; tests hand out a fake they keep (an aliasing
// pointer that owns nothing).
using VXLX_client_manager_factory = std::function<std::shared_ptr<vxlx::ClientManagerOps>()>;

class VXLX_pipe_server {
public:
    // Both hosts are borrowed and outlive the server; `make_manager` gives
    // each request its client manager (the service's: a VXLX_client_manager
    // on the two hosts). Makes the started event.
    VXLX_pipe_server(VXLX_host& host, VXRDR_host& reader_host,
                     VXLX_client_manager_factory make_manager);
    // stop_pipe_server, then the event is closed.
    ~VXLX_pipe_server();
    VXLX_pipe_server(const VXLX_pipe_server&) = delete;
    VXLX_pipe_server& operator=(const VXLX_pipe_server&) = delete;

    // Starts the listener unless one runs; 0xE0050010 when it cannot.
    void start_pipe_server();
    // Ends the listener, closes the connections that have no handler yet
    // and waits for the running handlers; nothing without a listener.
    void stop_pipe_server() noexcept;

    // One request message from `caller` (what the connection thread does
    // after reading it). False when no reply is to be sent (a message under
    // 28 bytes, or no memory for the reply); else the reply is in `reply`.
    bool dispatch_pipe_request(std::span<const std::uint8_t> request,
                               const VXLX_pipe_caller& caller, VXLX_byte_buffer& reply);

    HANDLE started_event() const noexcept { return started_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Worker {
        VXLX_pipe_server* server = nullptr;
        HANDLE thread = nullptr;
        std::atomic<bool> done{false};
    };
    // Where a connection is between its connect and its end; the moves
    // between stages are those `move` allows.
    enum class Stage {
        queued,      // connected, no worker reads it yet
        reading,     // its worker waits for its request: silent, it may be asked for its place
        giving_way,  // asked for its place: its worker ends with it unless its request came
        staying,     // asked, but its request had begun: its worker stays with it
        requested,   // its request is in, waiting for a handler
        granted,     // a handler runs its request
        served,      // its handler has ended
        closed,      // disconnected by the stop before it had a handler
    };
    // A connection and what the server knows of it; under mutex_ but for
    // `instance`, `process` and `since`, which are fixed.
    struct Connection {
        HANDLE instance = nullptr;
        ULONG process = 0;  // the client's process, known at once
        Clock::time_point since;  // when it was connected
        Stage stage = Stage::queued;
        VXLX_pipe_caller caller;         // known once its request is read
        std::vector<std::uint8_t> user;  // the caller's SID, likewise
        Clock::time_point granted_at;    // when its handler began
        std::condition_variable turn;    // granted, or closed
    };
    // A handler granted with take_handler_slot, given back on every way out.
    class HandlerSlot {
    public:
        HandlerSlot(VXLX_pipe_server& server, Connection& connection)
            : server_(server), connection_(connection) {}
        ~HandlerSlot() { server_.release_handler_slot(connection_); }
        HandlerSlot(const HandlerSlot&) = delete;
        HandlerSlot& operator=(const HandlerSlot&) = delete;

    private:
        VXLX_pipe_server& server_;
        Connection& connection_;
    };

    // Under mutex_: moves `connection` to `to` when that is a move its stage
    // allows (a connection the stop closed stays closed); false otherwise.
    static bool move(Connection& connection, Stage to);
    // Counted against VXLX_PIPE_MAX_UNHANDLED: it holds a thread and has no
    // handler, and no other connection counts on its worker.
    static bool counted(Stage stage);
    void pipe_listen();
    // Until stopped (false) or a newcomer can be taken: fewer than the bound
    // are counted, or one of them may be asked for its place.
    bool wait_for_room();
    // Under mutex_: whether a newcomer beyond `coming` more can be taken,
    // and from when on (none: not until something changes).
    bool room_for(std::size_t coming);
    std::optional<std::chrono::steady_clock::time_point> room_at(std::size_t coming);
    // Counts a connected instance (asking for room under the bound) and
    // queues it for a worker, starting one when no worker is coming; false
    // (nothing queued or counted) when no worker can be started.
    bool hand_over(HANDLE instance);
    // Under mutex_: the queued connections outnumber the workers coming for
    // them, the idle ones and those whose connection was asked to give way
    // (still with it, or on their way back from closing it).
    bool queue_needs_worker() const;
    // Under mutex_: a new worker for the queue; false when none can start.
    bool start_worker();
    // Under mutex_: an asked connection whose request has begun keeps its
    // worker: the newcomer that counted on it gets another.
    void stay(Connection& connection);
    // Under mutex_: connections counted against the bound.
    std::size_t counted() const;
    // Under mutex_: the first `count` silent connections in the order they
    // are asked for their places: each the oldest of the client process
    // holding most silent connections then (the oldest first among equals),
    // so a flood of them makes room from itself, not from a slow client
    // beside it.
    std::vector<Connection*> giving_way_order(std::size_t count);
    // Under mutex_: asks the first silent connection of that order to give
    // way (its read is cancelled) once it has been there
    // VXLX_PIPE_GIVE_WAY_AGE_MS; false when there is none, or not yet.
    bool ask_for_room();
    static DWORD pipe_worker_thread(LPVOID worker);
    void pipe_worker(Worker& worker) noexcept;
    // True when the connection gave way: its worker, counted in returning_,
    // comes back for the queue.
    bool serve_connection(Connection& connection) noexcept;
    // After its worker served it, or it gave way: the connection counts no
    // longer (it goes to `ended`, kept for its worker), true; false when it
    // gave way and a request came after all (it is back, staying with its
    // worker, to be served). `gave_way` says which way it ended.
    bool let_go(Connection& connection, std::list<Connection>& ended, bool& gave_way);
    void serve_pipe_client(Connection& connection);
    // The whole request: its first part, read where the connection may give
    // way, then the rest of the message.
    bool read_request(Connection& connection, VXLX_byte_buffer& request);
    // The first read of the request, which ends early when the connection is
    // asked for its place: false, the connection giving way, unless some of
    // its request is there already. `more` when the message goes on.
    bool read_first_part(Connection& connection, std::uint8_t* block, DWORD& got, bool& more);
    static bool read_rest(HANDLE instance, VXLX_byte_buffer& request);
    // Workers whose thread has not finished; under mutex_.
    std::size_t running_workers() const;
    // Waits for the threads of finished workers and closes their handles;
    // the count of those still running.
    std::size_t reap_workers();
    // Under mutex_: the finished workers, taken out of workers_ to be joined.
    std::list<Worker> take_finished_workers();
    // The request is in and the caller known: waits for a handler; false
    // when the server stops first (nothing granted).
    bool take_handler_slot(Connection& connection, const VXLX_pipe_caller& caller,
                           const std::vector<std::uint8_t>& user);
    // Under mutex_: free handlers go to waiting requests, each to the user
    // holding fewest (the oldest request of that user first), none past its
    // part (see VXLX_PIPE_SHARED_HANDLERS). Returns when a running request
    // turns long, which may change the parts (max() when none will).
    Clock::time_point grant_handlers();
    void release_handler_slot(Connection& connection) noexcept;
    // Waits up to `ms` or until stopped; true when stopped.
    bool pause_unless_stopped(DWORD ms);
    void wake_listener() noexcept;
    void wait_for_connections() noexcept;

    VXLX_host& host_;
    VXRDR_host& reader_host_;
    VXLX_client_manager_factory make_manager_;
    HANDLE started_ = nullptr;
    std::thread listener_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> listener_finished_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable work_;  // a connection queued, or the stop
    std::list<Worker> workers_;     // under mutex_
    std::deque<Connection*> waiting_;   // queued, not yet taken by a worker; under mutex_
    std::list<Connection> connections_;  // until its worker ends with it, oldest first; under mutex_
    std::size_t idle_workers_ = 0;  // under mutex_
    std::size_t returning_ = 0;     // workers closing a connection that gave way; under mutex_
    std::size_t handlers_ = 0;      // under mutex_
    std::map<std::vector<std::uint8_t>, std::size_t> held_;  // handlers by user; under mutex_
};
