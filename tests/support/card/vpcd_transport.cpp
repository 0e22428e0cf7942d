// The vpcd side of a virtual card: one blocking socket, one thread.

#include "vpcd_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "vxlx/secure.h"

namespace {

// Loops because a stream socket may hand over a frame in pieces. False means the peer hung up or
// the read failed before `size` bytes came, so a frame cut short is never passed on. A size of 0
// succeeds without touching the socket.
bool receive_all(int socket, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::recv(socket, data, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// The frame is wiped once sent: it may hold what a card answers with.
bool send_frame(int socket, const Bytes& payload) {
    // The length field has two bytes; a larger payload would be announced with a truncated length
    // and the peer would lose the frame borders.
    if (payload.size() > 0xFFFF) return false;
    Bytes frame;
    // Reserved in full so the inserts never reallocate, which would leave an unwiped copy of the
    // payload in freed memory.
    frame.reserve(2 + payload.size());
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // Without MSG_NOSIGNAL a peer that has hung up would end the whole test process with
        // SIGPIPE. Here the send fails, and the loop still falls through to the wipe.
        const ssize_t n = ::send(socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    vxlx::secure_zero(frame.data(), frame.size());
    return sent == frame.size();
}

}  // namespace

VpcdTransport::VpcdTransport(SimulatedCard& card) : card_(card) {}

VpcdTransport::~VpcdTransport() { disconnect(); }

bool VpcdTransport::connect(std::uint16_t port) {
    // Still joinable after the thread ended on its own, so disconnect() has to come between two
    // connections.
    if (thread_.joinable()) return false;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return false;
    }
    const int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    socket_ = s;
    {
        // Set before the thread starts: a connection that ends at once could otherwise have its
        // serving_ = false overwritten.
        std::lock_guard lock(mutex_);
        serving_ = true;
        stopping_ = false;
    }
    thread_ = std::thread([this] { serve(); });
    return true;
}

void VpcdTransport::disconnect() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ::shutdown(socket_, SHUT_RDWR);
    // Joined before the close, so the thread can't use a descriptor number the system has already
    // given to something else. The shutdown before it wakes a thread blocked in recv.
    thread_.join();
    ::close(socket_);
    socket_ = -1;
}

bool VpcdTransport::serving() const {
    std::lock_guard lock(mutex_);
    return serving_;
}

bool VpcdTransport::wait_closed(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Returns true at once when nothing was ever connected, as serving_ starts false.
    return closed_.wait_for(lock, limit, [this] { return !serving_; });
}

std::vector<std::uint8_t> VpcdTransport::controls() const {
    std::lock_guard lock(mutex_);
    return controls_;
}

void VpcdTransport::serve() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        if (!serve_frame()) break;
    }
    // vpcd sees the card leave; the socket itself is closed by disconnect().
    ::shutdown(socket_, SHUT_RDWR);
    // Marked ended only after the shutdown, so whoever wait_closed() releases finds the peer's
    // side already hung up.
    std::lock_guard lock(mutex_);
    serving_ = false;
    closed_.notify_all();
}

bool VpcdTransport::serve_frame() {
    std::uint8_t header[2];
    if (!receive_all(socket_, header, sizeof header)) return false;
    // Header bytes 01 02 give 1 << 8 | 2 = 258.
    Bytes payload(std::size_t{header[0]} << 8 | header[1]);
    if (!receive_all(socket_, payload.data(), payload.size())) return false;
    // Only the length tells a control from a command, so an empty frame also goes to the card, as
    // an empty command.
    if (payload.size() != 1) {
        // Commands carry PINs and answers keys: the card's side wipes both,
        // so the residue check of a test finds only the product's copies.
        std::optional<Bytes> answer = card_.transmit(payload);
        vxlx::secure_zero(payload.data(), payload.size());
        // With no answer nothing is sent and false ends serve(), which is how vpcd sees the card
        // pulled out.
        const bool sent = answer && send_frame(socket_, *answer);
        if (answer) vxlx::secure_zero(answer->data(), answer->size());
        return sent;
    }
    const std::uint8_t control = payload[0];
    {
        std::lock_guard lock(mutex_);
        controls_.push_back(control);
    }
    // Only the ATR request is answered. `atr` and `reset` here are Control values, not the card's
    // methods. An unknown control such as 3 is recorded, and the connection goes on.
    if (control == atr) return send_frame(socket_, card_.atr());
    if (control == power_off || control == power_on || control == reset) card_.reset();
    return true;
}
