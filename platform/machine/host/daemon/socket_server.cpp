// Accepting, bounding, polling and stopping the kernel host's socket
// connections, and the threads that serve their requests.

#include "socket_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "machine/brief_look.h"
#include "socket_server_test_hooks.h"
#include "win32/identity.h"

namespace machine {

using Clock = std::chrono::steady_clock;

namespace {

// How long accepting rests when the process has no descriptor left: the
// connection stays in the backlog, and retrying at once would spin.
constexpr auto descriptors_out_pause = std::chrono::milliseconds(100);
// How soon the poller tries again to make a thread for a job that waits for
// one none could be made for: well within a request's bound, and with no
// spinning while the system has none to give.
constexpr auto threads_out_pause = std::chrono::milliseconds(100);
constexpr int events_per_wait = 256;
constexpr int accepts_per_round = 64;
// The poller's own tags beside the connections' ids.
constexpr std::uint64_t listener_tag = 0, wake_tag = 1, first_id = 2;

std::atomic<std::size_t> ordinary_everywhere{0};

std::atomic<bool> no_worker_threads{false};
std::atomic<std::size_t> worker_threads_refused{0};

template <class Body>
std::thread worker_thread(Body body) {
    if (no_worker_threads) {
        ++worker_threads_refused;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
}

bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool has_bytes(int fd) {
    char byte;
    ssize_t n;
    do {
        n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Until the peer sends or goes (the stop shuts the connection down).
bool readable_or_gone(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int n;
    do {
        n = ::poll(&p, 1, -1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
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

std::size_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(limit.rlim_cur);
}

// Watches `fd` (once: it is armed again after each request) for a request
// or its peer's end.
bool watch(int epoll, int op, int fd, std::uint64_t tag, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = tag;
    return ::epoll_ctl(epoll, op, fd, &e) == 0;
}
constexpr std::uint32_t connection_events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

}  // namespace

std::unique_ptr<SocketServer> SocketServer::start(const std::filesystem::path& path, mode_t mode,
                                                  ConnectionBounds bounds, Begin begin,
                                                  Refuse refuse) {
    UnixSocket listener = UnixSocket::listen(path, mode);
    if (!listener.valid()) return nullptr;
    const int flags = ::fcntl(listener.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) < 0) return nullptr;
    std::unique_ptr<SocketServer> server(new SocketServer(std::move(listener), path, bounds,
                                                          std::move(begin), std::move(refuse)));
    SocketServer& s = *server;
    s.epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (s.epoll_ < 0 || ::pipe2(s.wake_, O_CLOEXEC | O_NONBLOCK) < 0 ||
        !watch(s.epoll_, EPOLL_CTL_ADD, s.listener_.fd(), listener_tag, EPOLLIN) ||
        !watch(s.epoll_, EPOLL_CTL_ADD, s.wake_[0], wake_tag, EPOLLIN))
        return nullptr;
    const std::size_t limit = descriptor_limit();
    s.ordinary_cap_ = limit > bounds.kept_descriptors ? limit - bounds.kept_descriptors : 0;
    s.poller_ = std::thread([&s] { s.poll_loop(); });
    return server;
}

SocketServer::SocketServer(UnixSocket listener, std::filesystem::path path, ConnectionBounds bounds,
                           Begin begin, Refuse refuse)
    : listener_(std::move(listener)), path_(std::move(path)), bounds_(bounds),
      begin_(std::move(begin)), refuse_(std::move(refuse)), next_id_(first_id) {}

SocketServer::~SocketServer() {
    disconnect();
    join();
    for (int fd : {wake_[0], wake_[1], epoll_})
        if (fd >= 0) ::close(fd);
}

bool machine_own(const PeerCredentials& peer) {
    if (peer.uid == 0 || peer.uid == ::geteuid()) return true;
    return win32::principal_of(win32::peer_identity(peer.uid, peer.gid, peer.pid)).local_system;
}

std::size_t machine_descriptors() {
    constexpr std::size_t kept = 1024;
    return std::min(kept, descriptor_limit() / 4);
}

SocketServer::Begin serve_once(std::function<void(const UnixSocket& connection)> serve) {
    class Once : public Conversation {
    public:
        explicit Once(std::shared_ptr<const std::function<void(const UnixSocket&)>> serve)
            : serve_(std::move(serve)) {}
        bool serve(const UnixSocket& connection) override {
            (*serve_)(connection);
            return false;
        }

    private:
        std::shared_ptr<const std::function<void(const UnixSocket&)>> serve_;
    };
    auto shared = std::make_shared<const std::function<void(const UnixSocket&)>>(std::move(serve));
    return [shared](const UnixSocket&) { return std::make_unique<Once>(shared); };
}

// ---------------------------------------------------------------- the poller

void SocketServer::poll_loop() {
    std::array<epoll_event, events_per_wait> events;
    bool resting = false;  // out of descriptors until rest_until
    Clock::time_point rest_until{};
    while (!stopping_) {
        int timeout = newcomers_.empty() ? -1 : milliseconds_until(newcomers_.front().first);
        if (resting) {
            const int pause = milliseconds_until(rest_until);
            timeout = timeout < 0 ? pause : std::min(timeout, pause);
        }
        if (threads_wanted_) {
            const int pause = static_cast<int>(threads_out_pause.count());
            timeout = timeout < 0 ? pause : std::min(timeout, pause);
        }
        const int n = ::epoll_wait(epoll_, events.data(), events_per_wait, timeout);
        if (n < 0 && errno != EINTR) break;
        if (stopping_) break;
        // Ends first: a user whose connection hung up just before it opened
        // another finds its room.
        bool accepting = false;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == listener_tag) accepting = true;
            else if (tag == wake_tag) reap_ended();
            else on_event(tag, events[i].events);
        }
        if (resting && Clock::now() >= rest_until) {
            resting = false;
            watch(epoll_, EPOLL_CTL_MOD, listener_.fd(), listener_tag, EPOLLIN);
        }
        for (int i = 0; accepting && i < accepts_per_round; ++i) {
            errno = 0;
            accepting = accept_one();
            if (!accepting && out_of_descriptors(errno)) {
                resting = true;
                rest_until = Clock::now() + descriptors_out_pause;
                watch(epoll_, EPOLL_CTL_MOD, listener_.fd(), listener_tag, 0);
            }
        }
        expire_newcomers();
        // Nothing else may happen on the socket for as long as the job
        // waits: only the poller's own try finds it a thread.
        if (threads_wanted_) {
            std::lock_guard lock(mutex_);
            assign();
        }
    }
    newcomers_.clear();
}

bool SocketServer::accept_one() {
    UnixSocket socket(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket.valid()) return errno == EINTR || errno == ECONNABORTED;
    const auto peer = peer_credentials(socket.fd());
    if (!peer) return true;
    auto c = std::make_unique<Connection>();
    c->id = next_id_++;
    c->uid = peer->uid;
    c->own = machine_own(*peer);
    c->socket = std::move(socket);
    std::unique_lock lock(mutex_);
    if (!admit(*c)) {
        lock.unlock();
        if (refuse_) refuse_(c->socket);
        return true;
    }
    set_time_out(c->socket.fd(), SO_RCVTIMEO, bounds_.request_wait);
    set_time_out(c->socket.fd(), SO_SNDTIMEO, bounds_.reply_wait);
    const std::uint64_t id = c->id;
    const int fd = c->socket.fd();
    Connection& held = *connections_.emplace(id, std::move(c)).first->second;
    if (!watch(epoll_, EPOLL_CTL_ADD, fd, id, connection_events)) {
        forget(held);
        connections_.erase(id);
        return true;
    }
    newcomers_.emplace_back(Clock::now() + bounds_.request_wait, id);
    return true;
}

bool SocketServer::admit(Connection& c) {
    if (held_ >= bounds_.max_connections) return false;
    if (!c.own) {
        if (users_[c.uid].held.size() >= bounds_.per_user) let_go_hung_up(c.uid);
        User& user = users_[c.uid];
        if (user.held.size() >= bounds_.per_user || ordinary_everywhere >= ordinary_cap_) {
            if (user.held.empty() && user.busy == 0) users_.erase(c.uid);
            return false;
        }
        user.held.insert(c.id);
        ++ordinary_everywhere;
    }
    ++held_;
    return true;
}

void SocketServer::let_go_hung_up(std::uint32_t uid) {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    for (const std::uint64_t id : users_[uid].held) {
        fds.push_back({connections_.at(id)->socket.fd(), 0, 0});
        ids.push_back(id);
    }
    if (::poll(fds.data(), fds.size(), 0) <= 0) return;
    for (std::size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) end(*connections_.at(ids[i]));
}

void SocketServer::forget(Connection& c) {
    if (!c.counted) return;
    c.counted = false;
    --held_;
    if (c.own) return;
    --ordinary_everywhere;
    const auto it = users_.find(c.uid);
    if (it == users_.end()) return;
    it->second.held.erase(c.id);
    if (it->second.held.empty() && it->second.busy == 0) users_.erase(it);
}

void SocketServer::end(Connection& c) {
    forget(c);
    if (c.state == State::serving || c.state == State::ending) return;  // its thread ends it
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.socket.fd(), nullptr);
    if (c.conversation) {
        c.state = State::ending;
        ending_.push_back(c.id);
        assign();
        return;
    }
    connections_.erase(c.id);
}

void SocketServer::on_event(std::uint64_t id, std::uint32_t events) {
    std::lock_guard lock(mutex_);
    const auto it = connections_.find(id);
    if (it == connections_.end() || it->second->state != State::resting) return;
    Connection& c = *it->second;
    if (has_bytes(c.socket.fd())) {
        c.state = State::ready;
        c.begun = true;
        ready_.push_back(id);
        assign();
    } else if (events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) {
        end(c);
    } else {
        watch(epoll_, EPOLL_CTL_MOD, c.socket.fd(), id, connection_events);
    }
}

void SocketServer::expire_newcomers() {
    const auto now = Clock::now();
    while (!newcomers_.empty() && newcomers_.front().first <= now) {
        const std::uint64_t id = newcomers_.front().second;
        newcomers_.pop_front();
        std::lock_guard lock(mutex_);
        const auto it = connections_.find(id);
        if (it != connections_.end() && !it->second->begun && it->second->state == State::resting)
            end(*it->second);
    }
}

// ---------------------------------------------------------------- the threads

SocketServer::Connection* SocketServer::next_job() {
    // Endings are bounded for all users together: however many peers go at
    // once, the rest wait here for a thread that ends one.
    while (!ending_.empty() && endings_in_service_ < std::max<std::size_t>(bounds_.ending_at_once, 1)) {
        const auto it = connections_.find(ending_.front());
        ending_.pop_front();
        if (it != connections_.end() && it->second->state == State::ending) {
            ++endings_in_service_;
            return it->second.get();
        }
    }
    auto best = ready_.end();
    Connection* chosen = nullptr;
    std::size_t fewest = 0;
    for (auto it = ready_.begin(); it != ready_.end();) {
        const auto found = connections_.find(*it);
        if (found == connections_.end() || found->second->state != State::ready) {
            it = ready_.erase(it);  // ended while it waited
            continue;
        }
        Connection& c = *found->second;
        const std::size_t busy = c.own ? 0 : users_[c.uid].busy;
        if ((c.own || busy < bounds_.busy_per_user) && (!chosen || busy < fewest)) {
            best = it;
            chosen = &c;
            fewest = busy;
            if (fewest == 0) break;
        }
        ++it;
    }
    if (!chosen) return nullptr;
    ready_.erase(best);
    chosen->state = State::serving;
    if (!chosen->own) ++users_[chosen->uid].busy;
    return chosen;
}

void SocketServer::assign() {
    threads_wanted_ = false;
    while (!stopping_) {
        Connection* c = next_job();
        if (!c) return;
        if (!idle_.empty()) {
            Worker* w = idle_.back();
            idle_.pop_back();
            w->job = c;
            w->wake.notify_one();
            continue;
        }
        try {
            Worker* w = workers_.emplace_back(std::make_unique<Worker>()).get();
            w->job = c;
            w->thread = worker_thread([this, w] { work(*w); });
        } catch (const std::system_error&) {
            // No thread to be had now: the job waits for a running one to
            // end, or for the poller's next try.
            workers_.pop_back();
            if (c->state == State::serving) {
                c->state = State::ready;
                if (!c->own) --users_[c->uid].busy;
            } else {
                --endings_in_service_;
            }
            (c->state == State::ready ? ready_ : ending_).push_front(c->id);
            threads_wanted_ = true;
            return;
        }
    }
}

void SocketServer::work(Worker& worker) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!worker.job) {
            if (stopping_) break;
            idle_.push_back(&worker);
            worker.wake.wait_for(lock, bounds_.worker_idle, [&] { return worker.job || stopping_; });
            if (!worker.job) {
                std::erase(idle_, &worker);
                if (stopping_) break;
                // The poller joins this thread; a finished thread keeps its
                // stack until then.
                const char ended = 0;
                [[maybe_unused]] const ssize_t n = ::write(wake_[1], &ended, 1);
                break;
            }
        }
        const bool ending = worker.job->state == State::ending;
        serve(lock, *worker.job);  // the connection may be gone after it
        if (ending) --endings_in_service_;
        worker.job = stopping_ ? nullptr : next_job();
    }
    worker.done = true;
}

void SocketServer::serve(std::unique_lock<std::mutex>& lock, Connection& c) {
    if (c.state == State::ending || stopping_) return close(lock, c);
    lock.unlock();
    if (!c.conversation) c.conversation = begin_(c.socket);
    bool goes_on = c.conversation != nullptr;
    // A client's requests come in runs (a file's open, its reads, its
    // close): the next is looked for briefly before the connection rests.
    // The machine's own connections (few, and carrying the service's work
    // for every user) keep their thread between requests instead: through
    // the poller each of their requests would cost two hand-offs between
    // threads, which on a busy machine means waiting for a processor twice.
    const int fd = c.socket.fd();
    const auto next_request = [&c, fd] {
        return c.own ? readable_or_gone(fd) : look_briefly([fd] { return readable_now(fd); });
    };
    while (goes_on && (goes_on = c.conversation->serve(c.socket)) && !stopping_ && next_request()) {
    }
    lock.lock();
    if (!c.own) {
        const auto user = users_.find(c.uid);
        if (user != users_.end() && --user->second.busy == 0 && user->second.held.empty())
            users_.erase(user);
    }
    if (!goes_on || !c.counted || stopping_) return close(lock, c);
    c.state = State::resting;
    watch(epoll_, EPOLL_CTL_MOD, fd, c.id, connection_events);
}

void SocketServer::close(std::unique_lock<std::mutex>& lock, Connection& c) {
    forget(c);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.socket.fd(), nullptr);
    const auto it = connections_.find(c.id);
    std::unique_ptr<Connection> gone = std::move(it->second);
    connections_.erase(it);
    lock.unlock();
    ::shutdown(gone->socket.fd(), SHUT_RDWR);  // the peer sees the end now
    gone.reset();  // what the conversation kept, then the socket
    lock.lock();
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
    while (::read(wake_[0], ended, sizeof ended) > 0) {
    }
    std::unique_lock lock(mutex_);
    const bool joined = reap(lock, false) > 0;
    const bool burst_over = idle_.empty();
    lock.unlock();
    // The threads of a burst end one after another once idle; what the last
    // of them leaves, with what the others gave back at their end, returns
    // to the system at once (the C library would keep it).
    if (joined && burst_over) malloc_trim(0);
}

// ---------------------------------------------------------------- stopping

void SocketServer::disconnect() {
    if (stopping_.exchange(true)) return;
    if (wake_[1] >= 0) {
        const char wake = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &wake, 1);
    }
    std::lock_guard lock(mutex_);
    for (const auto& [id, c] : connections_)
        if (c->state == State::serving) ::shutdown(c->socket.fd(), SHUT_RDWR);
    ready_.clear();
    for (const auto& w : workers_) w->wake.notify_all();
}

void SocketServer::join() {
    if (poller_.joinable()) poller_.join();
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> left;
    {
        std::unique_lock lock(mutex_);
        reap(lock, true);
        for (auto& [id, c] : connections_) forget(*c);
        left.swap(connections_);
        ending_.clear();
    }
    left.clear();  // what the conversations kept, on this thread
    if (listener_.valid()) {
        listener_.reset();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

ScopedNoWorkerThreads::ScopedNoWorkerThreads() {
    worker_threads_refused = 0;
    no_worker_threads = true;
}

ScopedNoWorkerThreads::~ScopedNoWorkerThreads() { no_worker_threads = false; }

std::size_t ScopedNoWorkerThreads::refused() const { return worker_threads_refused; }

}  // namespace machine
