#pragma once
// A Unix-socket server shared by local users that may be hostile. A new
// connection waits on the accepting thread, costing no thread of its own,
// until its first request begins; one that has sent nothing within the
// bound is closed. Then it is served on a thread of its own while it
// lasts; each of its requests must arrive whole, and each reply be taken,
// within the bounds. What one ordinary user holds is bounded (by the peer's
// credentials), ordinary users together leave room for the machine's own
// processes (root, the LocalSystem uids, the daemon's user, which the
// services run as), and a connection over a bound is told why and closed;
// nobody else notices. A thread whose connection ended stays a while for
// the next one, so a client that opens and closes connections in a row
// does not wait for a thread to be made each time. Used for the kernel
// host's data socket, the service manager's socket and the admin socket.
// Stopping is two steps so the kernel host can halt its kernel in between:
// disconnect() ends accepting and wakes every connection thread blocked on
// its socket; join() waits for them.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "machine/unix_socket.h"

namespace machine {

struct ConnectionBounds {
    std::size_t max_connections = 64;  // held at once by everyone
    // Held at once by one ordinary user (not one of the machine's own).
    std::size_t per_user = 64;
    // Of max_connections, what ordinary users together never take.
    std::size_t reserved = 0;
    // A new connection sends its first request's first byte by then, and
    // every request arrives whole within it of its first byte, however its
    // bytes trickle (the connection's receive time-out, SO_RCVTIMEO, which
    // the serving side reads as the whole request's bound).
    std::chrono::milliseconds request_wait{5000};
    // A reply not taken whole within it is dropped with its connection (the
    // send time-out, SO_SNDTIMEO, which UnixSocket::send_all reads as the
    // whole send's bound).
    std::chrono::milliseconds reply_wait{5000};
    // How long a worker without a connection stays for the next one.
    std::chrono::milliseconds worker_idle{10000};
};

class SocketServer {
public:
    // Runs on the connection's own thread; returns when it is done with it.
    using Serve = std::function<void(const UnixSocket& connection)>;
    // Tells a connection over its bound why it is closed (a short write
    // that never blocks).
    using Refuse = std::function<void(const UnixSocket& connection)>;

    // Null (and errno set) when the socket cannot be made.
    static std::unique_ptr<SocketServer> start(const std::filesystem::path& path, mode_t mode,
                                               ConnectionBounds bounds, Serve serve,
                                               Refuse refuse = {});
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    void disconnect();
    void join();

private:
    // An accepted connection and whose it is.
    struct Connection {
        UnixSocket socket;
        std::uint32_t uid = 0;
        bool own = false;  // one of the machine's own processes
    };
    struct Newcomer {
        Connection connection;
        std::chrono::steady_clock::time_point deadline;
    };
    struct Worker {
        Connection connection;  // the one it serves; under mutex_
        std::thread thread;
        bool done = false;  // under mutex_
    };

    SocketServer(UnixSocket listener, std::filesystem::path path, ConnectionBounds bounds,
                 Serve serve, Refuse refuse);
    void accept_loop();
    // False when the process had no descriptor left for it.
    bool accept_one();
    // Newcomers whose first request began go to the workers; those past
    // their bound are closed.
    void sort_newcomers(const std::vector<short>& ready);
    // Counts the connection when its owner is within the bounds.
    bool admit(const Connection& c);
    void forget(const Connection& c);  // under mutex_
    void queue(Connection c);
    // Serves queued connections until none has come for a while, or the
    // server stops.
    void work(Worker& worker);
    // Joins finished workers (all of them when stopping; `lock` is released
    // while they are joined then); says how many.
    std::size_t reap(std::unique_lock<std::mutex>& lock, bool all);
    // On the accepting thread, once a worker has ended: joins it, and when
    // no worker is left waiting for work, gives the heap's free pages back.
    void reap_ended();

    UnixSocket listener_;
    std::filesystem::path path_;
    ConnectionBounds bounds_;
    Serve serve_;
    Refuse refuse_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::vector<Newcomer> newcomers_;  // the accepting thread's own
    std::mutex mutex_;
    std::condition_variable work_;                // a connection queued, or the stop
    std::list<std::unique_ptr<Worker>> workers_;  // under mutex_
    std::deque<Connection> waiting_;              // begun, not yet taken; under mutex_
    std::size_t idle_ = 0;                        // workers waiting; under mutex_
    std::size_t held_ = 0, ordinary_ = 0;         // connections counted; under mutex_
    std::map<std::uint32_t, std::size_t> per_user_;  // ordinary users' counts; under mutex_
    std::thread acceptor_;
};

// Root, the LocalSystem uids and the daemon's own user (its services run
// as that user): the machine's own, bounded only by a socket's total.
bool machine_own(const PeerCredentials& peer);

// Waits, without a bound, until the connection's next request begins (or
// it ends): between requests a connection may rest as long as it likes,
// while a request's bytes arrive within the bound once it has begun. The
// next request is looked for briefly before the thread sleeps. False when
// the connection ended or failed.
bool await_request(const UnixSocket& connection);

}  // namespace machine
