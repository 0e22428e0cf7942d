// One data-socket connection: read a frame, execute it, answer.

#include "kernel_server.h"

#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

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

// What one ordinary user's requests may hold at once, from their header
// until their reply is taken: the bytes they carry and the room they ask
// for their answer (the machine's own are not counted). A request that
// would pass it is answered STATUS_QUOTA_EXCEEDED, its bytes read and
// dropped, and the connection goes on.
constexpr std::size_t ordinary_user_request_bytes = 16u << 20;

// Payloads up to this size are read into a block the connection keeps for
// its next requests; a larger one has memory of its own for its request.
constexpr std::size_t kept_payload = 64u << 10;

class RequestBytes {
public:
    bool take(std::uint32_t uid, std::size_t bytes) {
        std::lock_guard lock(mutex_);
        std::size_t& held = held_[uid];
        if (bytes > ordinary_user_request_bytes - held) {
            if (held == 0) held_.erase(uid);
            return false;
        }
        held += bytes;
        return true;
    }
    void give(std::uint32_t uid, std::size_t bytes) {
        std::lock_guard lock(mutex_);
        const auto it = held_.find(uid);
        if (it != held_.end() && (it->second -= bytes) == 0) held_.erase(it);
    }

private:
    std::mutex mutex_;
    std::map<std::uint32_t, std::size_t> held_;
};

RequestBytes& request_bytes() {
    static RequestBytes bytes;
    return bytes;
}

// One request's share of its ordinary user's bytes, for as long as it lives.
class Charge {
public:
    Charge(std::optional<std::uint32_t> ordinary, std::size_t bytes)
        : uid_(bytes ? ordinary : std::nullopt), bytes_(bytes),
          taken_(!uid_ || request_bytes().take(*uid_, bytes)) {}
    ~Charge() {
        if (uid_ && taken_) request_bytes().give(*uid_, bytes_);
    }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    bool taken() const { return taken_; }

private:
    std::optional<std::uint32_t> uid_;
    std::size_t bytes_;
    bool taken_;
};

// A request's payload, in memory that grows with the bytes that arrive,
// never with the length a header announces. Small ones go to the block the
// connection keeps (wiped after each request); a large one to a mapping of
// its own whose pages are backed only as its bytes land in them, unmapped
// after its request: what it held leaves the process whole (no copy stays
// to wipe) and nothing of it waits in the heap.
class PayloadBuffer {
public:
    PayloadBuffer() = default;
    ~PayloadBuffer() {
        give_back();
        if (kept_) vxlx::secure_zero(kept_.get(), kept_payload);
    }
    PayloadBuffer(const PayloadBuffer&) = delete;
    PayloadBuffer& operator=(const PayloadBuffer&) = delete;

    // Room for `length` bytes in `room`; false when the memory cannot be had.
    bool make_room(std::size_t length, std::span<std::byte>& room) {
        give_back();
        if (length <= kept_payload) {
            if (!kept_) kept_.reset(new (std::nothrow) std::byte[kept_payload]);
            if (!kept_) return false;
            room = used_ = {kept_.get(), length};
            return true;
        }
        void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED) return false;
        room = used_ = {static_cast<std::byte*>(mapped), length};
        return true;
    }
    void give_back() {
        if (used_.empty()) return;
        if (used_.data() == kept_.get()) vxlx::secure_zero(used_.data(), used_.size());
        else ::munmap(used_.data(), used_.size());
        used_ = {};
    }

private:
    std::unique_ptr<std::byte[]> kept_;
    std::span<std::byte> used_;
};

// Reads and drops `count` bytes of a request that is not served.
bool drain(const UnixSocket& connection, std::size_t count, UnixSocket::Deadline deadline) {
    std::array<std::byte, 4096> scratch;
    bool whole = true;
    while (whole && count > 0) {
        const std::size_t part = std::min(count, scratch.size());
        whole = connection.recv_exact(std::span(scratch).first(part), deadline);
        count -= part;
    }
    vxlx::secure_zero(scratch.data(), scratch.size());
    return whole;
}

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
    const std::optional<std::uint32_t> ordinary =
        machine_own(*peer) ? std::nullopt : std::optional(peer->uid);
    // A frame's head comes with as much of its payload as was sent with it,
    // in one read; what follows the frame is kept for the next. A frame may
    // carry a key (the driver's key commands): no buffer keeps one past its
    // exchange, nor when the connection ends.
    FirstRead first;
    std::size_t have = 0;
    PayloadBuffer payload;
    std::vector<std::byte> data;
    struct Wipe {
        std::vector<std::byte>& data;
        FirstRead& first;
        ~Wipe() {
            vxlx::secure_zero(data.data(), data.size());
            vxlx::secure_zero(first.data(), first.size());
        }
    } wipe{data, first};
    for (;;) {
        if (have == 0) {
            const long n = connection.await_some(first);
            if (n <= 0) return;
            have = static_cast<std::size_t>(n);
        }
        // Whole within the bound of its first byte, however it trickles;
        // the bound is looked up only when the request has to be waited for.
        const auto begun = std::chrono::steady_clock::now();
        std::optional<UnixSocket::Deadline> deadline;
        const auto by = [&] {
            if (!deadline) deadline = connection.receive_deadline(begun);
            return *deadline;
        };
        if (have < request_header_size) {
            if (!connection.recv_exact(std::span(first).subspan(have, request_header_size - have), by()))
                return;
            have = request_header_size;
        }
        const RequestHeader header = decode_request(std::span(first).first<request_header_size>());
        if (check_request(header) != FrameCheck::ok) return;
        const Charge charge(ordinary, std::size_t{header.in_length} + header.out_length);
        const std::size_t early = std::min<std::size_t>(have - request_header_size, header.in_length);
        NTSTATUS refused = charge.taken() ? STATUS_SUCCESS : STATUS_QUOTA_EXCEEDED;
        // A payload that came whole with its head is used where it lies.
        std::span<std::byte> in = std::span(first).subspan(request_header_size, early);
        if (!refused && early < header.in_length) {
            if (!payload.make_room(header.in_length, in)) refused = STATUS_INSUFFICIENT_RESOURCES;
            else std::copy_n(first.data() + request_header_size, early, in.data());
        }
        const bool whole = refused ? drain(connection, header.in_length - early, by())
                                   : early == in.size() || connection.recv_exact(in.subspan(early), by());
        if (!whole) return;
        ReplyHeader reply;
        if (refused) {
            reply.op = header.op;
            reply.status = static_cast<std::uint32_t>(refused);
        } else {
            reply = execute_request(session, header, in, data);
        }
        const std::size_t used = request_header_size + early;
        std::copy(first.begin() + used, first.begin() + have, first.begin());
        // What this request left behind the bytes kept for the next.
        vxlx::secure_zero(first.data() + have - used, used);
        have -= used;
        payload.give_back();  // before the reply, which may wait for its reader
        const bool sent = connection.send_all(encode(reply), data);
        vxlx::secure_zero(data.data(), data.size());
        data = {};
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
