#pragma once
// A client's connection to a kernel host's data socket: one request frame
// out, one reply frame back. Before the first request it checks who serves
// the socket: root or the owner of the machine directory, nobody else, so a
// socket someone else planted is never trusted. Not thread-safe; the
// connection's handles close with it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "machine/kernel_frame.h"
#include "machine/kernel_session.h"
#include "machine/unix_socket.h"

namespace machine {

class Machine;

class KernelConnection {
public:
    // STATUS_OBJECT_NAME_NOT_FOUND when nothing listens there,
    // STATUS_ACCESS_DENIED when the server's peer is not trusted.
    static NTSTATUS connect(const std::filesystem::path& socket,
                            const std::filesystem::path& machine_root,
                            std::unique_ptr<KernelConnection>& out);
    // The same, to the kernel host of `machine` (its run/kernel.sock).
    static NTSTATUS connect(const Machine& machine, std::unique_ptr<KernelConnection>& out);
    ~KernelConnection() = default;
    KernelConnection(const KernelConnection&) = delete;
    KernelConnection& operator=(const KernelConnection&) = delete;

    NTSTATUS open(const nt::OpenRequest& request, std::uint32_t& handle,
                  std::uint64_t& information);
    NTSTATUS close(std::uint32_t handle);
    // Opens as `request` says, runs file op `op` on the handle and closes it,
    // in one exchange: the open's status when it failed, else the op's
    // answer.
    ControlReply once(const nt::OpenRequest& request, std::uint16_t op, std::uint32_t code,
                      std::span<const std::byte> payload, std::uint32_t out_length);
    ControlReply control(std::uint32_t handle, ControlMajor major, ULONG code,
                         std::span<const std::byte> input, ULONG out_length);
    // One request of any op on `handle`: STATUS_INVALID_PARAMETER when either
    // length passes the framing's cap, STATUS_DEVICE_NOT_READY when the
    // connection broke, the host's reason when it turned the connection away
    // (STATUS_QUOTA_EXCEEDED: this user holds all it may), else the host's
    // answer.
    ControlReply request(std::uint16_t op, std::uint32_t handle, std::uint32_t code,
                         std::span<const std::byte> payload, std::uint32_t out_length);

    // One raw exchange. False when the connection broke or the reply was
    // malformed (the connection is then unusable).
    bool exchange(const RequestHeader& header, std::span<const std::byte> payload,
                  ReplyHeader& reply, std::vector<std::byte>& data);
    // A request went wrong on the way: nothing more can go over it.
    bool broken() const { return broken_; }

    // How the exchange that broke the connection went. The host drops a
    // connection whose request is not whole within its bound of the first
    // byte, or whose reply is not taken within its bound (5 s each): a
    // stopped process meets both.
    enum class Break {
        none,
        unsent,  // it ended before the request went whole: the request never ran
        unread,  // it ended while the reply came: the request ran
        other,   // the host went away first, or answered out of turn
    };
    Break how_broken() const { return how_; }

private:
    explicit KernelConnection(UnixSocket socket) : socket_(std::move(socket)) {}
    // Why the last exchange failed, as the requests answer it.
    NTSTATUS broken_status() const;
    UnixSocket socket_;
    bool broken_ = false;
    Break how_ = Break::none;
    NTSTATUS refused_ = STATUS_SUCCESS;  // the host's reason, once it turned us away
};

}  // namespace machine
