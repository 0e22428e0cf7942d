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
#include <utility>
#include <vector>

#include "machine/machine.h"
#include "nt/file_information.h"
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
    if (reused) out->retry_ = {socket, machine_root};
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
    if (shared.connection->broken()) shared.broken = true;
    return result;
}

}  // namespace

// An open (alone or with its one op) is the first request of a handle. When
// it breaks a connection that sat idle, it goes once more over a new one: the
// request never reached a host that closed the connection or went with a
// reboot.
template <class Request>
auto PooledConnection::first_request(Request&& send) {
    auto result = in_turn(*shared_, send);
    const std::optional<Retry> retry = std::exchange(retry_, std::nullopt);
    if (!retry || !shared_->broken) return result;
    std::shared_ptr<Shared> fresh;
    bool reused = false;
    if (!NT_SUCCESS(Pool::instance().take(retry->socket, retry->root, taker_, fresh, reused, true)))
        return result;
    Pool::instance().give_back(std::exchange(shared_, std::move(fresh)), taker_);
    return in_turn(*shared_, send);
}

NTSTATUS PooledConnection::open(const nt::OpenRequest& request, std::uint32_t& handle,
                                std::uint64_t& information) {
    const NTSTATUS status =
        first_request([&](KernelConnection& c) { return c.open(request, handle, information); });
    if (NT_SUCCESS(status)) {
        opened_ = request;
        known_handle_ = handle_ = handle;
    }
    return status;
}

PooledConnection::Shared* PooledConnection::ours(std::uint32_t& handle, NTSTATUS& status) {
    status = STATUS_SUCCESS;
    if (pid_.load(std::memory_order_acquire) != win32::own_process_id()) status = open_here();
    if (!NT_SUCCESS(status)) return nullptr;
    if (handle == known_handle_) handle = handle_;
    return shared_.get();
}

// In a forked child, the first request of an inherited handle: the object
// opened again over a connection of this process's, which the lease then
// keeps; the parent's connection is let go here untouched. Threads of the
// child that race here each open; one keeps its open, the others close theirs.
NTSTATUS PooledConnection::open_here() {
    const pid_t me = win32::own_process_id();
    if (!opened_) return STATUS_INVALID_HANDLE;  // nothing was opened over it
    nt::OpenRequest again = *opened_;
    again.disposition = FILE_OPEN;
    again.options &= ~ULONG(FILE_DELETE_ON_CLOSE);
    std::unique_ptr<PooledConnection> fresh;
    NTSTATUS status = lease(shared_->socket, shared_->root, fresh);
    std::uint32_t handle = 0;
    std::uint64_t information = 0;
    if (NT_SUCCESS(status)) status = fresh->open(again, handle, information);
    if (!NT_SUCCESS(status)) return status;
    std::unique_lock lock(Pool::instance().mutex());
    if (pid_.load(std::memory_order_relaxed) == me) {
        lock.unlock();
        fresh->close(handle);
        return STATUS_SUCCESS;
    }
    // fresh takes the parent's connection with it, and drops it.
    std::swap(shared_, fresh->shared_);
    std::swap(taker_, fresh->taker_);
    handle_ = handle;
    pid_.store(me, std::memory_order_release);
    return STATUS_SUCCESS;
}

ControlReply PooledConnection::once(const nt::OpenRequest& request, std::uint16_t op,
                                    std::uint32_t code, std::span<const std::byte> payload,
                                    std::uint32_t out_length) {
    return first_request(
        [&](KernelConnection& c) { return c.once(request, op, code, payload, out_length); });
}

// An inherited handle this process never used is the parent's alone: its
// close sends nothing.
NTSTATUS PooledConnection::close(std::uint32_t handle) {
    if (pid_.load(std::memory_order_acquire) != win32::own_process_id()) return STATUS_SUCCESS;
    if (handle == known_handle_) handle = handle_;
    return in_turn(*shared_, [&](KernelConnection& c) { return c.close(handle); });
}

ControlReply PooledConnection::control(std::uint32_t handle, ControlMajor major, ULONG code,
                                       std::span<const std::byte> input, ULONG out_length) {
    NTSTATUS status;
    Shared* shared = ours(handle, status);
    if (!shared) return {status, 0, {}};
    return in_turn(*shared,
                   [&](KernelConnection& c) { return c.control(handle, major, code, input, out_length); });
}

ControlReply PooledConnection::request(std::uint16_t op, std::uint32_t handle, std::uint32_t code,
                                       std::span<const std::byte> payload,
                                       std::uint32_t out_length) {
    NTSTATUS status;
    Shared* shared = ours(handle, status);
    if (!shared) return {status, 0, {}};
    return in_turn(*shared,
                   [&](KernelConnection& c) { return c.request(op, handle, code, payload, out_length); });
}

}  // namespace machine
