// Accepting, bounding and stopping the kernel host's socket connections.

#include "socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace machine {

std::unique_ptr<SocketServer> SocketServer::start(const std::filesystem::path& path, mode_t mode,
                                                  std::size_t max_connections, Serve serve) {
    UnixSocket listener = UnixSocket::listen(path, mode);
    if (!listener.valid()) return nullptr;
    std::unique_ptr<SocketServer> server(
        new SocketServer(std::move(listener), path, max_connections, std::move(serve)));
    if (::pipe2(server->wake_, O_CLOEXEC) < 0) return nullptr;
    server->acceptor_ = std::thread([s = server.get()] { s->accept_loop(); });
    return server;
}

SocketServer::SocketServer(UnixSocket listener, std::filesystem::path path, std::size_t max,
                           Serve serve)
    : listener_(std::move(listener)), path_(std::move(path)), max_(max), serve_(std::move(serve)) {}

SocketServer::~SocketServer() {
    disconnect();
    join();
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

void SocketServer::accept_loop() {
    while (!stopping_) {
        pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (stopping_) break;
        if (!(fds[0].revents & POLLIN)) continue;
        UnixSocket accepted(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted.valid()) continue;
        std::lock_guard lock(mutex_);
        reap(false);
        // Checked again under the lock: disconnect() must see every thread.
        if (stopping_ || connections_.size() >= max_) continue;  // closed as `accepted` goes
        auto connection = std::make_unique<Connection>();
        connection->socket = std::move(accepted);
        Connection* c = connection.get();
        connections_.push_back(std::move(connection));
        c->thread = std::thread([this, c] {
            serve_(c->socket);
            // The peer sees the end now; the descriptor closes when reaped.
            ::shutdown(c->socket.fd(), SHUT_RDWR);
            c->done = true;
        });
    }
}

// Joins finished connection threads (all of them when stopping).
void SocketServer::reap(bool all) {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (!all && !(*it)->done) {
            ++it;
            continue;
        }
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = connections_.erase(it);
    }
}

void SocketServer::disconnect() {
    if (stopping_.exchange(true)) return;
    const char wake = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &wake, 1);
    std::lock_guard lock(mutex_);
    for (const auto& c : connections_) ::shutdown(c->socket.fd(), SHUT_RDWR);
}

void SocketServer::join() {
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        reap(true);
    }
    if (listener_.valid()) {
        listener_.reset();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

}  // namespace machine
