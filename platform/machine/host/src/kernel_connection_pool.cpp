// The process's shared kernel-host connections: which one a new handle
// takes, turns on a shared one, and what is kept once its handles closed.

#include "machine/kernel_connection_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "machine/machine.h"
#include "nt/file_information.h"
#include "request_kinds.h"
#include "win32/identity.h"

namespace machine {

struct PooledConnection::Shared {
    std::mutex turn;  // one request at a time on the socket
    std::unique_ptr<KernelConnection> connection;
    std::string socket;
    std::filesystem::path root;  // the machine's, whose owner may serve the socket
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::size_t leases = 0;  // handles on it, open or being opened; under the pool's mutex
    // The thread whose handles it carries (or carried last) and how many of
    // its handles are another thread's; under the pool's mutex.
    std::thread::id thread;
    std::size_t others = 0;
    // Since when it carries no handle; under the pool's mutex.
    std::chrono::steady_clock::time_point idle_since;
    std::atomic<bool> broken{false};  // a request broke it: no handle takes it any more
    std::atomic<KernelConnection::Break> how{KernelConnection::Break::none};  // how, once broken
};

namespace {

using Shared = PooledConnection::Shared;

// Who the host takes a connection made now to be.
struct Owner {
    std::string socket;
    pid_t pid = win32::own_process_id();
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    bool owns(const Shared& s) const {
        return s.pid == pid && s.uid == uid && s.gid == gid && s.socket == socket;
    }
};

class Pool;
Pool* atfork_pool = nullptr;

class Pool {
public:
    static Pool& instance() {
        // Never destroyed: handles closed by other static destructors give
        // their connections back after exit began.
        static Pool* pool = [] {
            auto* made = new Pool;
            atfork_pool = made;
            // The child has the parent's sockets: whatever it sent there
            // would mix with the parent's frames. Its new opens connect
            // (pick() skips another pid's), its inherited handles open again
            // (PooledConnection::ours).
            ::pthread_atfork([] { atfork_pool->mutex_.lock(); },
                             [] { atfork_pool->mutex_.unlock(); },
                             [] {
                                 atfork_pool->reaping_ = false;  // the parent's thread
                                 atfork_pool->mutex_.unlock();
                             });
            return made;
        }();
        return *pool;
    }

    // For a handle of thread `me`. `reused`: `out` is a connection that was
    // idle (the host may have let it go since, or a new boot replaced the
    // host). With `fresh`, a new one.
    NTSTATUS take(const std::filesystem::path& socket, const std::filesystem::path& root,
                  std::thread::id me, std::shared_ptr<Shared>& out, bool& reused,
                  bool fresh = false) {
        Owner owner{socket.string()};
        {
            std::lock_guard lock(mutex_);
            if (!fresh && pick(owner, me, out, reused)) return STATUS_SUCCESS;
            ++connecting_;
        }
        reused = false;
        std::unique_ptr<KernelConnection> connection;
        const NTSTATUS status = KernelConnection::connect(socket, root, connection);
        std::lock_guard lock(mutex_);
        --connecting_;
        if (!NT_SUCCESS(status)) return status;
        auto made = std::make_shared<Shared>();
        made->connection = std::move(connection);
        made->socket = owner.socket;
        made->root = root;
        made->pid = owner.pid;
        made->uid = owner.uid;
        made->gid = owner.gid;
        made->leases = 1;
        made->thread = me;
        held_.push_back(made);
        out = std::move(made);
        return STATUS_SUCCESS;
    }

    void give_back(const std::shared_ptr<Shared>& shared, std::thread::id taker) {
        std::lock_guard lock(mutex_);
        if (shared->pid != win32::own_process_id()) {
            drop(shared);  // the parent's, inherited: never this process's to keep or count
            return;
        }
        --shared->leases;
        if (taker != shared->thread) --shared->others;
        if (shared->leases != 0) return;
        shared->idle_since = std::chrono::steady_clock::now();
        const auto idle = std::count_if(held_.begin(), held_.end(), [&](const auto& s) {
            return s->leases == 0 && !s->broken && s->pid == shared->pid;
        });
        if (shared->broken || std::size_t(idle) > idle_kernel_connections) drop(shared);
        else if (idle > 1) start_reaper();
    }

    // Guards a lease's move to a connection of a forked child's own.
    std::mutex& mutex() { return mutex_; }

    std::size_t held() {
        std::lock_guard lock(mutex_);
        const pid_t pid = win32::own_process_id();
        return std::size_t(std::count_if(held_.begin(), held_.end(),
                                         [&](const auto& s) { return s->pid == pid; }));
    }

private:
    // A connection of this owner carrying only handles of thread `me`, else
    // an idle one (the one `me` used last first), else none while another
    // may be made, else the least shared. Under mutex_.
    bool pick(const Owner& owner, std::thread::id me, std::shared_ptr<Shared>& out,
              bool& reused) {
        std::erase_if(held_, [&](const auto& s) { return s->pid != owner.pid; });
        std::shared_ptr<Shared> chosen, idle, least;
        std::size_t mine = connecting_;
        for (const auto& s : held_) {
            if (s->broken || !owner.owns(*s)) continue;
            ++mine;
            if (s->leases != 0 && s->others == 0 && s->thread == me) {
                chosen = s;
                break;
            }
            if (s->leases == 0 && (!idle || s->thread == me)) idle = s;
            if (!least || s->leases < least->leases) least = s;
        }
        if (!chosen) chosen = idle;
        if (!chosen && (!least || mine < kernel_connections_per_process)) return false;
        if (!chosen) chosen = least;
        reused = chosen->leases == 0;
        if (chosen->leases == 0) chosen->thread = me, chosen->others = 0;
        else if (chosen->thread != me) ++chosen->others;
        ++chosen->leases;
        out = chosen;
        return true;
    }

    void drop(const std::shared_ptr<Shared>& shared) {
        held_.erase(std::remove(held_.begin(), held_.end(), shared), held_.end());
    }

    // Under mutex_: a thread that closes the idle connections of this
    // process but the one used last once they have been idle
    // idle_kernel_connection_life, and ends when at most one is idle.
    void start_reaper() {
        if (reaping_) return;
        try {
            std::thread([this] { reap(); }).detach();
            reaping_ = true;
        } catch (const std::system_error&) {
            // None now: the next connection to go idle tries again.
        }
    }

    void reap() {
        using clock = std::chrono::steady_clock;
        std::unique_lock lock(mutex_);
        for (;;) {
            auto next = clock::time_point::max();
            {
                const pid_t pid = win32::own_process_id();
                std::vector<std::shared_ptr<Shared>> idle;
                for (const auto& s : held_)
                    if (s->leases == 0 && !s->broken && s->pid == pid) idle.push_back(s);
                if (idle.size() <= 1) break;
                std::sort(idle.begin(), idle.end(),
                          [](const auto& a, const auto& b) { return a->idle_since > b->idle_since; });
                const auto now = clock::now();
                for (std::size_t i = 1; i < idle.size(); ++i) {
                    if (now - idle[i]->idle_since >= idle_kernel_connection_life) drop(idle[i]);
                    else next = std::min(next, idle[i]->idle_since + idle_kernel_connection_life);
                }
            }
            if (next == clock::time_point::max()) continue;
            lock.unlock();
            std::this_thread::sleep_until(next);
            lock.lock();
        }
        reaping_ = false;
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<Shared>> held_;
    std::size_t connecting_ = 0;
    bool reaping_ = false;  // a reaper thread runs; under mutex_
};

}  // namespace

NTSTATUS PooledConnection::lease(const std::filesystem::path& socket,
                                 const std::filesystem::path& machine_root,
                                 std::unique_ptr<PooledConnection>& out) {
    std::shared_ptr<Shared> shared;
    bool reused = false;
    const NTSTATUS status =
        Pool::instance().take(socket, machine_root, std::this_thread::get_id(), shared, reused);
    if (!NT_SUCCESS(status)) return status;
    out.reset(new PooledConnection(std::move(shared)));
    out->reused_ = reused;
    return status;
}

PooledConnection::PooledConnection(std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)), pid_(shared_->pid) {}

NTSTATUS PooledConnection::lease(const Machine& machine, std::unique_ptr<PooledConnection>& out) {
    return lease(machine.run_dir() / "kernel.sock", machine.root(), out);
}

PooledConnection::~PooledConnection() { Pool::instance().give_back(shared_, taker_); }

std::size_t PooledConnection::connections_held() { return Pool::instance().held(); }

namespace {

// Runs one request in the connection's turn; a connection that broke under
// it is given to no further handle.
template <class Request>
auto in_turn(Shared& shared, Request&& request) {
    std::unique_lock turn(shared.turn);
    auto result = request(*shared.connection);
    if (shared.connection->broken() && !shared.broken) {
        shared.how = shared.connection->how_broken();
        shared.broken = true;
    }
    return result;
}

// The host dropped the connection as a stopped process would have it (the
// request or its reply not taken within the host's bound), not went away.
bool dropped(const Shared& shared) {
    const KernelConnection::Break how = shared.how;
    return shared.broken &&
           (how == KernelConnection::Break::unsent || how == KernelConnection::Break::unread);
}

// A request that ran, whose reply the host dropped untaken, and that may not
// go again: its caller is told the connection went for that.
ControlReply reply_dropped() { return {STATUS_IO_TIMEOUT, 0, {}}; }

}  // namespace

// An open (alone or with its one op) is the first request of a handle. It
// goes once more over a new connection when it broke one that sat idle (the
// request never reached a host that closed the connection or went with a
// reboot), or one the host dropped (on_handle) where it never ran or, run
// twice, only opens what is there and reads.
template <class Request>
auto PooledConnection::first_request(Request&& send, bool only_reads_twice) {
    const bool went = !dropped(*shared_);
    auto result = in_turn(*shared_, send);
    const bool was_idle = std::exchange(reused_, false);
    if (!shared_->broken) return result;
    if (!was_idle && !dropped(*shared_)) return result;
    if (!was_idle && went && shared_->how == KernelConnection::Break::unread && !only_reads_twice) {
        if constexpr (std::is_same_v<decltype(result), NTSTATUS>) return STATUS_IO_TIMEOUT;
        else return reply_dropped();
    }
    std::shared_ptr<Shared> fresh;
    bool reused = false;
    if (!NT_SUCCESS(Pool::instance().take(shared_->socket, shared_->root, taker_, fresh, reused, true)))
        return result;
    {
        std::lock_guard route(route_);
        std::swap(shared_, fresh);
    }
    Pool::instance().give_back(fresh, taker_);
    return in_turn(*shared_, send);
}

namespace {

// Opened again, it opens what is there and nothing goes with its close.
bool opens_twice_alike(const nt::OpenRequest& request) {
    return request.disposition == FILE_OPEN && !(request.options & FILE_DELETE_ON_CLOSE);
}

}  // namespace

NTSTATUS PooledConnection::open(const nt::OpenRequest& request, std::uint32_t& handle,
                                std::uint64_t& information) {
    const NTSTATUS status =
        first_request([&](KernelConnection& c) { return c.open(request, handle, information); },
                      opens_twice_alike(request));
    if (NT_SUCCESS(status)) {
        opened_ = request;
        known_handle_ = handle_ = handle;
        holds_state_ = (request.options & FILE_DELETE_ON_CLOSE) != 0;  // the drop deleted it
    }
    return status;
}

std::shared_ptr<PooledConnection::Shared> PooledConnection::ours(std::uint32_t& handle,
                                                                 NTSTATUS& status) {
    status = STATUS_SUCCESS;
    if (pid_.load(std::memory_order_acquire) != win32::own_process_id()) status = open_here();
    if (!NT_SUCCESS(status)) return nullptr;
    std::lock_guard lock(route_);
    if (handle == known_handle_) handle = handle_;
    return shared_;
}

// In a forked child, the first request of an inherited handle: the object
// opened again over a connection of this process's, which the lease then
// keeps; the parent's connection is let go here untouched. Threads of the
// child that race here each open; one keeps its open, the others close theirs.
NTSTATUS PooledConnection::open_here() {
    if (!opened_) return STATUS_INVALID_HANDLE;  // nothing was opened over it
    return open_again(nullptr);
}

// The handle's object opened again over a new connection of this process's,
// which the lease then keeps, in place of the parent's (`dropped` null) or of
// the connection the host dropped. A lease with no open moves to the new
// connection alone. Threads that race here each open; the first to finish
// keeps its open, the others close theirs.
NTSTATUS PooledConnection::open_again(const Shared* dropped) {
    const pid_t me = win32::own_process_id();
    std::shared_ptr<Shared> old;
    {
        std::lock_guard route(route_);
        old = shared_;
    }
    std::unique_ptr<PooledConnection> fresh;
    NTSTATUS status = lease(old->socket, old->root, fresh);
    std::uint32_t handle = 0;
    std::uint64_t information = 0;
    if (NT_SUCCESS(status) && opened_) {
        nt::OpenRequest again = *opened_;
        again.disposition = FILE_OPEN;
        again.options &= ~ULONG(FILE_DELETE_ON_CLOSE);
        status = fresh->open(again, handle, information);
    }
    if (!NT_SUCCESS(status)) return status;
    std::unique_lock lock(Pool::instance().mutex());
    const bool replaced = dropped ? shared_.get() != dropped : pid_.load(std::memory_order_relaxed) == me;
    if (replaced) {
        lock.unlock();
        if (opened_) fresh->close(handle);
        return STATUS_SUCCESS;
    }
    // fresh takes the old connection with it, and drops it.
    std::lock_guard route(route_);
    std::swap(shared_, fresh->shared_);
    std::swap(taker_, fresh->taker_);
    handle_ = handle;
    pid_.store(me, std::memory_order_release);
    return STATUS_SUCCESS;
}

// A request on the handle, over a connection the host may have dropped while
// this process was stopped. Then the handle is opened again over a new one
// and the request goes there when that is sound: it never ran (it was not
// sent whole, or another request found the connection dropped), or it only
// reads. A request that ran and changed something is not sent twice: its
// caller is told its reply was not taken in time, and so is every later
// request of a handle whose host state (a lock, a listing's place) went with
// the connection.
template <class Send>
ControlReply PooledConnection::on_handle(std::uint32_t handle, bool repeatable, bool leaves_state,
                                         Send&& send) {
    const std::uint32_t known = handle;
    NTSTATUS status;
    std::shared_ptr<Shared> shared = ours(handle, status);
    if (!shared) return {status, 0, {}};
    const bool went = !dropped(*shared);
    ControlReply reply;
    if (went) reply = in_turn(*shared, [&](KernelConnection& c) { return send(c, handle); });
    if (dropped(*shared)) {
        const bool ran = went && shared->how == KernelConnection::Break::unread;
        // It ran, and is not sent again: what it left went with the connection.
        if (ran && leaves_state && !repeatable) holds_state_ = true;
        if ((ran && !repeatable) || holds_state_) return reply_dropped();
        status = open_again(shared.get());
        if (!NT_SUCCESS(status)) return {status, 0, {}};
        handle = known;
        shared = ours(handle, status);
        if (!shared) return {status, 0, {}};
        reply = in_turn(*shared, [&](KernelConnection& c) { return send(c, handle); });
    }
    if (leaves_state && NT_SUCCESS(reply.status)) holds_state_ = true;
    return reply;
}

ControlReply PooledConnection::once(const nt::OpenRequest& request, std::uint16_t op,
                                    std::uint32_t code, std::span<const std::byte> payload,
                                    std::uint32_t out_length) {
    return first_request(
        [&](KernelConnection& c) { return c.once(request, op, code, payload, out_length); },
        opens_twice_alike(request) && only_reads(op, code));
}

// An inherited handle this process never used is the parent's alone: its
// close sends nothing. Nor does one whose connection the host dropped: the
// host closed it then.
NTSTATUS PooledConnection::close(std::uint32_t handle) {
    if (pid_.load(std::memory_order_acquire) != win32::own_process_id()) return STATUS_SUCCESS;
    std::shared_ptr<Shared> shared;
    {
        std::lock_guard lock(route_);
        if (handle == known_handle_) handle = handle_;
        shared = shared_;
    }
    if (dropped(*shared)) return STATUS_SUCCESS;
    return in_turn(*shared, [&](KernelConnection& c) { return c.close(handle); });
}

ControlReply PooledConnection::control(std::uint32_t handle, ControlMajor major, ULONG code,
                                       std::span<const std::byte> input, ULONG out_length) {
    const KernelOp op =
        major == ControlMajor::device ? KernelOp::device_io_control : KernelOp::fs_control;
    return on_handle(handle, false, leaves_handle_state(static_cast<std::uint16_t>(op)),
                     [&](KernelConnection& c, std::uint32_t h) {
                         return c.control(h, major, code, input, out_length);
                     });
}

ControlReply PooledConnection::request(std::uint16_t op, std::uint32_t handle, std::uint32_t code,
                                       std::span<const std::byte> payload,
                                       std::uint32_t out_length) {
    return on_handle(handle, only_reads(op, code), leaves_handle_state(op),
                     [&](KernelConnection& c, std::uint32_t h) {
                         return c.request(op, h, code, payload, out_length);
                     });
}

}  // namespace machine
