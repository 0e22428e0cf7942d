// Accepting, bounding and stopping the kernel host's socket connections.

#include "socket_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "win32/identity.h"

namespace machine {

using Clock = std::chrono::steady_clock;

std::unique_ptr<SocketServer> SocketServer::start(const std::filesystem::path& path, mode_t mode,
                                                  ConnectionBounds bounds, Serve serve,
                                                  Refuse refuse) {
    UnixSocket listener = UnixSocket::listen(path, mode);
    if (!listener.valid()) return nullptr;
    std::unique_ptr<SocketServer> server(new SocketServer(std::move(listener), path, bounds,
                                                          std::move(serve), std::move(refuse)));
    if (::pipe2(server->wake_, O_CLOEXEC) < 0) return nullptr;
    server->acceptor_ = std::thread([s = server.get()] { s->accept_loop(); });
    return server;
}

SocketServer::SocketServer(UnixSocket listener, std::filesystem::path path, ConnectionBounds bounds,
                           Serve serve, Refuse refuse)
    : listener_(std::move(listener)), path_(std::move(path)), bounds_(bounds),
      serve_(std::move(serve)), refuse_(std::move(refuse)) {}

SocketServer::~SocketServer() {
    disconnect();
    join();
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

namespace {

// How long accepting rests when the process has no descriptor left: the
// connection stays in the backlog, and retrying at once would spin.
constexpr int descriptors_out_pause_ms = 100;

bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The peer closed without a byte: nothing to serve.
bool ended_silently(int fd) {
    char byte;
    ssize_t n;
    do {
        n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

int milliseconds_until(Clock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

void set_time_out(int fd, int option, std::chrono::milliseconds bound) {
    const timeval t{static_cast<time_t>(bound.count() / 1000),
                    static_cast<suseconds_t>(bound.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, option, &t, sizeof t);
}

}  // namespace

bool machine_own(const PeerCredentials& peer) {
    if (peer.uid == 0 || peer.uid == ::geteuid()) return true;
    return win32::principal_of(win32::peer_identity(peer.uid, peer.gid, peer.pid)).local_system;
}

// A client's requests come in runs (a file's open, its reads, its close):
// the next is looked for briefly before the thread sleeps, as an answer is.
bool await_request(const UnixSocket& connection) {
    return connection.await_answer();
}

void SocketServer::accept_loop() {
    std::vector<pollfd> fds;
    std::vector<short> ready;
    bool resting = false;  // out of descriptors a moment ago
    while (!stopping_) {
        fds.assign({{listener_.fd(), static_cast<short>(resting ? 0 : POLLIN), 0},
                    {wake_[0], POLLIN, 0}});
        for (const Newcomer& n : newcomers_) fds.push_back({n.connection.socket.fd(), POLLIN, 0});
        // Newcomers are kept in the order they came: the first ends first.
        int timeout = newcomers_.empty() ? -1 : milliseconds_until(newcomers_.front().deadline);
        if (resting) timeout = timeout < 0 ? descriptors_out_pause_ms
                                           : std::min(timeout, descriptors_out_pause_ms);
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (stopping_) break;
        if (fds[1].revents & POLLIN) reap_ended();
        ready.clear();
        for (std::size_t i = 2; i < fds.size(); ++i) ready.push_back(fds[i].revents);
        sort_newcomers(ready);
        resting = (fds[0].revents & POLLIN) && !accept_one();
    }
    newcomers_.clear();
}

bool SocketServer::accept_one() {
    Connection c;
    c.socket = UnixSocket(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c.socket.valid()) return !out_of_descriptors(errno);
    const auto peer = peer_credentials(c.socket.fd());
    if (!peer) return true;
    c.uid = peer->uid;
    c.own = machine_own(*peer);
    if (!admit(c)) {
        if (refuse_) refuse_(c.socket);
        return true;
    }
    set_time_out(c.socket.fd(), SO_RCVTIMEO, bounds_.request_wait);
    set_time_out(c.socket.fd(), SO_SNDTIMEO, bounds_.reply_wait);
    newcomers_.push_back({std::move(c), Clock::now() + bounds_.request_wait});
    return true;
}

void SocketServer::sort_newcomers(const std::vector<short>& ready) {
    const auto now = Clock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < newcomers_.size(); ++i) {
        Newcomer& n = newcomers_[i];
        const bool begun = i < ready.size() && ready[i] != 0;
        if (begun && !ended_silently(n.connection.socket.fd())) {
            queue(std::move(n.connection));
        } else if (begun || now >= n.deadline) {
            std::lock_guard lock(mutex_);
            forget(n.connection);
        } else {
            if (kept != i) newcomers_[kept] = std::move(n);
            ++kept;
        }
    }
    newcomers_.resize(kept);
}

bool SocketServer::admit(const Connection& c) {
    std::lock_guard lock(mutex_);
    if (held_ >= bounds_.max_connections) return false;
    if (!c.own) {
        const std::size_t share = bounds_.max_connections - std::min(bounds_.reserved, bounds_.max_connections);
        std::size_t& mine = per_user_[c.uid];
        if (ordinary_ >= share || mine >= bounds_.per_user) {
            if (mine == 0) per_user_.erase(c.uid);
            return false;
        }
        ++mine;
        ++ordinary_;
    }
    ++held_;
    return true;
}

void SocketServer::forget(const Connection& c) {
    --held_;
    if (c.own) return;
    --ordinary_;
    const auto it = per_user_.find(c.uid);
    if (it != per_user_.end() && --it->second == 0) per_user_.erase(it);
}

void SocketServer::queue(Connection c) {
    std::unique_lock lock(mutex_);
    reap(lock, false);
    // Checked under the lock: disconnect() must see every connection.
    if (stopping_) {
        forget(c);
        return;
    }
    waiting_.push_back(std::move(c));
    // Each idle worker takes one queued connection; one beyond them gets a
    // worker of its own.
    if (waiting_.size() <= idle_) {
        work_.notify_one();
        return;
    }
    try {
        Worker* worker = workers_.emplace_back(std::make_unique<Worker>()).get();
        worker->thread = std::thread([this, worker] { work(*worker); });
    } catch (const std::system_error&) {
        // No thread to be had: this connection goes, the rest are served.
        workers_.pop_back();
        forget(waiting_.back());
        waiting_.pop_back();
    }
}

void SocketServer::work(Worker& worker) {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (waiting_.empty()) {
            ++idle_;
            const bool woken = work_.wait_for(lock, bounds_.worker_idle, [this] {
                return stopping_ || !waiting_.empty();
            });
            --idle_;
            if (woken) continue;
            // The accepting thread joins this one; a finished thread keeps
            // its stack until then.
            const char ended = 0;
            [[maybe_unused]] const ssize_t n = ::write(wake_[1], &ended, 1);
            break;
        }
        worker.connection = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        serve_(worker.connection.socket);
        // The peer sees the end now.
        ::shutdown(worker.connection.socket.fd(), SHUT_RDWR);
        lock.lock();
        forget(worker.connection);
        worker.connection.socket.reset();
    }
    worker.done = true;
}

std::size_t SocketServer::reap(std::unique_lock<std::mutex>& lock, bool all) {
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
    return finished.size();
}

void SocketServer::reap_ended() {
    char ended[64];
    [[maybe_unused]] const ssize_t n = ::read(wake_[0], ended, sizeof ended);
    std::unique_lock lock(mutex_);
    const bool joined = reap(lock, false) > 0;
    const bool burst_over = idle_ == 0;
    lock.unlock();
    // The threads of a burst end one after another once idle; what the last
    // of them leaves, with what the others gave back at their end, returns
    // to the system at once (the C library would keep it).
    if (joined && burst_over) malloc_trim(0);
}

void SocketServer::disconnect() {
    if (stopping_.exchange(true)) return;
    const char wake = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &wake, 1);
    std::lock_guard lock(mutex_);
    for (const auto& w : workers_)
        if (w->connection.socket.valid()) ::shutdown(w->connection.socket.fd(), SHUT_RDWR);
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
