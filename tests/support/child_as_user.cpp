// Forks, drops to the user, runs the body and reads its text back through a pipe.

#include "child_as_user.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

std::string in_child_as(std::uint32_t uid, std::uint32_t gid,
                        const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) < 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string result = "could not become the user";
        if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0)
            result = body();
        [[maybe_unused]] ssize_t n = ::write(fds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return result;
}

}  // namespace test_support
