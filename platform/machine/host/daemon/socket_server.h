#pragma once
// A Unix-socket server with one thread per connection, at most a fixed
// number at once (a connection beyond that is closed at once). Used for the
// kernel host's data socket and, with one connection at a time, its admin
// socket. Stopping is two steps so the kernel host can halt its kernel in
// between: disconnect() ends accepting and wakes every connection thread
// blocked on its socket; join() waits for them.

#include <sys/types.h>

#include <atomic>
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
    struct Connection {
        UnixSocket socket;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    SocketServer(UnixSocket listener, std::filesystem::path path, std::size_t max, Serve serve);
    void accept_loop();
    void reap(bool all);

    UnixSocket listener_;
    std::filesystem::path path_;
    std::size_t max_;
    Serve serve_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::thread acceptor_;
};

}  // namespace machine
