#pragma once
// A process's connections to its kernel host, shared by the handles it opens
// there. The host serves a bounded number of connections for the whole
// machine; a process that made one per handle (a busy service makes dozens
// of short opens per request) could take them all. A handle's connection is
// one that carries only handles the opening thread opened (its requests come
// one after another anyway, and the host's thread serving that connection is
// still looking for the next one), else one no handle of the process uses
// (the one the thread used last first), else a new one while the process
// holds fewer than kernel_connections_per_process, else the one carrying the
// fewest handles; requests of handles sharing a connection take turns. A
// connection whose handles all closed waits for the next open (at most
// idle_kernel_connections of them), so opening and closing in a row does not
// connect each time; once idle for idle_kernel_connection_life, all but the
// one used last are closed (a short-lived thread does it), so after a burst of
// work the process and the host go back to one. A connection is never used
// across a fork or after the process changed its user: the host knows a
// connection's caller from the moment it was made. So a new open in a forked
// child connects afresh, and a handle it inherited is opened again at its
// first request, for the child alone: over a connection of the child's, as
// the child's user, the object opened as it is (the open's disposition is
// "open", never "create" or "overwrite", and without delete-on-close), its
// failure that request's answer. The parent's connection carries nothing of
// the child's (its frames would mix with the parent's, and a parent thread's
// request may have been under way at the fork), and closing an inherited
// handle the child never used sends nothing: the parent's stays open.
// A connection the host dropped because this process was stopped (a request
// not sent whole, or a reply not taken, within the host's bound) is left
// too: each of its handles is opened again in the same way at its next
// request, over a new connection, and the request goes there when that is
// sound: it never ran, or it only reads (a read at an offset, a query, a
// registry read). A request that ran and may have changed something is
// answered STATUS_IO_TIMEOUT, and so is every request of a handle that held
// more at the host than its open (a control or a listing ran on it, a set
// information, a delete at close), which the dropped connection took.
// Thread-safe.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "machine/kernel_connection.h"

namespace machine {

inline constexpr std::size_t kernel_connections_per_process = 32;
inline constexpr std::size_t idle_kernel_connections = 8;
inline constexpr std::chrono::seconds idle_kernel_connection_life{2};

class PooledConnection {
public:
    struct Shared;

    // A connection to the kernel host of `machine` for one handle (the
    // statuses of KernelConnection::connect when a new one cannot be made).
    static NTSTATUS lease(const Machine& machine, std::unique_ptr<PooledConnection>& out);
    // The same to the data socket at `socket` of the machine at `machine_root`.
    static NTSTATUS lease(const std::filesystem::path& socket,
                          const std::filesystem::path& machine_root,
                          std::unique_ptr<PooledConnection>& out);
    // Gives the connection back to the pool (or closes it).
    ~PooledConnection();
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;

    // KernelConnection's requests, one at a time on the shared connection.
    NTSTATUS open(const nt::OpenRequest& request, std::uint32_t& handle,
                  std::uint64_t& information);
    NTSTATUS close(std::uint32_t handle);
    ControlReply once(const nt::OpenRequest& request, std::uint16_t op, std::uint32_t code,
                      std::span<const std::byte> payload, std::uint32_t out_length);
    ControlReply control(std::uint32_t handle, ControlMajor major, ULONG code,
                         std::span<const std::byte> input, ULONG out_length);
    ControlReply request(std::uint16_t op, std::uint32_t handle, std::uint32_t code,
                         std::span<const std::byte> payload, std::uint32_t out_length);

    // How many connections the pool holds for this process (tests).
    static std::size_t connections_held();

private:
    explicit PooledConnection(std::shared_ptr<Shared> shared);
    template <class Request>
    auto first_request(Request&& send, bool only_reads_twice);
    template <class Send>
    ControlReply on_handle(std::uint32_t handle, bool repeatable, bool leaves_state, Send&& send);
    // The connection this process sends `handle`'s request on, `handle`
    // made the number there; null (and `status` why) when an inherited
    // handle could not be opened again here.
    std::shared_ptr<Shared> ours(std::uint32_t& handle, NTSTATUS& status);
    NTSTATUS open_here();
    NTSTATUS open_again(const Shared* dropped);

    std::shared_ptr<Shared> shared_;
    std::thread::id taker_ = std::this_thread::get_id();  // the thread that leased it
    bool reused_ = false;  // set while an idle connection's first open is to come
    // The process whose connection shared_ is; once it is another's (a
    // forked child's), shared_, handle_ and taker_ change under the pool's
    // lock before it does.
    std::atomic<pid_t> pid_;
    // shared_ and handle_ as requests read them, which another thread's
    // open again changes.
    std::mutex route_;
    std::optional<nt::OpenRequest> opened_;  // what open() opened, to open again
    std::uint32_t known_handle_ = 0;  // the number open() gave the caller
    std::uint32_t handle_ = 0;        // its number on shared_
    // The host holds more for the handle than its open (holds_state): a
    // dropped connection took that, and the handle is not opened again.
    std::atomic<bool> holds_state_{false};
};

}  // namespace machine
