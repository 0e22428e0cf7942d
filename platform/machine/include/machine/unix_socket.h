#pragma once
// Unix stream sockets of the machine's run/ directory: whole-buffer sends
// and receives that survive interrupted and short transfers, connecting,
// listening with a chosen mode, and the peer's credentials. An owned
// descriptor closes with its UnixSocket. Sockets are reached through their
// open folder, so a machine may lie at any depth: only the socket's own
// name is bounded (`describe_socket_failure` tells the limits). Errors are
// plain false / -1: the callers map them to their own codes.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace machine {

class UnixSocket {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    static constexpr Deadline no_deadline = Deadline::max();

    UnixSocket() = default;
    explicit UnixSocket(int fd) : fd_(fd) {}
    ~UnixSocket();
    UnixSocket(UnixSocket&& other) noexcept : fd_(other.release()) {}
    UnixSocket& operator=(UnixSocket&& other) noexcept;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset();

    // A connected socket, or an invalid one (errno says why).
    static UnixSocket connect(const std::filesystem::path& path);
    // A listening socket with that file mode; an old file at the path is
    // replaced. Invalid on failure.
    static UnixSocket listen(const std::filesystem::path& path, mode_t mode, int backlog = 64);

    // A send time-out set on the socket (SO_SNDTIMEO) bounds the whole
    // send, however slowly the peer takes it, not each call: a peer that
    // stops reading cannot hold the sender past it. Without one the send
    // waits as long as it takes.
    bool send_all(std::span<const std::byte> bytes) const;
    // A frame's head and body, in one system call when the socket takes
    // them whole (the peer wakes once for the frame).
    bool send_all(std::span<const std::byte> head, std::span<const std::byte> body) const;
    // False on end of stream or error before `bytes` is full. A receive
    // time-out on the socket (SO_RCVTIMEO) bounds each wait for bytes.
    bool recv_exact(std::span<std::byte> bytes) const;
    // The same, false too once `deadline` has passed: a message that
    // trickles in cannot hold the reader past it.
    bool recv_exact(std::span<std::byte> bytes, Deadline deadline) const;
    // When a message begun at `begun` must be whole: that plus the
    // socket's receive time-out, no_deadline when the socket has none.
    Deadline receive_deadline(Deadline begun = std::chrono::steady_clock::now()) const;
    // Until the answer to what was just sent can be read (or the peer hung
    // up); false when the socket is not valid. The answer is due any moment:
    // it is looked for a short while before the thread sleeps, as a sleep
    // and the wake after it cost more than most answers take.
    bool await_answer() const;
    // Waits the same way for what the peer sends next and reads what has
    // come of it, up to `into`'s size, in the call that finds it there: the
    // bytes read, 0 at the end of the stream, -1 on an error.
    long await_some(std::span<std::byte> into) const;

private:
    int fd_ = -1;
};

// Why connecting or listening at `path` failed with `error` (an errno), as
// one line for a log and the user: the path, and the limit it went past.
std::string describe_socket_failure(const std::filesystem::path& path, int error);

struct PeerCredentials {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};
std::optional<PeerCredentials> peer_credentials(int fd);

// The peer of `fd` is root or the owner of `machine_root`.
bool trusted_server(int fd, const std::filesystem::path& machine_root);

}  // namespace machine
