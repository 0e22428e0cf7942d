// Serving a pipe name: the socket in run/pipe/ (only root or the machine's
// owner may put one there), the flock that makes this process the name's
// only server, the greeter thread that checks each client against the
// pipe's descriptor and hands it to a listening instance (a client waiting
// for a free instance waits there too, and is told when one listens; a told
// client that comes after its hold waits there for the next instance), and
// the instances.

#include "pipe_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "machine/machine.h"
#include "machine/run_trust.h"
#include "pipe_door_turns.h"
#include "pipe_pending.h"
#include "pipe_waiting_line.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/identity.h"
#include "win32/pipes.h"

namespace win32 {

class PipeName {
public:
    static std::shared_ptr<PipeName> serve(const std::u16string& folded_name, const PipeSettings& settings,
                                           DWORD& error);
    ~PipeName();

    std::mutex mutex;                      // guards instances
    std::vector<PipeInstance*> instances;  // registered by each instance
    PipeSettings settings;

    // An instance began to listen: a waiting client may have it.
    void instance_free();

private:
    using Waiter = WaitingLine::Probe;
    // What a descriptor the greeter watches is to it.
    enum class Watched : std::uint32_t { listener, wake, instance_free, probe, told, newcomer, parked };

    PipeName();
    DWORD start(const std::string& dir, const std::string& stem);
    void greet_clients();
    bool greet(int fd, std::chrono::steady_clock::time_point now);
    // Sends the welcome with `status`; true when sent. answer() then closes
    // the connection.
    bool tell(int fd, DWORD status = ERROR_SUCCESS);
    bool answer(int fd, DWORD status);
    std::size_t listening_instances();
    // Under `mutex`: the instances listening now.
    std::size_t listening_locked() const;
    // Under `mutex`: ends the holds that ended by `now`, and the hold of
    // the told connection `closed` (-1: none), closing their told
    // connections (see DoorTurns).
    void drop_ended_holds(std::chrono::steady_clock::time_point now, int closed = -1);
    // Under `mutex`: waiting opens to the instances free for them, then
    // waiting probes told of the rest.
    void answer_waiting_probes();
    // Under `mutex`: the open of `fd` takes a listening instance.
    void attach_open(int fd, const Identity& peer);
    // Queues a probe that found no free instance, unless its user already
    // has max_waiting_probes waiting: false, and the probe is not kept.
    bool queue_probe(const Waiter& probe);
    // The greeter's poller (epoll): a descriptor watched for `events` (its
    // hang-up always), watched as something else, or no more; close_watched
    // forgets and closes it.
    void watch(int fd, Watched what, std::uint32_t events = 0, int op = EPOLL_CTL_ADD);
    void unwatch(int fd);
    void close_watched(int fd);

    int dir_fd_ = -1, lock_fd_ = -1, listen_fd_ = -1, wake_fd_ = -1, free_fd_ = -1, poller_fd_ = -1;
    std::string socket_file_;
    std::thread greeter_;
    // Probes (a WaitNamedPipe) that found every instance busy, in their
    // users' lines: each is answered when an instance listens, or at its
    // deadline with whether one does. The greeter's own.
    WaitingLine waiting_probes_;
    // Instances held for users told of them, the told clients' places and
    // the opens waiting at the door, and what each user has been charged;
    // under `mutex`, as is who each waiting open is.
    DoorTurns turns_;
    std::map<int, Identity> parked_peers_;
    // How many probes or opens wait, or look for a listening instance about
    // to wait: an instance that begins to listen rings the greeter only then.
    std::atomic<std::size_t> probes_waiting_{0};
};

namespace {

constexpr std::size_t max_newcomers = 64;
// Clients not yet accepted; the greeter takes them all each time it looks.
constexpr int accept_backlog = 64;
// Probes of one user waiting for a free instance: past it the user's next
// probe is told the pipe is busy at once (its client asks again), and no
// other user's. A waiting probe waits as long as its client may (at most
// max_probe_wait_ms), keeping its place in the user's line.
constexpr std::size_t max_waiting_probes = 1024;
// How long greeting rests when the process is out of descriptors.
constexpr int descriptors_out_pause_ms = 100;
// What the greeter takes from its poller at once; more waits for the next round.
constexpr int max_events_a_round = 256;

struct Served {
    std::mutex mutex;
    pid_t pid = 0;
    std::map<std::u16string, std::weak_ptr<PipeName>> names;
};

Served& served() {
    static Served* s = new Served;
    return *s;
}

// run/pipe/ belongs to root or the machine's owner and nobody else may
// write it: a socket found there was put there by one of them.
DWORD ensure_pipe_dir(const std::string& dir) {
    const machine::Machine* m = machine::current_machine();
    struct stat st{};
    if (!m) return ERROR_PATH_NOT_FOUND;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return error_from_errno(errno);
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    return machine::trusted_node(st, m->root()) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// The system's own processes are never ranked behind an ordinary user.
bool is_local_system(std::uint32_t uid) { return principal_of(Identity{uid, 0, {}, 0}).local_system; }

}  // namespace

PipeName::PipeName() : waiting_probes_(max_waiting_probes), turns_(is_local_system) {}

std::shared_ptr<PipeName> PipeName::serve(const std::u16string& folded_name, const PipeSettings& settings,
                                          DWORD& error) {
    Served& s = served();
    std::lock_guard lock(s.mutex);
    if (s.pid != own_process_id()) {
        // A forked child serves nothing of its parent's: its names are not ours.
        s.names.clear();
        s.pid = own_process_id();
    }
    if (auto existing = s.names[folded_name].lock()) {
        error = settings.open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
        return error ? nullptr : existing;
    }
    std::string dir;
    if ((error = pipe_dir(dir)) || (error = ensure_pipe_dir(dir))) return nullptr;
    std::shared_ptr<PipeName> name(new PipeName);
    name->settings = settings;
    if ((error = name->start(dir, pipe_stem(folded_name)))) return nullptr;
    s.names[folded_name] = name;
    return name;
}

DWORD PipeName::start(const std::string& dir, const std::string& stem) {
    dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) return error_from_errno(errno);
    lock_fd_ = ::openat(dir_fd_, (stem + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : error_from_errno(errno);
    // Another process serves the name: no second server, whoever it is.
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) return ERROR_ACCESS_DENIED;
    socket_file_ = stem + ".sock";
    // The socket is made under a name of its own, opened to everyone and
    // listening before it takes the pipe's name in one step: a client finds
    // no server or the server as it will stay, never a socket it may not
    // use. (The umask is the whole process's: changing it here would touch
    // what the service's other threads create meanwhile.)
    const std::string making = stem + ".new";
    ::unlinkat(dir_fd_, making.c_str(), 0);
    listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return error_from_errno(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_path(dir_fd_, making);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return error_from_errno(errno);
    if (::fchmodat(dir_fd_, making.c_str(), 0666, 0) != 0 || ::listen(listen_fd_, accept_backlog) != 0 ||
        ::fcntl(listen_fd_, F_SETFL, O_NONBLOCK) != 0 ||
        ::renameat(dir_fd_, making.c_str(), dir_fd_, socket_file_.c_str()) != 0) {
        const DWORD error = error_from_errno(errno);
        ::unlinkat(dir_fd_, making.c_str(), 0);
        ::close(listen_fd_);
        listen_fd_ = -1;
        return error;
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) return error_from_errno(errno);
    free_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (free_fd_ < 0) return error_from_errno(errno);
    poller_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (poller_fd_ < 0) return error_from_errno(errno);
    watch(listen_fd_, Watched::listener, EPOLLIN);
    watch(wake_fd_, Watched::wake, EPOLLIN);
    watch(free_fd_, Watched::instance_free, EPOLLIN);
    greeter_ = std::thread([this] { greet_clients(); });
    return ERROR_SUCCESS;
}

PipeName::~PipeName() {
    if (greeter_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        greeter_.join();
    }
    if (listen_fd_ >= 0) {
        ::unlinkat(dir_fd_, socket_file_.c_str(), 0);
        ::close(listen_fd_);
    }
    for (const int fd : {poller_fd_, wake_fd_, free_fd_, lock_fd_, dir_fd_})
        if (fd >= 0) ::close(fd);
}

// A probe counts itself before it looks for a listening instance, and an
// instance begins to listen under its lock before this looks at the count:
// either the probe sees the instance or the greeter is rung.
void PipeName::instance_free() {
    const std::uint64_t one = 1;
    if (free_fd_ >= 0 && probes_waiting_.load() > 0) (void)!::write(free_fd_, &one, sizeof one);
}

// Clients say hello as soon as they are connected; one that does not within
// the greeting's time is closed. Newcomers wait side by side, so a silent
// one holds up nobody; at most max_newcomers wait, the oldest making room.
// One poller watches them all, the waiting probes and the told connections
// of the holds too, so a round costs what happened in it, not how many
// clients wait.
void PipeName::greet_clients() {
    using Clock = std::chrono::steady_clock;
    std::vector<Waiter> newcomers;
    std::vector<int> greeted, told_gone;
    epoll_event events[max_events_a_round];
    bool resting = false;  // out of descriptors at the last accept
    for (;;) {
        bool tell_now = false;
        auto next = Clock::time_point::max();
        {
            std::lock_guard lock(mutex);
            // A probe joined the line while an instance no one is told of
            // listens (a hold had just ended): the line is told at once.
            tell_now = (!waiting_probes_.empty() || turns_.parked() > 0) && listening_locked() > turns_.held();
            next = turns_.next_end();
        }
        // The first newcomer is the first whose time ends; a probe may wait
        // less than those before it.
        if (!newcomers.empty()) next = std::min(next, newcomers.front().deadline);
        next = std::min(next, waiting_probes_.next_deadline());
        int timeout = -1;
        if (next != Clock::time_point::max()) {
            timeout = static_cast<int>(std::max<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count(), 0));
        }
        if (resting) timeout = timeout < 0 ? descriptors_out_pause_ms : std::min(timeout, descriptors_out_pause_ms);
        if (tell_now) timeout = 0;
        const int ready = ::epoll_wait(poller_fd_, events, max_events_a_round, timeout);
        if (ready < 0 && errno != EINTR) break;
        const auto polled = Clock::now();
        bool stop = false, accepting = false;
        greeted.clear();
        told_gone.clear();
        for (int i = 0; i < std::max(ready, 0); ++i) {
            const int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
            switch (static_cast<Watched>(events[i].data.u64 >> 32)) {
                case Watched::listener: accepting = true; break;
                case Watched::wake: stop = true; break;
                case Watched::instance_free: {
                    std::uint64_t count = 0;
                    (void)!::read(free_fd_, &count, sizeof count);
                    break;
                }
                // A waiting probe's client went away.
                case Watched::probe:
                    if (waiting_probes_.leave(fd)) close_watched(fd);
                    break;
                case Watched::told: told_gone.push_back(fd); break;
                case Watched::newcomer: greeted.push_back(fd); break;
                // A waiting open's client went away.
                case Watched::parked: {
                    std::lock_guard lock(mutex);
                    if (turns_.drop_parked(fd)) {
                        parked_peers_.erase(fd);
                        close_watched(fd);
                    }
                    break;
                }
            }
        }
        if (stop) break;
        while (const auto w = waiting_probes_.take_expired(polled))
            answer(w->fd, listening_instances() ? ERROR_SUCCESS : ERROR_PIPE_BUSY);
        {
            // Holds whose time is up, or whose told client went away.
            std::lock_guard lock(mutex);
            drop_ended_holds(polled);
            for (const int fd : told_gone) drop_ended_holds(polled, fd);
            while (const auto open = turns_.take_expired_parked(polled)) {
                parked_peers_.erase(open->fd);
                answer(open->fd, ERROR_PIPE_BUSY);
            }
        }
        // An instance that began to listen, or one whose hold ended.
        {
            std::lock_guard lock(mutex);
            if (!waiting_probes_.empty() || turns_.parked() > 0) answer_waiting_probes();
            probes_waiting_ = waiting_probes_.size() + turns_.parked();
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < newcomers.size(); ++i) {
            const int fd = newcomers[i].fd;
            if (std::find(greeted.begin(), greeted.end(), fd) != greeted.end()) {
                // Greeted, the connection is the line's, an instance's or closed.
                unwatch(fd);
                if (greet(fd, polled)) continue;
                watch(fd, Watched::newcomer, EPOLLIN);
            }
            if (polled >= newcomers[i].deadline) close_watched(fd);
            else newcomers[kept++] = newcomers[i];
        }
        newcomers.resize(kept);
        if (resting) watch(listen_fd_, Watched::listener, EPOLLIN, EPOLL_CTL_MOD);
        resting = false;
        if (!accepting) continue;
        // The whole backlog at once, so a client at the door waits behind
        // no more rounds when many wait in line.
        for (int taken = 0; taken < accept_backlog; ++taken) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // The client stays in the backlog: trying again at once would
                // spin while the process has no descriptor left.
                resting = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
                if (resting) watch(listen_fd_, Watched::listener, 0, EPOLL_CTL_MOD);
                break;
            }
            // A client says hello as soon as it is connected: mostly it is here.
            if (greet(fd, polled)) continue;
            if (newcomers.size() == max_newcomers) {
                close_watched(newcomers.front().fd);
                newcomers.erase(newcomers.begin());
            }
            newcomers.push_back({fd, polled + std::chrono::milliseconds(greeting_timeout_ms)});
            watch(fd, Watched::newcomer, EPOLLIN);
        }
    }
    for (const Waiter& n : newcomers) close_watched(n.fd);
    waiting_probes_.drain([this](const Waiter& w) { close_watched(w.fd); });
    {
        std::lock_guard lock(mutex);
        for (const int told : turns_.end_all()) close_watched(told);
        parked_peers_.clear();
    }
    probes_waiting_ = 0;
}

void PipeName::watch(int fd, Watched what, std::uint32_t events, int op) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = (std::uint64_t(what) << 32) | std::uint32_t(fd);
    (void)::epoll_ctl(poller_fd_, op, fd, &event);
}

void PipeName::unwatch(int fd) { (void)::epoll_ctl(poller_fd_, EPOLL_CTL_DEL, fd, nullptr); }

// A descriptor is forgotten before it closes: another process holding a copy
// of it would keep it in the poller under a number this one may reuse.
void PipeName::close_watched(int fd) {
    unwatch(fd);
    ::close(fd);
}

std::size_t PipeName::listening_instances() {
    std::lock_guard lock(mutex);
    return listening_locked();
}

std::size_t PipeName::listening_locked() const {
    return static_cast<std::size_t>(
        std::count_if(instances.begin(), instances.end(), [](PipeInstance* i) { return i->listening(); }));
}

void PipeName::drop_ended_holds(std::chrono::steady_clock::time_point now, int closed) {
    for (const int told : turns_.end_holds(now, closed)) close_watched(told);
}

bool PipeName::queue_probe(const Waiter& probe) {
    if (!waiting_probes_.join(probe)) return false;
    watch(probe.fd, Watched::probe);  // its hang-up
    return true;
}

bool PipeName::tell(int fd, DWORD status) {
    const PipeWelcome welcome{pipe_welcome_magic, status, static_cast<std::uint32_t>(own_process_id()),
                              default_pipe_message_cap, settings.default_timeout};
    return send_record(fd, &welcome, sizeof welcome);
}

bool PipeName::answer(int fd, DWORD status) {
    const bool sent = tell(fd, status);
    close_watched(fd);
    return sent;
}

// Opens waiting at the door first, each to the next instance neither held
// nor owed to an open before it; then as many waiting probes as instances
// listen and are neither held nor owed are told so: first the system's own
// callers, then the user charged least for the time instances were held
// for it (a hold runs from the tell until the told client opens, its
// connection closes, or hold_for_told), oldest first among equals, so no
// user's clients, however many or late, take more of the door's time than
// another's. The instance is held for the told client's user: another
// user's client may not take it meanwhile; one of the same user may. A told
// client past its hold keeps its place: its user's open then waits here for
// the next instance, so lateness costs its user the hold and no one else
// anything (see DoorTurns).
void PipeName::answer_waiting_probes() {
    const auto now = std::chrono::steady_clock::now();
    drop_ended_holds(now);
    while (const auto open = turns_.take_parked(listening_locked())) {
        const auto peer = parked_peers_.extract(open->fd);
        unwatch(open->fd);
        attach_open(open->fd, peer.mapped());
    }
    const std::size_t listening = listening_locked();
    if (listening <= turns_.held() + turns_.parked()) return;
    const DoorTurns::Tell say = [this](const Waiter& w, bool held) {
        if (!held) return answer(w.fd, ERROR_SUCCESS);
        if (!tell(w.fd)) {
            close_watched(w.fd);
            return false;
        }
        // Watched now for the told client going on.
        watch(w.fd, Watched::told, 0, EPOLL_CTL_MOD);
        return true;
    };
    std::map<std::uint32_t, std::size_t> has;
    for (PipeInstance* i : instances)
        if (const auto uid = i->client_uid()) ++has[*uid];
    turns_.tell_waiting(waiting_probes_, listening, std::move(has), now, say);
}

void PipeName::attach_open(int fd, const Identity& peer) {
    const auto free = std::find_if(instances.begin(), instances.end(), [](PipeInstance* i) { return i->listening(); });
    if (free == instances.end() || !tell(fd)) {
        ::close(fd);
        return;
    }
    (*free)->attach(fd, peer, default_pipe_message_cap);
}

// False, the connection kept, while the client's hello has not come.
bool PipeName::greet(int fd, std::chrono::steady_clock::time_point now) {
    PipeHello hello{};
    BYTE buffer[64];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    ucred cred{};
    socklen_t length = sizeof cred;
    if (got == sizeof hello) std::memcpy(&hello, buffer, sizeof hello);
    if (got != sizeof hello || hello.magic != pipe_hello_magic ||
        (hello.kind != pipe_open && hello.kind != pipe_probe) ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        ::close(fd);
        return true;
    }
    std::lock_guard lock(mutex);
    // A probe counts itself before it looks (see instance_free).
    if (hello.kind == pipe_probe) probes_waiting_ = waiting_probes_.size() + turns_.parked() + 1;
    drop_ended_holds(now);
    if (hello.kind == pipe_probe) {
        // No instance free: the probe waits here for one instead of asking
        // again and again. One that may wait is told at once only when an
        // instance no one is told of listens and no one waits before it, so
        // the line keeps its order, the user's own clients' included.
        const auto wait = std::chrono::milliseconds(std::min<DWORD>(hello.desired_access, max_probe_wait_ms));
        if (wait.count() == 0)
            answer(fd, turns_.free_for(cred.uid, listening_locked()) ? ERROR_SUCCESS : ERROR_PIPE_BUSY);
        else if (waiting_probes_.empty() && listening_locked() > turns_.held() + turns_.parked())
            answer(fd, ERROR_SUCCESS);
        else if (const auto pid = std::uint32_t(cred.pid);
                 !queue_probe({fd, now + wait, cred.uid, pid, turns_.owed(cred.uid, pid)}))
            answer(fd, ERROR_PIPE_BUSY);
        probes_waiting_ = waiting_probes_.size() + turns_.parked();
        return true;
    }
    const Identity peer = peer_identity(cred.uid, cred.gid, static_cast<std::uint32_t>(cred.pid));
    ACCESS_MASK granted = 0;
    if (!check_access(settings.dacl, principal_of(peer), hello.desired_access, pipe_mapping, granted)) {
        answer(fd, ERROR_ACCESS_DENIED);
        return true;
    }
    // The user came: its oldest hold or told client's place ends.
    std::vector<int> ended;
    const auto open = turns_.open(cred.uid, std::uint32_t(cred.pid), fd, listening_locked(), now, ended);
    for (const int told : ended) close_watched(told);
    if (open == DoorTurns::Open::busy) {
        answer(fd, ERROR_PIPE_BUSY);
    } else if (open == DoorTurns::Open::park) {
        parked_peers_[fd] = peer;
        watch(fd, Watched::parked);  // its hang-up
        probes_waiting_ = waiting_probes_.size() + turns_.parked();
    } else {
        attach_open(fd, peer);
    }
    return true;
}

DWORD PipeInstance::create(const std::u16string& folded_name, const PipeSettings& settings,
                           std::shared_ptr<PipeInstance>& instance) {
    DWORD error = ERROR_SUCCESS;
    auto name = PipeName::serve(folded_name, settings, error);
    if (!name) return error;
    std::lock_guard lock(name->mutex);
    const DWORD limit = name->settings.max_instances;
    if (limit && limit < PIPE_UNLIMITED_INSTANCES && name->instances.size() >= limit) return ERROR_PIPE_BUSY;
    const bool message = settings.pipe_mode & PIPE_READMODE_MESSAGE;
    const bool overlapped = settings.open_mode & FILE_FLAG_OVERLAPPED;
    instance.reset(new PipeInstance(name, message, overlapped));
    name->instances.push_back(instance.get());
    name->instance_free();
    return ERROR_SUCCESS;
}

PipeInstance::~PipeInstance() {
    {
        std::lock_guard lock(name_->mutex);
        std::erase(name_->instances, this);
    }
    if (end_) {
        if (overlapped_) cancel_pending_read(*end_, true);
        end_->shut();
    }
}

bool PipeInstance::listening() {
    std::lock_guard lock(mutex_);
    return state_ == State::listening;
}

std::optional<std::uint32_t> PipeInstance::client_uid() {
    std::lock_guard lock(mutex_);
    if (state_ != State::connected) return std::nullopt;
    return peer_.uid;
}

void PipeInstance::attach(int fd, const Identity& peer, DWORD message_cap) {
    std::lock_guard lock(mutex_);
    end_ = std::make_shared<PipeEnd>(fd, message_cap, message_mode_);
    end_->set_no_wait(no_wait_);
    peer_ = peer;
    state_ = State::connected;
    changed_.notify_all();
}

std::shared_ptr<PipeEnd> PipeInstance::connected_end(DWORD& error) {
    std::lock_guard lock(mutex_);
    error = state_ == State::connected ? ERROR_SUCCESS : ERROR_PIPE_LISTENING;
    return end_;
}

BOOL PipeInstance::read(void* buffer, DWORD size, DWORD& done, const std::uint64_t*) {
    DWORD error;
    const auto end = connected_end(error);
    return end && !error ? end->read(buffer, size, done) : fail(error ? error : ERROR_PIPE_LISTENING);
}

BOOL PipeInstance::read_overlapped(void* buffer, DWORD size, DWORD& done, OVERLAPPED& overlapped) {
    DWORD error;
    const auto end = connected_end(error);
    if (!end || error) {
        done = 0;
        complete_overlapped(overlapped, 0, error ? error : ERROR_PIPE_LISTENING);
        return fail(error ? error : ERROR_PIPE_LISTENING);
    }
    return read_pipe_overlapped(end, overlapped_, buffer, size, done, overlapped);
}

BOOL PipeInstance::cancel_io(bool any_thread) {
    DWORD error;
    if (const auto end = connected_end(error); end && overlapped_) cancel_pending_read(*end, any_thread);
    return TRUE;
}

BOOL PipeInstance::write(const void* buffer, DWORD size, DWORD& done, const std::uint64_t*) {
    DWORD error;
    const auto end = connected_end(error);
    return end && !error ? end->write(buffer, size, done) : fail(error ? error : ERROR_PIPE_LISTENING);
}

BOOL PipeInstance::peek(void* buffer, DWORD size, DWORD* read, DWORD* available, DWORD* left) {
    DWORD error;
    const auto end = connected_end(error);
    return end && !error ? end->peek(buffer, size, read, available, left) : fail(ERROR_PIPE_LISTENING);
}

BOOL PipeInstance::connect(HANDLE self) {
    std::unique_lock lock(mutex_);
    if (state_ == State::connected) return fail(ERROR_PIPE_CONNECTED);
    if (state_ == State::disconnected) {
        state_ = State::listening;
        name_->instance_free();
    }
    while (state_ == State::listening) {
        changed_.wait_for(lock, std::chrono::milliseconds(50));
        if (state_ == State::listening && lookup_handle(self).get() != this) {
            // The handle was closed under us: the wait ends with it.
            state_ = State::closing;
            return fail(ERROR_BROKEN_PIPE);
        }
    }
    return state_ == State::connected ? TRUE : fail(ERROR_BROKEN_PIPE);
}

BOOL PipeInstance::disconnect() {
    std::shared_ptr<PipeEnd> end;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::listening || state_ == State::disconnected) return fail(ERROR_PIPE_LISTENING);
        end = std::move(end_);
        state_ = State::disconnected;
        peer_ = Identity{};
    }
    // A pending read ends with the connection: shutting the socket wakes it.
    if (end) end->shut();
    return TRUE;
}

BOOL PipeInstance::set_read_mode(bool message, bool no_wait) {
    std::lock_guard lock(mutex_);
    message_mode_ = message;
    no_wait_ = no_wait;
    if (end_) end_->set_message_mode(message);
    if (end_) end_->set_no_wait(no_wait);
    return TRUE;
}

BOOL PipeInstance::client_process_id(ULONG& pid) {
    std::lock_guard lock(mutex_);
    if (state_ != State::connected) return fail(ERROR_PIPE_LISTENING);
    pid = peer_.pid;
    return TRUE;
}

// As on the platform the system is written for, a server reads from its
// client before it can act as it.
BOOL PipeInstance::impersonate_client() {
    std::lock_guard lock(mutex_);
    if (state_ != State::connected || !end_ || !end_->has_read()) return fail(ERROR_CANNOT_IMPERSONATE);
    impersonate(peer_);
    return TRUE;
}

}  // namespace win32
