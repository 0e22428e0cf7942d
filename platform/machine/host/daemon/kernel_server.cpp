// Data-socket connections: read a frame, execute it, answer; and what one
// ordinary user's requests may hold.

#include "kernel_server.h"

#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "machine/file_ops.h"
#include "machine/registry_requests.h"
#include "machine/session_folder_requests.h"
#include "handle_bounds.h"
#include "socket_server.h"
#include "untaken_reply.h"
#include "vxlx/secure.h"
#include "vxlx/wiped_on_exit.h"
#include "win32/identity.h"

namespace machine {
namespace {

// Payload bytes read with a request's head (most requests are smaller): the
// rest has a read of its own.
constexpr std::size_t early_request_data = 4096;
using FirstRead = std::array<std::byte, request_header_size + early_request_data>;

// What one ordinary user's requests may hold at once: the bytes that exist
// for them, a request's payload and the room its answer is made in while it
// is executed, then its answer until taken (the machine's own are not
// counted). A request whose bytes do not fit beside the user's others waits
// its turn (first come, first served) within its bound; one that gets no
// room by then is answered STATUS_QUOTA_EXCEEDED, its bytes read and
// dropped, and the connection goes on.
constexpr std::size_t ordinary_user_request_bytes = 16u << 20;
// Every legal request fits the bound alone, so none waits for ever.
static_assert(2 * std::size_t{kernel_frame_cap} <= ordinary_user_request_bytes);

// The handles a connection may hold open, and one ordinary user on all its
// connections: far more than any of the product's programs holds (see the
// README), few enough that a user's handles cost the host a few megabytes.
constexpr HandleBounds kernel_handle_bounds{.per_connection = 1024, .per_user = 4096};

UserHandles& kernel_handles() {
    static UserHandles handles(kernel_handle_bounds);
    return handles;
}

// Requests that open a handle (a once request holds one while it acts).
bool opens_handle(const RequestHeader& header) {
    return header.op == static_cast<std::uint16_t>(KernelOp::open) ||
           header.op == static_cast<std::uint16_t>(KernelOp::once);
}

// Payloads up to this size have a block of the heap; a larger one a mapping.
constexpr std::size_t heap_payload = 64u << 10;

using LazyDeadline = std::function<UnixSocket::Deadline()>;

class RequestBytes {
public:
    // Takes `bytes` of the user's room in turn; false when they did not come
    // by the deadline (looked up only when the request has to wait), and
    // `waited` says whether it had to.
    bool take(std::uint32_t uid, std::size_t bytes, const LazyDeadline& deadline, bool& waited) {
        std::unique_lock lock(mutex_);
        User& user = users_[uid];
        const auto mine = user.line.insert(user.line.end(), bytes);
        const auto my_turn = [&] {
            return mine == user.line.begin() && bytes <= ordinary_user_request_bytes - user.held;
        };
        waited = !my_turn();
        bool got = !waited;
        if (waited) {
            const UnixSocket::Deadline by = deadline();
            got = by == UnixSocket::no_deadline ? (user.turn.wait(lock, my_turn), true)
                                                : user.turn.wait_until(lock, by, my_turn);
        }
        user.line.erase(mine);
        if (got) user.held += bytes;
        settle(uid, user);
        return got;
    }
    void give(std::uint32_t uid, std::size_t bytes) {
        std::lock_guard lock(mutex_);
        const auto it = users_.find(uid);
        if (it == users_.end()) return;
        it->second.held -= bytes;
        settle(uid, it->second);
    }

private:
    struct User {
        std::size_t held = 0;
        std::list<std::size_t> line;  // what the waiting requests need, in turn
        std::condition_variable turn;
    };
    // The next in line may fit now; a user holding nothing is forgotten.
    void settle(std::uint32_t uid, User& user) {
        if (user.held == 0 && user.line.empty()) users_.erase(uid);
        else user.turn.notify_all();
    }

    std::mutex mutex_;
    std::map<std::uint32_t, User> users_;
};

RequestBytes& request_bytes() {
    static RequestBytes bytes;
    return bytes;
}

// One request's share of its ordinary user's bytes, for as long as it lives.
class Charge {
public:
    explicit Charge(std::optional<std::uint32_t> ordinary) : uid_(ordinary) {}
    ~Charge() { shrink_to(0); }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Waits its turn for `bytes` until `deadline`; false when they did not
    // come by then.
    bool take(std::size_t bytes, const LazyDeadline& deadline) {
        if (!uid_ || bytes == 0) return true;
        if (!request_bytes().take(*uid_, bytes, deadline, waited_)) return false;
        bytes_ = bytes;
        return true;
    }
    bool waited() const { return waited_; }
    // What the request holds now is `bytes` at most: the rest goes back.
    void shrink_to(std::size_t bytes) {
        if (!uid_ || bytes >= bytes_) return;
        request_bytes().give(*uid_, bytes_ - bytes);
        bytes_ = bytes;
    }

private:
    std::optional<std::uint32_t> uid_;
    std::size_t bytes_ = 0;
    bool waited_ = false;
};

// A request's payload, in memory that grows with the bytes that arrive,
// never with the length a header announces: a block of the heap for a small
// one; for a large one a mapping of its own whose pages are backed only as
// its bytes land in them. Either goes after its request (the block wiped):
// what it held leaves the process whole and a resting connection keeps none.
class PayloadBuffer {
public:
    PayloadBuffer() = default;
    ~PayloadBuffer() { give_back(); }
    PayloadBuffer(const PayloadBuffer&) = delete;
    PayloadBuffer& operator=(const PayloadBuffer&) = delete;

    // Room for `length` bytes in `room`; false when the memory cannot be had.
    bool make_room(std::size_t length, std::span<std::byte>& room) {
        give_back();
        if (length <= heap_payload) {
            std::byte* block = new (std::nothrow) std::byte[length];
            if (!block) return false;
            room = used_ = {block, length};
            mapped_ = false;
            return true;
        }
        void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED) return false;
        room = used_ = {static_cast<std::byte*>(mapped), length};
        mapped_ = true;
        return true;
    }
    void give_back() {
        if (used_.empty()) return;
        if (mapped_) {
            ::munmap(used_.data(), used_.size());
        } else {
            vxlx::secure_zero(used_.data(), used_.size());
            delete[] used_.data();
        }
        used_ = {};
    }

private:
    std::span<std::byte> used_;
    bool mapped_ = false;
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

// The payload of `header`, of which `early` came with its head: where it lies
// whole (in `early` itself when it all came, else in `payload`), by
// `deadline`. A refused request's payload (`refused` set, or set here to
// STATUS_INSUFFICIENT_RESOURCES when no memory is to be had) is read and
// dropped: empty. Nullopt when the bytes did not all come in time.
std::optional<std::span<const std::byte>> receive_payload(const UnixSocket& connection,
                                                          const RequestHeader& header,
                                                          std::span<const std::byte> early,
                                                          PayloadBuffer& payload, NTSTATUS& refused,
                                                          UnixSocket::Deadline deadline) {
    if (!refused && early.size() == header.in_length) return early;  // used where it lies
    std::span<std::byte> in;
    if (!refused && !payload.make_room(header.in_length, in)) refused = STATUS_INSUFFICIENT_RESOURCES;
    if (refused) {
        if (!drain(connection, header.in_length - early.size(), deadline)) return std::nullopt;
        return std::span<const std::byte>{};
    }
    std::copy(early.begin(), early.end(), in.begin());
    if (!connection.recv_exact(in.subspan(early.size()), deadline)) return std::nullopt;
    return in;
}

// The answer in memory of its own size: an answer made in more room than it
// filled (a short read) holds only its bytes while it waits to be taken.
void fit(std::vector<std::byte>& data) {
    if (data.capacity() == data.size()) return;
    std::vector<std::byte> exact(data.begin(), data.end());
    vxlx::secure_zero(data.data(), data.size());
    data.swap(exact);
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
    case KernelOp::registry:
        status = STATUS_SUCCESS;
        reply.information =
            execute_registry_call(session.caller().identity, header.handle, payload, header.out_length, data);
        break;
    case KernelOp::session_folder:
        status = execute_session_folder_request(session.caller().identity);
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

namespace {

// One connection's session between its requests. A frame's head comes with
// as much of its payload as was sent with it, in one read; what follows the
// frame is served before the connection rests. A frame may carry a key (the
// driver's key commands): no buffer keeps one past its exchange.
class KernelConversation : public Conversation {
public:
    KernelConversation(const nt::CallerContext& caller, std::optional<std::uint32_t> ordinary)
        : session_(caller), ordinary_(ordinary), handles_(kernel_handles(), ordinary) {}

    bool serve(const UnixSocket& connection) override {
        FirstRead first;
        std::size_t have = 0;
        std::vector<std::byte> data;
        const vxlx::WipedOnExit wiped(data, first);
        ssize_t n;
        do {
            n = ::recv(connection.fd(), first.data(), first.size(), MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        have = static_cast<std::size_t>(n);
        while (have > 0)
            if (!serve_request(connection, first, have, data)) return false;
        return true;
    }

private:
    // Serves the request whose first `have` bytes are in `first`; leaves
    // there the bytes of the next that came with it. False when the
    // connection ends.
    bool serve_request(const UnixSocket& connection, FirstRead& first, std::size_t& have,
                       std::vector<std::byte>& data);

    KernelSession session_;
    std::optional<std::uint32_t> ordinary_;
    ConnectionHandles handles_;
};

bool KernelConversation::serve_request(const UnixSocket& connection, FirstRead& first,
                                       std::size_t& have, std::vector<std::byte>& data) {
    // Whole within the bound of its first byte, however it trickles; the
    // bound is looked up only when the request has to be waited for.
    const auto begun = std::chrono::steady_clock::now();
    std::optional<UnixSocket::Deadline> deadline;
    const auto by = [&] {
        if (!deadline) deadline = connection.receive_deadline(begun);
        return *deadline;
    };
    if (have < request_header_size) {
        if (!connection.recv_exact(std::span(first).subspan(have, request_header_size - have), by()))
            return false;
        have = request_header_size;
    }
    const RequestHeader header = decode_request(std::span(first).first<request_header_size>());
    if (check_request(header) != FrameCheck::ok) return false;
    const std::size_t early = std::min<std::size_t>(have - request_header_size, header.in_length);
    Charge charge(ordinary_);
    NTSTATUS refused = STATUS_SUCCESS;
    if (opens_handle(header) && !handles_.reserve()) refused = STATUS_QUOTA_EXCEEDED;
    else if (!charge.take(std::size_t{header.in_length} + header.out_length, by))
        refused = STATUS_QUOTA_EXCEEDED;
    // The rest of the payload is the client's to send from when it is read:
    // its turn for room may have taken the bound.
    if (early < header.in_length && charge.waited()) deadline = connection.receive_deadline();
    PayloadBuffer payload;
    const auto in = receive_payload(connection, header,
                                    std::span(first).subspan(request_header_size, early), payload,
                                    refused, by());
    if (!in) return false;
    ReplyHeader reply;
    if (refused) {
        reply.op = header.op;
        reply.status = static_cast<std::uint32_t>(refused);
    } else {
        reply = execute_request(session_, header, *in, data);
    }
    handles_.hold(session_.handle_count());
    const std::size_t used = request_header_size + early;
    std::copy(first.begin() + used, first.begin() + have, first.begin());
    // What this request left behind the bytes kept for the next.
    vxlx::secure_zero(first.data() + have - used, used);
    have -= used;
    payload.give_back();  // before the reply, which may wait for its reader
    fit(data);
    charge.shrink_to(data.size());
    const bool sent = connection.send_all(encode(reply), data);
    if (!sent) say_untaken_reply(connection);
    vxlx::secure_zero(data.data(), data.size());
    data = {};
    return sent;
}

}  // namespace

std::unique_ptr<Conversation> begin_kernel_connection(const UnixSocket& connection) {
    const auto peer = peer_credentials(connection.fd());
    if (!peer) return nullptr;
    return std::make_unique<KernelConversation>(
        KernelSession::caller_of(win32::peer_identity(peer->uid, peer->gid, peer->pid)),
        machine_own(*peer) ? std::nullopt : std::optional(peer->uid));
}

void refuse_kernel_connection(const UnixSocket& connection) {
    ReplyHeader refusal;
    refusal.op = kernel_refusal_op;
    refusal.status = static_cast<std::uint32_t>(STATUS_QUOTA_EXCEEDED);
    const auto bytes = encode(refusal);
    (void)!::send(connection.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace machine
