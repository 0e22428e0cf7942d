// Unix stream sockets for the kernel host's data and admin sockets.

#include "machine/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include "machine/brief_look.h"
#include "machine/run_trust.h"

namespace machine {
namespace {

// The room sun_path surely leaves a file name after "/proc/self/fd/N/",
// whatever the descriptor's number.
constexpr std::size_t longest_socket_name =
    sizeof(sockaddr_un::sun_path) - 1 - std::char_traits<char>::length("/proc/self/fd/") - 10 - 1;

// A socket's address names it through its open folder ("/proc/self/fd/N/
// name"), so the folder's own path may be as long as the file system
// allows; only the file name has to fit in sun_path.
class Address {
public:
    explicit Address(const std::filesystem::path& path) {
        if (path.filename().native().size() > longest_socket_name) {
            errno = ENAMETOOLONG;
            return;
        }
        const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
        folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_ < 0) return;
        const std::string text =
            "/proc/self/fd/" + std::to_string(folder_) + "/" + path.filename().string();
        std::memset(&address_, 0, sizeof(address_));
        address_.sun_family = AF_UNIX;
        std::memcpy(address_.sun_path, text.c_str(), text.size() + 1);
        valid_ = true;
    }
    ~Address() {
        if (folder_ >= 0) {
            const int saved = errno;
            ::close(folder_);
            errno = saved;
        }
    }
    Address(const Address&) = delete;
    Address& operator=(const Address&) = delete;

    bool valid() const { return valid_; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }

private:
    sockaddr_un address_{};
    int folder_ = -1;
    bool valid_ = false;
};

std::size_t longest_component(const std::filesystem::path& path) {
    std::size_t longest = 0;
    for (const auto& part : path) longest = std::max(longest, part.native().size());
    return longest;
}

// Polls `fd` for input, `ms` long (-1: without a bound); true when it can
// be read (or the peer hung up).
bool poll_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    return r > 0 && !(p.revents & POLLNVAL);
}

using Clock = std::chrono::steady_clock;
using Deadline = UnixSocket::Deadline;

// `from` plus the socket's time-out `option` (SO_RCVTIMEO, SO_SNDTIMEO);
// no_deadline when none is set.
Deadline deadline_after(Clock::time_point from, int fd, int option) {
    timeval t{};
    socklen_t size = sizeof t;
    if (::getsockopt(fd, SOL_SOCKET, option, &t, &size) < 0 || (t.tv_sec == 0 && t.tv_usec == 0))
        return UnixSocket::no_deadline;
    return from + std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
}

// Until `fd` is ready for `events` (or failed, or the peer hung up); false
// once `deadline` has passed first.
bool wait_ready(int fd, short events, Deadline deadline) {
    for (;;) {
        int ms = -1;
        if (deadline != UnixSocket::no_deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, ms);
        if (r > 0) return !(p.revents & POLLNVAL);
        if (r < 0 && errno != EINTR) return false;
    }
}

// Sends `parts` whole. A peer that is behind is waited for within the
// socket's send time-out, counted from the start of the send.
bool send_parts(int fd, iovec* parts, std::size_t count) {
    const auto start = Clock::now();
    std::optional<Deadline> deadline;  // looked up once the peer is behind
    while (count > 0 && parts[0].iov_len == 0) ++parts, --count;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            if (!deadline) deadline = deadline_after(start, fd, SO_SNDTIMEO);
            if (!wait_ready(fd, POLLOUT, *deadline)) return false;
            continue;
        }
        if (n == 0) return false;
        // What went, part by part.
        for (auto sent = static_cast<std::size_t>(n); sent > 0;) {
            const std::size_t taken = std::min(sent, parts[0].iov_len);
            parts[0].iov_base = static_cast<std::byte*>(parts[0].iov_base) + taken;
            parts[0].iov_len -= taken;
            sent -= taken;
            if (parts[0].iov_len == 0) ++parts, --count;
        }
        while (count > 0 && parts[0].iov_len == 0) ++parts, --count;
    }
    return true;
}

}  // namespace

std::string describe_socket_failure(const std::filesystem::path& path, int error) {
    const std::string shown = path.string();
    if (error == ENAMETOOLONG) {
        const std::size_t name = path.filename().native().size();
        if (name > longest_socket_name)
            return "the socket " + shown + " has a name of " + std::to_string(name) +
                   " bytes; a socket's name may have at most " + std::to_string(longest_socket_name);
        if (longest_component(path) > NAME_MAX)
            return "the socket path " + shown + " has a name longer than " + std::to_string(NAME_MAX) +
                   " bytes, the most a name in a path may have";
        return "the socket path " + shown + " is " + std::to_string(shown.size()) +
               " bytes long; a path may have at most " + std::to_string(PATH_MAX - 1);
    }
    return "the socket " + shown + ": " + std::strerror(error);
}

UnixSocket::~UnixSocket() { reset(); }

UnixSocket& UnixSocket::operator=(UnixSocket&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int UnixSocket::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UnixSocket::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

UnixSocket UnixSocket::connect(const std::filesystem::path& path) {
    const Address address(path);
    if (!address.valid()) return {};
    UnixSocket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return {};
    int r;
    do {
        r = ::connect(s.fd(), address.get(), sizeof(sockaddr_un));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return {};
    return s;
}

UnixSocket UnixSocket::listen(const std::filesystem::path& path, mode_t mode, int backlog) {
    const Address address(path);
    if (!address.valid()) return {};
    UnixSocket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return {};
    ::unlink(path.c_str());
    // Made with `mode` and no wider, through the umask: no change of mode by
    // its path follows, which a link put in the socket's place would lead
    // to another file.
    const mode_t old_mask = ::umask(~mode & 0777);
    const int bound = ::bind(s.fd(), address.get(), sizeof(sockaddr_un));
    ::umask(old_mask);
    if (bound < 0 || ::listen(s.fd(), backlog) < 0) return {};
    return s;
}

bool UnixSocket::send_all(std::span<const std::byte> bytes) const {
    iovec part{const_cast<std::byte*>(bytes.data()), bytes.size()};
    return send_parts(fd_, &part, 1);
}

bool UnixSocket::send_all(std::span<const std::byte> head, std::span<const std::byte> body) const {
    iovec parts[2] = {{const_cast<std::byte*>(head.data()), head.size()},
                      {const_cast<std::byte*>(body.data()), body.size()}};
    return send_parts(fd_, parts, 2);
}

bool UnixSocket::await_answer() const {
    if (fd_ < 0) return false;
    return look_briefly([this] { return poll_readable(fd_, 0); }) || poll_readable(fd_, -1);
}

long UnixSocket::await_some(std::span<std::byte> into) const {
    if (fd_ < 0) return -1;
    ssize_t n = -1;
    const auto arrived = [&] {
        do n = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    };
    if (look_briefly(arrived)) return n;
    // Slept for in poll, not in a receive: a receive time-out bounds a
    // message under way, not the wait for the next one.
    while (poll_readable(fd_, -1))
        if (arrived()) return n;
    return -1;
}

bool UnixSocket::recv_exact(std::span<std::byte> bytes, Deadline deadline) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::recv(fd_, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_ready(fd_, POLLIN, deadline))
            return false;
    }
    return true;
}

UnixSocket::Deadline UnixSocket::receive_deadline(Deadline begun) const {
    return deadline_after(begun, fd_, SO_RCVTIMEO);
}

bool UnixSocket::recv_exact(std::span<std::byte> bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::recv(fd_, bytes.data() + done, bytes.size() - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<PeerCredentials> peer_credentials(int fd) {
    ucred cred{};
    socklen_t size = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) < 0) return std::nullopt;
    return PeerCredentials{static_cast<std::uint32_t>(cred.pid),
                           static_cast<std::uint32_t>(cred.uid),
                           static_cast<std::uint32_t>(cred.gid)};
}

bool trusted_server(int fd, const std::filesystem::path& machine_root) {
    const auto peer = peer_credentials(fd);
    return peer && trusted_uid(peer->uid, machine_root);
}

}  // namespace machine
