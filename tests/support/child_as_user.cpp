// Forks, drops to the user, runs the body and reads its text back through a pipe.

#include "child_as_user.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "thread_states.h"

#if !defined(VX_CHECKOUT_SOURCE_DIR) || !defined(VX_CHECKOUT_BUILD_DIR)
#error "the folder whose targets compile this calls vx_child_as_user_source() (cmake/vx.cmake)"
#endif

namespace test_support {

namespace {

// Another user finds the checkout closed, as in a folder only its owner may
// enter (a home folder of mode 0700): in the child's own mount namespace an
// empty folder of that mode lies over the source and build trees. So a test
// that relies on the user reaching a program or file of the checkout fails
// in every checkout, not only in a closed one. Without the privilege for a
// namespace of its own the child sees the checkout as it is.
void close_checkout() {
    if (::unshare(CLONE_NEWNS) != 0) return;
    // Private first: a mount in a namespace that still shares its mounts
    // would reach the machine's own.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    for (const char* tree : {VX_CHECKOUT_BUILD_DIR, VX_CHECKOUT_SOURCE_DIR})
        ::mount("vx-closed-checkout", tree, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700,size=4k");
}

}  // namespace

namespace {

// In a ChildAs child: where its progress goes; -1 elsewhere.
std::atomic<int> progress_to{-1};

}  // namespace

void report_progress() {
    const int fd = progress_to.load();
    if (fd < 0) return;
    const char step = 1;
    // Non-blocking: a full pipe has told the parent enough already.
    [[maybe_unused]] const ssize_t n = ::write(fd, &step, 1);
}

ChildAs::ChildAs(std::uint32_t uid, std::uint32_t gid, const std::function<std::string()>& body,
                 std::chrono::milliseconds quiet)
    : quiet_(quiet) {
    int fds[2], steps[2];
    if (::pipe(fds) < 0) {
        failure_ = "pipe failed";
        return;
    }
    if (::pipe2(steps, O_CLOEXEC) < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        failure_ = "pipe failed";
        return;
    }
    const pid_t pid = fork_when_others_sleep();
    const int fork_error = errno;
    if (pid == 0) {
        ::close(fds[0]);
        ::close(steps[0]);
        ::fcntl(steps[1], F_SETFL, O_NONBLOCK);
        progress_to = steps[1];
        std::string result = "could not become the user";
        if (uid != 0) close_checkout();
        if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0)
            result = body();
        [[maybe_unused]] ssize_t n = ::write(fds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    ::close(steps[1]);
    if (pid < 0) {
        ::close(fds[0]);
        ::close(steps[0]);
        failure_ = fork_error == EBUSY ? "not forked: the test's other threads never rested" : "fork failed";
        return;
    }
    pid_ = pid;
    from_child_ = fds[0];
    progress_ = steps[0];
}

ChildAs::~ChildAs() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    ::close(from_child_);
    if (progress_ >= 0) ::close(progress_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

bool ChildAs::finished() const {
    if (pid_ < 0) return true;
    pollfd ready{from_child_, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
}

std::string ChildAs::result() {
    if (pid_ < 0) return failure_;
    std::string result;
    char buffer[256];
    // However long the child works, as long as it goes on: a slow machine's
    // honest work is waited for, and a child that waits for good (on a lock,
    // or on a peer that never answers) is ended so the test fails with a
    // reason instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + quiet_;
    bool stalled = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready[2] = {{from_child_, POLLIN, 0}, {progress_, POLLIN, 0}};  // -1: not looked at
        const int polled = left.count() <= 0 ? 0 : ::poll(ready, 2, int(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) {
            stalled = true;
            ::kill(pid_, SIGKILL);
            break;
        }
        if (ready[1].revents) {
            const ssize_t got = ::read(progress_, buffer, sizeof buffer);
            if (got > 0) deadline = std::chrono::steady_clock::now() + quiet_;
            if (got == 0) {
                ::close(progress_);
                progress_ = -1;
            }
        }
        if (!ready[0].revents) continue;
        const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
        if (n <= 0) break;
        result.append(buffer, n);
    }
    ::close(from_child_);
    if (progress_ >= 0) ::close(progress_);
    progress_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    failure_ = stalled ? "child told no progress for " + std::to_string(quiet_.count()) + " ms" : result;
    return failure_;
}

std::string in_child_as(std::uint32_t uid, std::uint32_t gid,
                        const std::function<std::string()>& body) {
    return ChildAs(uid, gid, body).result();
}

namespace {

// What the child of connections_as needs, made before the fork: after it the
// child only makes system calls (no allocation), so it may be forked while
// other threads of the test allocate.
struct SocketToReach {
    explicit SocketToReach(const std::filesystem::path& path)
        : folder(path.has_parent_path() ? path.parent_path().string() : std::string(".")),
          name(path.filename().string()) {}
    std::string folder, name;
};

// The socket's address through the folder the child opened itself (after it
// became the user, so the folder's and its parents' modes apply), as
// "/proc/self/fd/N/name": a long path still fits. Formatted by hand.
bool address_through(int folder, const std::string& name, sockaddr_un& address) {
    char digits[16];
    int n = 0;
    for (unsigned v = unsigned(folder); n == 0 || v != 0; v /= 10) digits[n++] = char('0' + v % 10);
    const char prefix[] = "/proc/self/fd/";
    const std::size_t length = sizeof prefix - 1 + std::size_t(n) + 1 + name.size();
    if (length >= sizeof address.sun_path) return false;
    char* out = address.sun_path;
    std::memcpy(out, prefix, sizeof prefix - 1);
    out += sizeof prefix - 1;
    while (n > 0) *out++ = digits[--n];
    *out++ = '/';
    std::memcpy(out, name.c_str(), name.size() + 1);
    address.sun_family = AF_UNIX;
    return true;
}

// One byte and room for one descriptor beside it, on the stack.
struct DescriptorMessage {
    DescriptorMessage() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;

    char byte = 1;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
};

// One connection made and handed over `channel`; false when either failed.
bool connect_and_hand_over(const SocketToReach& to, int channel) {
    const int folder = ::open(to.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    sockaddr_un address{};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool handed = false;
    if (fd >= 0 && address_through(folder, to.name, address) &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        DescriptorMessage sent;
        cmsghdr* c = CMSG_FIRSTHDR(&sent.message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        handed = ::sendmsg(channel, &sent.message, MSG_NOSIGNAL) == 1;
    }
    if (fd >= 0) ::close(fd);
    ::close(folder);
    return handed;
}

}  // namespace

std::vector<int> connections_as(std::uint32_t uid, std::uint32_t gid,
                                const std::filesystem::path& path, std::size_t count) {
    const SocketToReach to(path);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pair[0]);
        if (uid != 0) close_checkout();
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
        for (std::size_t i = 0; i < count; ++i)
            if (!connect_and_hand_over(to, pair[1])) break;
        ::_exit(0);
    }
    ::close(pair[1]);
    std::vector<int> fds;
    for (;;) {
        DescriptorMessage received;
        if (::recvmsg(pair[0], &received.message, MSG_CMSG_CLOEXEC) != 1) break;
        const cmsghdr* c = CMSG_FIRSTHDR(&received.message);
        if (!c || c->cmsg_type != SCM_RIGHTS) break;
        int fd;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        fds.push_back(fd);
    }
    ::close(pair[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return fds;
}

}  // namespace test_support
