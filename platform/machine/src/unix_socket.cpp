// Unix stream sockets for the kernel host's data and admin sockets.

#include "machine/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "machine/run_trust.h"

namespace machine {
namespace {

bool make_address(const std::filesystem::path& path, sockaddr_un& address) {
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) return errno = ENAMETOOLONG, false;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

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
    sockaddr_un address;
    if (!make_address(path, address)) return {};
    UnixSocket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return {};
    int r;
    do {
        r = ::connect(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return {};
    return s;
}

UnixSocket UnixSocket::listen(const std::filesystem::path& path, mode_t mode, int backlog) {
    sockaddr_un address;
    if (!make_address(path, address)) return {};
    UnixSocket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return {};
    ::unlink(path.c_str());
    // Made with no access at all, then opened up to `mode`: nobody can
    // connect in between with the wrong rights.
    const mode_t old_mask = ::umask(0777);
    const int bound = ::bind(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::umask(old_mask);
    if (bound < 0 || ::chmod(path.c_str(), mode) < 0 || ::listen(s.fd(), backlog) < 0) return {};
    return s;
}

bool UnixSocket::send_all(std::span<const std::byte> bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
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
