// The kernel host's marks in run/.

#include "machine/run_marks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "machine/run_trust.h"

namespace machine {
namespace {

std::filesystem::path mark_path(const Machine& machine, RunMark mark) {
    return machine.run_dir() / (mark == RunMark::waits_at_preboot ? "preboot" : "disk-full");
}

// The kernel host named in run/vxmachine.pid still runs. A host killed
// outright leaves its marks (and that file) until the next start clears
// run/; one another user runs answers EPERM, alive all the same. A file this
// user may not read cannot tell: the host is taken to run.
bool host_runs(const Machine& machine) {
    const std::filesystem::path path = machine.run_dir() / "vxmachine.pid";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == EACCES;
    struct stat st{};
    char text[24] = {};
    const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trusted_node(st, machine.root());
    const ssize_t n = trusted ? ::read(fd, text, sizeof text - 1) : -1;
    ::close(fd);
    const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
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

}  // namespace machine
