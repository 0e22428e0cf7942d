#pragma once
// A Unix-socket server that serves each connection on a thread of its own
// while it lasts, at most a fixed number at once (a connection beyond that
// is closed at once). A thread whose connection ended stays a while for the
// next one, so a client that opens and closes connections in a row does not
// wait for a thread to be made each time. Used for the kernel host's data
// socket and, with one connection at a time, its admin socket. Stopping is
// two steps so the kernel host can halt its kernel in between: disconnect()
// ends accepting and wakes every connection thread blocked on its socket;
// join() waits for them.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "machine/unix_socket.h"

namespace machine {

class SocketServer {
public:
    // Runs on the connection's own thread; returns when it is done with it.
    using Serve = std::function<void(const UnixSocket& connection)>;

    // Null (and errno set) when the socket cannot be made.
    static std::unique_ptr<SocketServer> start(const std::filesystem::path& path, mode_t mode,
                                               std::size_t max_connections, Serve serve);
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    void disconnect();
    void join();

private:
    struct Worker {
        UnixSocket socket;  // the connection it serves; under mutex_
        std::thread thread;
        bool done = false;  // under mutex_
    };

    SocketServer(UnixSocket listener, std::filesystem::path path, std::size_t max, Serve serve);
    void accept_loop();
    // Serves queued connections until none has come for a while, or the
    // server stops.
    void work(Worker& worker);
    // Joins finished workers (all of them when stopping; `lock` is released
    // while they are joined then).
    void reap(std::unique_lock<std::mutex>& lock, bool all);

    UnixSocket listener_;
    std::filesystem::path path_;
    std::size_t max_;
    Serve serve_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable work_;              // a connection queued, or the stop
    std::list<std::unique_ptr<Worker>> workers_;  // under mutex_
    std::deque<UnixSocket> waiting_;              // accepted, not yet taken; under mutex_
    std::size_t idle_ = 0, busy_ = 0;             // workers waiting, serving; under mutex_
    std::thread acceptor_;
};

}  // namespace machine
