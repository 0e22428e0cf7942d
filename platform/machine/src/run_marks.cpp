// The kernel host's marks in run/.

#include "machine/run_marks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "machine/run_trust.h"

namespace machine {
namespace {

std::filesystem::path mark_path(const Machine& machine, RunMark mark) {
    return machine.run_dir() / (mark == RunMark::waits_at_preboot ? "preboot" : "disk-full");
}

std::filesystem::path pid_path(const Machine& machine) { return machine.run_dir() / "vxmachine.pid"; }

// The kernel host that wrote run/vxmachine.pid still runs: it holds the
// file's lock for its life, and the lock goes with the host however it ends,
// so neither a host killed outright (whose marks and pid file stay until the
// next start clears run/) nor another process given its pid later passes
// for it. A file this user may not read cannot tell: the host is taken to
// run.
bool host_runs(const Machine& machine) {
    const int fd = ::open(pid_path(machine).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == EACCES;
    struct stat st{};
    const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trusted_node(st, machine.root());
    const bool held = trusted && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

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
    const bool done = fd >= 0 && ::fchmod(fd, 0644) == 0 && ::flock(fd, LOCK_EX) == 0 &&
                      ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                      ::rename(made.c_str(), path.c_str()) == 0;
    if (done) return fd;
    error = path.string() + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    ::unlink(made.c_str());
    return -1;
}

}  // namespace machine
