// The client end of the data socket: frames out, replies back, with the
// reply checked as strictly as the server checks requests.

#include "machine/kernel_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "machine/machine.h"
#include "vxlx/secure.h"
#include "vxlx/wiped_on_exit.h"

namespace machine {
namespace {

// Reply data read with its head (most replies are smaller): the rest has a
// read of its own.
constexpr std::size_t early_reply_data = 4096;
using FirstRead = std::array<std::byte, reply_header_size + early_reply_data>;

}  // namespace

NTSTATUS KernelConnection::broken_status() const {
    return refused_ != STATUS_SUCCESS ? refused_ : STATUS_DEVICE_NOT_READY;
}

NTSTATUS KernelConnection::connect(const std::filesystem::path& socket,
                                   const std::filesystem::path& machine_root,
                                   std::unique_ptr<KernelConnection>& out) {
    UnixSocket s = UnixSocket::connect(socket);
    if (!s.valid())
        return errno == EACCES ? STATUS_ACCESS_DENIED : STATUS_OBJECT_NAME_NOT_FOUND;
    if (!trusted_server(s.fd(), machine_root)) return STATUS_ACCESS_DENIED;
    out.reset(new KernelConnection(std::move(s)));
    return STATUS_SUCCESS;
}

NTSTATUS KernelConnection::connect(const Machine& machine,
                                   std::unique_ptr<KernelConnection>& out) {
    return connect(machine.run_dir() / "kernel.sock", machine.root(), out);
}

bool KernelConnection::exchange(const RequestHeader& header, std::span<const std::byte> payload,
                                ReplyHeader& reply, std::vector<std::byte>& data) {
    if (broken_) return false;
    broken_ = true;  // until the whole exchange went through
    how_ = Break::other;
    const auto head = encode(header);
    // A host that turned the connection away wrote why and closed it: the
    // send may fail then, and the reason is still there to read.
    const bool sent = socket_.send_all(head, payload);
    // The reply's head and as much of its data as came with it, in one read;
    // wiped when done, as it may carry a key.
    FirstRead first;
    std::size_t got = 0;
    const vxlx::WipedOnExit wiped(first);
    if (!sent) {
        const ssize_t n = ::recv(socket_.fd(), first.data(), reply_header_size, MSG_DONTWAIT);
        if (n != static_cast<ssize_t>(reply_header_size)) {
            how_ = Break::unsent;
            return false;
        }
        got = reply_header_size;
    } else {
        const long n = socket_.await_some(first);
        if (n <= 0) return false;
        got = static_cast<std::size_t>(n);
        how_ = Break::unread;
        if (got < reply_header_size) {
            if (!socket_.recv_exact(std::span(first).subspan(got, reply_header_size - got))) return false;
            got = reply_header_size;
        }
        how_ = Break::other;
    }
    reply = decode_reply(std::span(first).first<reply_header_size>());
    if (reply.magic == kernel_reply_magic && reply.op == kernel_refusal_op &&
        !NT_SUCCESS(static_cast<NTSTATUS>(reply.status))) {
        refused_ = static_cast<NTSTATUS>(reply.status);
        return false;
    }
    if (!sent) return false;
    // Never more than the room asked for: a reply cannot make us allocate.
    // Nor more bytes than the reply holds: one request, one reply.
    const std::size_t early = got - reply_header_size;
    if (reply.magic != kernel_reply_magic || reply.op != header.op ||
        reply.length > header.out_length || early > reply.length)
        return false;
    data.resize(reply.length);
    std::copy_n(first.data() + reply_header_size, early, data.data());
    if (!socket_.recv_exact(std::span(data).subspan(early))) {
        how_ = Break::unread;
        return false;
    }
    broken_ = false;
    how_ = Break::none;
    return true;
}

NTSTATUS KernelConnection::open(const nt::OpenRequest& request, std::uint32_t& handle,
                                std::uint64_t& information) {
    const auto payload = encode_open({request.access, request.share, request.disposition,
                                      request.options, request.attributes},
                                     request.path);
    if (payload.size() > kernel_frame_cap) return STATUS_OBJECT_NAME_INVALID;
    RequestHeader header;
    header.op = static_cast<std::uint16_t>(KernelOp::open);
    header.in_length = static_cast<std::uint32_t>(payload.size());
    ReplyHeader reply;
    std::vector<std::byte> data;
    if (!exchange(header, payload, reply, data)) return broken_status();
    if (NT_SUCCESS(static_cast<NTSTATUS>(reply.status))) {
        handle = reply.handle;
        information = reply.information;
    }
    return static_cast<NTSTATUS>(reply.status);
}

NTSTATUS KernelConnection::close(std::uint32_t handle) {
    RequestHeader header;
    header.op = static_cast<std::uint16_t>(KernelOp::close);
    header.handle = handle;
    ReplyHeader reply;
    std::vector<std::byte> data;
    if (!exchange(header, {}, reply, data)) return broken_status();
    return static_cast<NTSTATUS>(reply.status);
}

ControlReply KernelConnection::once(const nt::OpenRequest& request, std::uint16_t op,
                                    std::uint32_t code, std::span<const std::byte> payload,
                                    std::uint32_t out_length) {
    const auto bytes = encode_once(payload,
                                   {request.access, request.share, request.disposition,
                                    request.options, request.attributes},
                                   request.path);
    return this->request(static_cast<std::uint16_t>(KernelOp::once), op, code, bytes, out_length);
}

ControlReply KernelConnection::control(std::uint32_t handle, ControlMajor major, ULONG code,
                                       std::span<const std::byte> input, ULONG out_length) {
    const KernelOp op = major == ControlMajor::device ? KernelOp::device_io_control
                                                      : KernelOp::fs_control;
    return request(static_cast<std::uint16_t>(op), handle, code, input, out_length);
}

ControlReply KernelConnection::request(std::uint16_t op, std::uint32_t handle, std::uint32_t code,
                                       std::span<const std::byte> payload,
                                       std::uint32_t out_length) {
    if (payload.size() > kernel_frame_cap || out_length > kernel_frame_cap)
        return {STATUS_INVALID_PARAMETER, 0, {}};
    RequestHeader header;
    header.op = op;
    header.handle = handle;
    header.code = code;
    header.in_length = static_cast<std::uint32_t>(payload.size());
    header.out_length = out_length;
    ReplyHeader reply;
    ControlReply out;
    if (!exchange(header, payload, reply, out.output)) {
        vxlx::secure_zero(out.output.data(), out.output.size());  // a part of an answer
        return {broken_status(), 0, {}};
    }
    out.status = static_cast<NTSTATUS>(reply.status);
    out.information = reply.information;
    return out;
}

}  // namespace machine
