// One data-socket connection: read a frame, execute it, answer.

#include "kernel_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "machine/file_ops.h"
#include "socket_server.h"
#include "vxlx/secure.h"
#include "win32/identity.h"

namespace machine {
namespace {

// Payload bytes read with a request's head (most requests are smaller): the
// rest has a read of its own.
constexpr std::size_t early_request_data = 4096;
using FirstRead = std::array<std::byte, request_header_size + early_request_data>;

nt::OpenRequest open_request(const OpenPayload& open, std::u16string path) {
    return {std::move(path), open.access, open.share, open.disposition, open.options, open.attributes};
}

}  // namespace

ReplyHeader execute_request(KernelSession& session, const RequestHeader& header,
                            std::span<const std::byte> payload, std::vector<std::byte>& data) {
    ReplyHeader reply;
    reply.op = header.op;
    data.clear();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    // File op `op` on `handle`: the handle's failure, else the op's answer.
    const auto file_op = [&](std::uint32_t handle, std::uint16_t op,
                             std::span<const std::byte> op_payload) {
        FileOpReply r;
        const NTSTATUS found = session.with_handle(handle, [&](HANDLE file) {
            r = execute_file_op(file, op, header.code, op_payload, header.out_length);
        });
        if (!NT_SUCCESS(found)) return found;
        reply.information = r.information;
        data = std::move(r.output);
        return r.status;
    };
    switch (static_cast<KernelOp>(header.op)) {
    case KernelOp::open: {
        const auto open = decode_open(payload);
        if (!open) {
            status = STATUS_OBJECT_NAME_INVALID;
            break;
        }
        std::uint64_t information = 0;
        status = session.open(open_request(open->first, std::move(open->second)), reply.handle,
                              information);
        reply.information = information;
        break;
    }
    case KernelOp::once: {
        auto once = decode_once(payload);
        if (!once) {
            status = STATUS_OBJECT_NAME_INVALID;
            break;
        }
        if (header.handle > 0xFFFF || !is_file_op(static_cast<std::uint16_t>(header.handle))) break;
        std::uint32_t handle = 0;
        std::uint64_t information = 0;
        status = session.open(open_request(once->open, std::move(once->path)), handle, information);
        if (!NT_SUCCESS(status)) break;
        status = file_op(handle, static_cast<std::uint16_t>(header.handle), once->op_payload);
        session.close(handle);
        break;
    }
    case KernelOp::close:
        status = session.close(header.handle);
        break;
    case KernelOp::device_io_control:
    case KernelOp::fs_control: {
        const ControlMajor major = static_cast<KernelOp>(header.op) == KernelOp::fs_control
                                       ? ControlMajor::file_system
                                       : ControlMajor::device;
        ControlReply r = session.control(header.handle, major, header.code, payload,
                                         header.out_length);
        status = r.status;
        reply.information = r.information;
        data = std::move(r.output);
        break;
    }
    default:
        if (is_file_op(header.op)) status = file_op(header.handle, header.op, payload);
        break;  // else an unknown op
    }
    reply.status = static_cast<std::uint32_t>(status);
    reply.length = static_cast<std::uint32_t>(data.size());
    return reply;
}

void serve_kernel_connection(const UnixSocket& connection) {
    const auto peer = peer_credentials(connection.fd());
    if (!peer) return;
    KernelSession session(KernelSession::caller_of(
        win32::peer_identity(peer->uid, peer->gid, peer->pid)));
    std::vector<std::byte> payload, data;
    // A frame's head comes with as much of its payload as was sent with it,
    // in one read; what follows the frame is kept for the next. A frame may
    // carry a key (the driver's key commands): no buffer keeps one past its
    // exchange, nor when the connection ends.
    FirstRead first;
    std::size_t have = 0;
    struct Wipe {
        std::vector<std::byte>& payload;
        std::vector<std::byte>& data;
        FirstRead& first;
        ~Wipe() {
            vxlx::secure_zero(payload.data(), payload.size());
            vxlx::secure_zero(data.data(), data.size());
            vxlx::secure_zero(first.data(), first.size());
        }
    } wipe{payload, data, first};
    for (;;) {
        if (have == 0) {
            const long n = connection.await_some(first);
            if (n <= 0) return;
            have = static_cast<std::size_t>(n);
        }
        if (have < request_header_size) {
            if (!connection.recv_exact(std::span(first).subspan(have, request_header_size - have))) return;
            have = request_header_size;
        }
        const RequestHeader header = decode_request(std::span(first).first<request_header_size>());
        if (check_request(header) != FrameCheck::ok) return;
        payload.resize(header.in_length);  // within the cap, checked above
        const std::size_t early = std::min<std::size_t>(have - request_header_size, header.in_length);
        std::copy_n(first.data() + request_header_size, early, payload.data());
        if (!connection.recv_exact(std::span(payload).subspan(early))) return;
        const std::size_t used = request_header_size + early;
        std::copy(first.begin() + used, first.begin() + have, first.begin());
        have -= used;
        const ReplyHeader reply = execute_request(session, header, payload, data);
        const bool sent = connection.send_all(encode(reply), data);
        vxlx::secure_zero(payload.data(), payload.size());
        vxlx::secure_zero(data.data(), data.size());
        vxlx::secure_zero(first.data() + have, first.size() - have);
        if (!sent) return;
    }
}

void refuse_kernel_connection(const UnixSocket& connection) {
    ReplyHeader refusal;
    refusal.op = kernel_refusal_op;
    refusal.status = static_cast<std::uint32_t>(STATUS_QUOTA_EXCEEDED);
    const auto bytes = encode(refusal);
    (void)!::send(connection.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace machine
