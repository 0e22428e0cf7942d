#pragma once
// The service's end of the client pipe: a listener thread that makes one
// pipe instance per client and hands each connected instance to a worker
// thread, which reads the request whole, learns who the caller is,
// dispatches and answers once. A worker serves one connection at a time and
// waits a while for the next before it ends; a connection no idle worker
// can take gets a new one. Every request gets its own client manager from
// the factory.
//
// Limits: a connection that has not delivered its request within
// VXLX_PIPE_REQUEST_WAIT_MS is closed; at most VXLX_PIPE_MAX_HANDLERS
// handlers run at once (a connection whose request is in waits for one to
// end), so idle clients cannot take the service's slots. Connections with
// no handler yet are bounded too, as they hold a thread each: one ordinary
// user holds at most VXLX_PIPE_MAX_UNHANDLED_PER_USER (its oldest idle one
// makes room for its newest) and ordinary users together
// VXLX_PIPE_MAX_UNHANDLED (the oldest idle one of whoever holds most makes
// room); a connection whose request is in is never dropped to make room, so
// when none of them is idle the newcomer is refused. One user may run as many
// clients at once as the service serves. Administrators and the system are
// not bounded. A worker waits for its request on one overlapped read,
// nothing running meanwhile. A request over the platform's message cap is
// dropped without a reply. An instance that cannot be made is tried again
// with a growing pause. Stopping disconnects the connections still waiting
// for their request or for a slot, which ends their waits at once, then
// joins the listener and every running handler.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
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
inline constexpr std::size_t VXLX_PIPE_MAX_UNHANDLED_PER_USER = VXLX_PIPE_MAX_HANDLERS;
// Clients write their request as soon as they are connected.
inline constexpr DWORD VXLX_PIPE_REQUEST_WAIT_MS = 5000;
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
    struct Worker {
        VXLX_pipe_server* server = nullptr;
        HANDLE thread = nullptr;
        std::atomic<bool> done{false};
    };
    // A slot taken with take_handler_slot, given back on every way out.
    class HandlerSlot {
    public:
        explicit HandlerSlot(VXLX_pipe_server& server) noexcept : server_(server) {}
        ~HandlerSlot() { server_.release_handler_slot(); }
        HandlerSlot(const HandlerSlot&) = delete;
        HandlerSlot& operator=(const HandlerSlot&) = delete;

    private:
        VXLX_pipe_server& server_;
    };

    // A connection without a handler yet, and whose it is.
    struct Unhandled {
        HANDLE instance;
        VXLX_pipe_caller caller;
        std::vector<std::uint8_t> user;  // the caller's SID
        bool requested = false;          // its request is in: never dropped for room
    };

    void pipe_listen();
    // Counts a connected instance (making room under the bounds) and
    // queues it for a worker, starting one when none is idle; false
    // (nothing queued or counted) when no worker can be started.
    bool hand_over(Unhandled connection);
    // Under mutex_: disconnects the oldest idle connection (no request in
    // yet) of the ordinary user holding most of them (of `user` when given);
    // false when that user has none idle.
    bool make_room(const std::vector<std::uint8_t>* user);
    // Its request is in: the connection is no longer idle.
    void mark_requested(HANDLE instance);
    // Under mutex_: the instance no longer counts as without a handler;
    // false when it was disconnected to make room meanwhile.
    bool forget_unhandled(HANDLE instance);
    static DWORD pipe_worker_thread(LPVOID worker);
    void pipe_worker(Worker& worker) noexcept;
    void serve_connection(const Unhandled& connection) noexcept;
    void serve_pipe_client(const Unhandled& connection);
    // Workers whose thread has not finished; under mutex_.
    std::size_t running_workers() const;
    // Waits for the threads of finished workers and closes their handles;
    // the count of those still running.
    std::size_t reap_workers();
    // Under mutex_: the finished workers, taken out of workers_ to be joined.
    std::list<Worker> take_finished_workers();
    // Waits until fewer than the cap of handlers run and counts this one;
    // false when the server stops first or the connection was disconnected
    // to make room (nothing counted).
    bool take_handler_slot(HANDLE instance);
    void release_handler_slot() noexcept;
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
    std::deque<Unhandled> waiting_;   // connected, not yet taken by a worker; under mutex_
    std::list<Unhandled> unhandled_;  // no handler yet, oldest first; under mutex_
    std::size_t idle_workers_ = 0;  // under mutex_
    std::size_t handlers_ = 0;      // under mutex_
};
