#pragma once
// A Unix-socket server shared by local users that may be hostile. Every
// connection without a request in service waits in one poller (epoll),
// costing no thread: a new one until its first request begins (one that has
// sent nothing within the bound is closed), an ordinary user's between
// requests as long as it likes (the machine's own keep the thread that
// served their first request until they end, so their requests pass no
// poller). A thread serves only a request in progress, and one
// ordinary user has at most its share of them at once; its other begun
// requests wait their turn in the poller's queue. Each request must arrive
// whole, and each reply be taken, within the bounds. What one ordinary user
// holds is bounded (by the peer's credentials), ordinary users together
// leave descriptors for the machine's own processes (root, the LocalSystem
// uids, the daemon's user, which the services run as), and a connection over
// a bound is told why and closed; nobody else notices. A connection whose
// peer has gone stops counting at once. Threads that served a request stay a
// while for the next one. Used for the kernel host's data socket, the
// service manager's socket and the admin socket. Stopping is two steps so
// the kernel host can halt its kernel in between: disconnect() ends
// accepting and wakes every thread blocked on a connection; join() waits for
// them and ends what the connections kept.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "machine/unix_socket.h"

namespace machine {

struct ConnectionBounds {
    // Held at once by everyone (the admin socket's few); else only the
    // process's descriptors bound them.
    std::size_t max_connections = std::numeric_limits<std::size_t>::max();
    // Held at once by one ordinary user (not one of the machine's own).
    std::size_t per_user = 64;
    // Requests of one ordinary user in service at once, a thread each; its
    // other begun requests wait for one of these to end.
    std::size_t busy_per_user = 16;
    // Of the process's descriptor limit (RLIMIT_NOFILE when the server
    // starts), what the ordinary users' connections, on every socket of the
    // process together, always leave: room for the machine's own
    // connections and the files the process opens.
    std::size_t kept_descriptors = 0;
    // A new connection sends its first request's first byte by then, and
    // every request arrives whole within it of its first byte being read,
    // however its bytes trickle (the connection's receive time-out,
    // SO_RCVTIMEO, which the serving side reads as the whole request's
    // bound).
    std::chrono::milliseconds request_wait{5000};
    // A reply not taken whole within it is dropped with its connection (the
    // send time-out, SO_SNDTIMEO, which UnixSocket::send_all reads as the
    // whole send's bound).
    std::chrono::milliseconds reply_wait{5000};
    // How long a thread without a request stays for the next one.
    std::chrono::milliseconds worker_idle{10000};
    // Connections whose peer has gone that threads end at once (closing
    // what they kept, the handles above all), for every user together: the
    // others wait in line for one of these to finish, so however many
    // connections end together they cost the process this many threads.
    std::size_t ending_at_once = 4;
};

// What a connection keeps between its requests (handles, who its peer is).
// Made at the connection's first request, on a serving thread; destroyed on
// one too, or by join(), so it may close what it holds.
class Conversation {
public:
    virtual ~Conversation() = default;
    // Serves the request whose first bytes have come, and any whose bytes it
    // read with them; true when the connection goes on (nothing of a next
    // request kept: it rests until its peer sends again), false when it ends.
    virtual bool serve(const UnixSocket& connection) = 0;
};

class SocketServer {
public:
    // Null when nothing is to be served (no peer, say): the connection ends.
    using Begin = std::function<std::unique_ptr<Conversation>(const UnixSocket& connection)>;
    // Tells a connection over its bound why it is closed (a short write
    // that never blocks).
    using Refuse = std::function<void(const UnixSocket& connection)>;

    // Null (and errno set) when the socket cannot be made.
    static std::unique_ptr<SocketServer> start(const std::filesystem::path& path, mode_t mode,
                                               ConnectionBounds bounds, Begin begin,
                                               Refuse refuse = {});
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    void disconnect();
    void join();

private:
    enum class State {
        resting,  // in the poller, waiting for its peer
        ready,    // a request begun, waiting for a thread
        serving,  // a thread has it
        ending,   // its peer gone: a thread ends what it kept
    };
    struct Connection {
        std::uint64_t id = 0;
        UnixSocket socket;
        std::uint32_t uid = 0;
        bool own = false;      // one of the machine's own processes
        bool counted = true;   // against the bounds, until its peer is seen gone
        bool begun = false;    // has had a request
        State state = State::resting;
        std::unique_ptr<Conversation> conversation;
    };
    struct User {
        std::set<std::uint64_t> held;  // counted connections
        std::size_t busy = 0;          // requests in service (ordinary users)
    };
    struct Worker {
        std::thread thread;
        std::condition_variable wake;
        Connection* job = nullptr;  // under mutex_
        bool done = false;          // under mutex_
    };

    SocketServer(UnixSocket listener, std::filesystem::path path, ConnectionBounds bounds,
                 Begin begin, Refuse refuse);
    void poll_loop();
    // False when the process had no descriptor left for it.
    bool accept_one();
    // The poller's word on a resting connection: a request begun, or its end.
    void on_event(std::uint64_t id, std::uint32_t events);
    // Newcomers past their bound without a request are closed.
    void expire_newcomers();
    // Counts the connection when its owner is within the bounds (a user at
    // its bound first has its gone peers let go).
    bool admit(Connection& c);
    // Under mutex_: the user's connections whose peer has hung up stop
    // counting.
    void let_go_hung_up(std::uint32_t uid);
    void forget(Connection& c);  // under mutex_
    // Under mutex_: the peer is gone; what the connection kept is ended on
    // a thread, or at once when it kept nothing.
    void end(Connection& c);
    // Under mutex_: a thread for every job that may be served now; one
    // that none could be made for is tried again by the poller.
    void assign();
    // Under mutex_: the next job a thread may take (an ending first while
    // fewer than the bound are being ended, then the begun request of the
    // user with fewest in service), marked taken.
    Connection* next_job();
    void work(Worker& worker);
    // Serves one job on a worker; under mutex_ on entry and return.
    void serve(std::unique_lock<std::mutex>& lock, Connection& c);
    // Under mutex_ on entry and return: the connection ends (`c` with it).
    void close(std::unique_lock<std::mutex>& lock, Connection& c);
    // Joins finished workers (all of them when stopping; `lock` is released
    // while they are joined then); says how many.
    std::size_t reap(std::unique_lock<std::mutex>& lock, bool all);
    // On the poller, once a worker has ended: joins it, and when no worker
    // is left waiting for work, gives the heap's free pages back.
    void reap_ended();

    UnixSocket listener_;
    std::filesystem::path path_;
    ConnectionBounds bounds_;
    Begin begin_;
    Refuse refuse_;
    std::size_t ordinary_cap_ = 0;  // the descriptors' bound on ordinary connections
    int epoll_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    // A job waits for a thread that could not be made.
    std::atomic<bool> threads_wanted_{false};
    std::uint64_t next_id_ = 1;  // the poller's own
    // The newcomers' deadlines, in the order they came (the poller's own).
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> newcomers_;
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;  // under mutex_
    std::map<std::uint32_t, User> users_;                   // under mutex_
    std::deque<std::uint64_t> ready_, ending_;              // under mutex_
    std::list<std::unique_ptr<Worker>> workers_;            // under mutex_
    std::vector<Worker*> idle_;                             // under mutex_
    std::size_t held_ = 0;                                  // connections counted; under mutex_
    std::size_t endings_in_service_ = 0;                    // under mutex_
    std::thread poller_;
};

// What the kernel host's sockets keep of the process's descriptors (its
// RLIMIT_NOFILE now) from ordinary users, for the machine's own connections
// and the files the process opens: 1024, or a quarter of a limit under 4096.
std::size_t machine_descriptors();

// A Begin whose conversation serves the connection's first request with
// `serve` and ends it (the admin socket's one command).
SocketServer::Begin serve_once(std::function<void(const UnixSocket& connection)> serve);

// Root, the LocalSystem uids and the daemon's own user (its services run
// as that user): the machine's own, bounded only by the descriptors and a
// socket's total, and never made to wait for a share of the threads.
bool machine_own(const PeerCredentials& peer);

}  // namespace machine
