// Pipe names and files, the greeting, and whole-message reads and writes on
// a SOCK_SEQPACKET socket (the length of a waiting message comes from
// MSG_PEEK | MSG_TRUNC before anything is allocated for it).

#include "pipe_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "machine/machine.h"
#include "win32/errors.h"
#include "win32/pipes.h"
#include "win32/text.h"

namespace win32 {
namespace {

// PipeEnd::write puts this ahead of each body, and next_length rejects a message that starts with
// any other byte.
constexpr BYTE message_marker = 0x4D;
constexpr std::size_t max_pipe_name = 256;

bool starts_with_ignore_case(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

// A vanished peer gives a writer ERROR_NO_DATA, whereas a reader gets ERROR_BROKEN_PIPE. A message
// too large for the socket fails with the same code as one over cap_.
DWORD send_error(int e) {
    switch (e) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN: return ERROR_NO_DATA;
    case EMSGSIZE:
    case ENOBUFS: return ERROR_INVALID_PARAMETER;
    default: return error_from_errno(e);
    }
}

}  // namespace

bool pipe_name_of(std::u16string_view path, std::u16string& name) {
    if (!starts_with_ignore_case(path, u"\\\\.\\pipe\\")) return false;
    // The prefix is nine UTF-16 units once the escapes are resolved, so the limit of 256 applies
    // to the name alone.
    path.remove_prefix(9);
    if (path.empty() || path.size() > max_pipe_name) return false;
    name.assign(path);
    for (auto& c : name) c = to_upper(c);
    return true;
}

DWORD pipe_dir(std::string& dir) {
    const machine::Machine* m = machine::current_machine();
    if (!m) return ERROR_PATH_NOT_FOUND;
    dir = (m->run_dir() / "pipe").string();
    return ERROR_SUCCESS;
}

// The name must already be folded, because spellings that differ in case hash to different stems.
// Each unit goes in low byte first, then high byte, so the result does not depend on the host's
// byte order. Sixteen hex digits and the terminator take 17 of the 20 chars.
std::string pipe_stem(const std::u16string& folded_name) {
    std::uint64_t h = 1469598103934665603ULL;
    for (const char16_t c : folded_name) {
        h = (h ^ (c & 0xFF)) * 1099511628211ULL;
        h = (h ^ (c >> 8)) * 1099511628211ULL;
    }
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

std::string socket_path(int dir_fd, const std::string& file) {
    // The path resolves through the calling process's own descriptor table, so dir_fd must stay
    // open until the path has been used.
    return "/proc/self/fd/" + std::to_string(dir_fd) + "/" + file;
}

bool send_record(int fd, const void* record, std::size_t size) {
    // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that could end the
    // process.
    return ::send(fd, record, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

bool receive_record(int fd, void* record, std::size_t size, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    // The buffer is larger than either greeting record, so an overlong one shows its excess: 13
    // bytes where 12 are due gives got = 13 and fails, rather than being cut to a valid length. A
    // peer that hung up gives 0 and fails too.
    BYTE buffer[64];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got != static_cast<ssize_t>(size)) return false;
    std::memcpy(record, buffer, size);
    return true;
}

PipeEnd::PipeEnd(int fd, DWORD message_cap, bool message_mode)
    : fd_(fd), cap_(message_cap), message_mode_(message_mode) {
    // A whole message must fit the send buffer; root may go past wmem_max.
    const int wanted = static_cast<int>(std::min<DWORD>(cap_, 0x7FFFFFF0 / 2) + 4096);
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof wanted) != 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
}

PipeEnd::~PipeEnd() { ::close(fd_); }

// Shuts down without closing, so the descriptor number stays reserved while another thread may
// still be using it. It takes no lock, since a blocked read holds read_mutex_.
void PipeEnd::shut() { ::shutdown(fd_, SHUT_RDWR); }

long long PipeEnd::next_length(bool wait) {
    BYTE marker = 0;
    for (;;) {
        // MSG_TRUNC returns the message's full length although only one byte is copied, and
        // MSG_PEEK leaves it queued. A 5-byte body gives n = 6 and returns 5; an empty one gives n
        // = 1 and returns 0. Callers hold read_mutex_, so the measured message is still the next
        // one when they receive it.
        const ssize_t n = ::recv(fd_, &marker, 1, MSG_PEEK | MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT));
        if (n > 0) return marker == message_marker ? n - 1 : -3;
        if (n == 0) return -2;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        return errno == ECONNRESET ? -2 : -3;
    }
}

// Serves the kept message piece by piece. With a 10-byte body and reads of 4, message mode returns
// 4 and 4 with ERROR_MORE_DATA, then 2 with success; byte mode succeeds each time. Once drained,
// rest_ must be emptied, because read_message goes back to the socket only then.
BOOL PipeEnd::take_rest(void* buffer, DWORD size, DWORD& done) {
    const std::size_t left = rest_.size() - rest_at_;
    done = static_cast<DWORD>(std::min<std::size_t>(left, size));
    if (done) std::memcpy(buffer, rest_.data() + rest_at_, done);
    rest_at_ += done;
    if (rest_at_ < rest_.size()) return message_mode_ ? fail(ERROR_MORE_DATA) : TRUE;
    rest_.clear();
    rest_at_ = 0;
    return TRUE;
}

BOOL PipeEnd::read(void* buffer, DWORD size, DWORD& done, bool wait) {
    std::lock_guard lock(read_mutex_);
    const BOOL ok = read_message(buffer, size, done, wait);
    // ERROR_MORE_DATA is a failure that still delivered part of a message, so it counts as having
    // read.
    if (ok || GetLastError() == ERROR_MORE_DATA) has_read_ = true;
    return ok;
}

BOOL PipeEnd::read_message(void* buffer, DWORD size, DWORD& done, bool wait) {
    done = 0;
    if (!rest_.empty()) return take_rest(buffer, size, done);
    const long long length = next_length(wait && !no_wait_);
    if (length == -1) return fail(ERROR_NO_DATA);
    if (length == -2) return fail(ERROR_BROKEN_PIPE);
    if (length < 0) return fail(ERROR_INVALID_DATA);
    if (static_cast<unsigned long long>(length) > cap_) {
        // Refused before anything is allocated; the peer broke the rules.
        shut();
        return fail(ERROR_NOT_ENOUGH_QUOTA);
    }
    BYTE marker;
    if (static_cast<unsigned long long>(length) <= size) {
        // The marker goes to a local byte and the body straight into the caller's buffer, so a
        // message that fits needs no allocation.
        iovec parts[2] = {{&marker, 1}, {buffer, static_cast<std::size_t>(length)}};
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = 2;
        if (::recvmsg(fd_, &msg, 0) != length + 1) return fail(ERROR_INVALID_DATA);
        done = static_cast<DWORD>(length);
        return TRUE;
    }
    // A SOCK_SEQPACKET receive discards whatever does not fit, so the whole message is taken at
    // once and kept for later reads. Index 0 holds the marker, hence the start at 1.
    rest_.resize(length + 1);
    if (::recv(fd_, rest_.data(), rest_.size(), 0) != length + 1) {
        rest_.clear();
        return fail(ERROR_INVALID_DATA);
    }
    rest_at_ = 1;
    return take_rest(buffer, size, done);
}

BOOL PipeEnd::write(const void* buffer, DWORD size, DWORD& done) {
    // Separate from read_mutex_, so a read waiting for a message does not hold up writers.
    std::lock_guard lock(write_mutex_);
    done = 0;
    if (size > cap_) return fail(ERROR_INVALID_PARAMETER);
    BYTE marker = message_marker;
    iovec parts[2] = {{&marker, 1}, {const_cast<void*>(buffer), size}};
    msghdr msg{};
    msg.msg_iov = parts;
    // An empty message is sent as the marker alone, and buffer is then not used.
    msg.msg_iovlen = size ? 2 : 1;
    for (;;) {
        const ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(size) + 1) break;
        if (sent < 0 && errno == EINTR) continue;
        return fail(sent < 0 ? send_error(errno) : ERROR_WRITE_FAULT);
    }
    done = size;
    return TRUE;
}

// Never waits for a message: with none queued it succeeds and reports zero lengths. A null buffer
// still gets the lengths, with *read set to 0.
BOOL PipeEnd::peek(void* buffer, DWORD size, DWORD* read, DWORD* available, DWORD* left) {
    std::lock_guard lock(read_mutex_);
    DWORD got = 0, length = 0;
    if (!rest_.empty()) {
        length = static_cast<DWORD>(rest_.size() - rest_at_);
        got = std::min(length, size);
        if (got && buffer) std::memcpy(buffer, rest_.data() + rest_at_, got);
    } else {
        const long long next = next_length(false);
        if (next == -2) return fail(ERROR_BROKEN_PIPE);
        if (next == -3) return fail(ERROR_INVALID_DATA);
        if (next > 0 && static_cast<unsigned long long>(next) <= cap_) {
            length = static_cast<DWORD>(next);
            got = std::min(length, size);
            if (got && buffer) {
                // One extra byte makes room for the marker, which is skipped when copying out;
                // MSG_PEEK keeps the message queued for the next read.
                std::vector<BYTE> copy(got + 1);
                if (::recv(fd_, copy.data(), copy.size(), MSG_PEEK | MSG_DONTWAIT) > 0)
                    std::memcpy(buffer, copy.data() + 1, got);
            }
        }
    }
    if (read) *read = buffer ? got : 0;
    if (available) *available = length;
    if (left) *left = length;
    return TRUE;
}

}  // namespace win32
