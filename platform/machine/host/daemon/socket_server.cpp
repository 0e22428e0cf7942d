// Accepting, bounding and stopping the kernel host's socket connections.

#include "socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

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

namespace {

// How long a worker without a connection stays for the next one.
constexpr auto worker_idle = std::chrono::seconds(10);

}  // namespace

void SocketServer::accept_loop() {
    while (!stopping_) {
        pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (stopping_) break;
        if (!(fds[0].revents & POLLIN)) continue;
        UnixSocket accepted(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted.valid()) continue;
        std::unique_lock lock(mutex_);
        reap(lock, false);
        // Checked again under the lock: disconnect() must see every connection.
        if (stopping_ || busy_ + waiting_.size() >= max_) continue;  // closed as `accepted` goes
        waiting_.push_back(std::move(accepted));
        // Each idle worker takes one queued connection; one beyond them gets
        // a worker of its own.
        if (waiting_.size() <= idle_) {
            work_.notify_one();
            continue;
        }
        Worker* worker = workers_.emplace_back(std::make_unique<Worker>()).get();
        worker->thread = std::thread([this, worker] { work(*worker); });
    }
}

void SocketServer::work(Worker& worker) {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (waiting_.empty()) {
            ++idle_;
            const bool woken = work_.wait_for(lock, worker_idle, [this] {
                return stopping_ || !waiting_.empty();
            });
            --idle_;
            if (!woken) break;
            continue;
        }
        worker.socket = std::move(waiting_.front());
        waiting_.pop_front();
        ++busy_;
        lock.unlock();
        serve_(worker.socket);
        // The peer sees the end now.
        ::shutdown(worker.socket.fd(), SHUT_RDWR);
        lock.lock();
        worker.socket.reset();
        --busy_;
    }
    worker.done = true;
}

void SocketServer::reap(std::unique_lock<std::mutex>& lock, bool all) {
    std::list<std::unique_ptr<Worker>> finished;
    for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (all || (*it)->done) finished.splice(finished.end(), workers_, it);
        it = next;
    }
    // A finished worker no longer needs the lock; a running one (when all
    // are joined) does to end.
    if (all) lock.unlock();
    for (const auto& w : finished)
        if (w->thread.joinable()) w->thread.join();
    if (all) lock.lock();
}

void SocketServer::disconnect() {
    if (stopping_.exchange(true)) return;
    const char wake = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &wake, 1);
    std::lock_guard lock(mutex_);
    for (const auto& w : workers_)
        if (w->socket.valid()) ::shutdown(w->socket.fd(), SHUT_RDWR);
    waiting_.clear();
    work_.notify_all();
}

void SocketServer::join() {
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::unique_lock lock(mutex_);
        reap(lock, true);
    }
    if (listener_.valid()) {
        listener_.reset();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

}  // namespace machine
