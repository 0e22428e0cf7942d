// The kernel host's marks in run/.

#include "machine/run_marks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "machine/run_trust.h"

namespace machine {
namespace {

std::filesystem::path mark_path(const Machine& machine, RunMark mark) {
    return machine.run_dir() / (mark == RunMark::waits_at_preboot ? "preboot" : "disk-full");
}

std::filesystem::path pid_path(const Machine& machine) { return machine.run_dir() / "vxmachine.pid"; }

// The whole file, for a lock that says a host runs.
struct flock whole_file(short type) {
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// The pid a file of the host holds as text; 0 when it holds none (yet).
pid_t pid_in(int fd) {
    char text[24] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max() ? pid_t(pid) : 0;
}

// A write lock on `fd`'s file held through another open of it (this
// process's own included: the locks are the open file's, not the process's).
bool write_locked(int fd) {
    struct flock lock = whole_file(F_RDLCK);
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_WRLCK;
}

}  // namespace

// The kernel host that wrote run/vxmachine.pid still runs: it holds a write
// lock on the file for its life, and the lock goes with the host however it
// ends, so neither a host killed outright (whose marks and pid file stay
// until the next start clears run/) nor another process given its pid later
// passes for it. A write lock needs the file open for writing, which only
// the host's user may do: a plain user's locks (it may take read locks and
// flocks on a file it reads) say nothing. A file this user may not read
// cannot tell: the host is taken to run (its pid unknown, 0).
std::optional<pid_t> running_host(const Machine& machine) {
    const int fd = ::open(pid_path(machine).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == EACCES ? std::optional<pid_t>(0) : std::nullopt;
    struct stat st{};
    const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trusted_node(st, machine.root());
    std::optional<pid_t> running;
    if (trusted && write_locked(fd)) running = pid_in(fd);
    ::close(fd);
    return running;
}

namespace {

bool host_runs(const Machine& machine) { return running_host(machine).has_value(); }

}  // namespace

bool set_run_mark(const Machine& machine, RunMark mark, bool on, std::string& error) {
    const std::filesystem::path path = mark_path(machine, mark);
    bool done;
    int failure = 0;
    if (on) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        done = fd >= 0 && ::fchmod(fd, 0644) == 0;
        failure = errno;
        if (fd >= 0) ::close(fd);
    } else {
        done = ::unlink(path.c_str()) == 0 || errno == ENOENT;
        failure = errno;
    }
    if (!done) error = path.string() + ": " + std::strerror(failure);
    return done;
}

bool run_mark_set(const Machine& machine, RunMark mark) {
    struct stat st{};
    return ::lstat(mark_path(machine, mark).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           trusted_node(st, machine.root()) && host_runs(machine);
}

int publish_host_pid(const Machine& machine, std::string& error) {
    const std::filesystem::path path = pid_path(machine);
    const std::filesystem::path made = path.string() + "." + std::to_string(::getpid());
    const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    const std::string text = std::to_string(::getpid()) + "\n";
    // Locked before it has its name: no reader finds it without the lock.
    struct flock lock = whole_file(F_WRLCK);
    const bool done = fd >= 0 && ::fchmod(fd, 0644) == 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 &&
                      ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                      ::rename(made.c_str(), path.c_str()) == 0;
    if (done) return fd;
    error = path.string() + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    ::unlink(made.c_str());
    return -1;
}

HostClaim claim_machine(const Machine& machine, int run_dir) {
    HostClaim claim;
    // Only root and the host's user may open it (0600): nobody else can
    // hold a lock on it that would stand in a start's way.
    claim.fd = ::openat(run_dir, "vxmachine.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct flock lock = whole_file(F_WRLCK);
    if (claim.fd >= 0 && ::fchmod(claim.fd, 0600) == 0 && ::fcntl(claim.fd, F_OFD_SETLK, &lock) == 0) {
        const std::string text = std::to_string(::getpid()) + "\n";
        if (::ftruncate(claim.fd, 0) == 0 &&
            ::pwrite(claim.fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
            return claim;
    }
    const int failure = errno;
    if (claim.fd >= 0 && (failure == EAGAIN || failure == EACCES)) {
        // The host that holds it writes its pid as soon as it has the lock.
        pid_t pid = 0;
        for (int look = 0; look < 100 && pid == 0; ++look)
            if ((pid = pid_in(claim.fd)) == 0) ::usleep(10 * 1000);
        claim.running = pid;
    } else if (claim.fd < 0 && failure == EACCES) {
        claim.running = running_host(machine);  // another user's host: its pid file tells
    }
    if (!claim.running)
        claim.error = (machine.run_dir() / "vxmachine.lock").string() + ": " + std::strerror(failure);
    if (claim.fd >= 0) ::close(claim.fd);
    claim.fd = -1;
    return claim;
}

}  // namespace machine
