// Threads' states and the calls they sleep in, read from /proc/self/task.

#include "thread_states.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace test_support {

namespace {

struct Look {
    char state = '?';  // 'S': asleep in the kernel, 'R': running or about to; '?': gone
    long call = -1;    // the system call it sleeps in; -1 when running
};

Look look_at(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat"), call(task + "/syscall");
    std::string fields;
    std::getline(stat, fields);
    Look look;
    // The command may hold blanks and brackets: the state follows the last ')'.
    const std::size_t close = fields.rfind(')');
    if (close != std::string::npos && close + 2 < fields.size()) look.state = fields[close + 2];
    if (!(call >> look.call)) look.call = -1;
    return look;
}

// Whether every thread but this one sleeps now; a thread gone is not running.
bool all_others_sleep() {
    const pid_t self = own_thread_id();
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return false;
    bool asleep = true;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const pid_t tid = pid_t(std::stol(entry->d_name));
        if (tid == self) continue;
        const char state = look_at(tid).state;
        // 'D' is no rest: a thread faulting a page in may be inside anything.
        if (state != 'S' && state != 'Z' && state != 'X' && state != '?') {
            asleep = false;
            break;
        }
    }
    ::closedir(tasks);
    return asleep;
}

}  // namespace

pid_t own_thread_id() { return pid_t(::syscall(SYS_gettid)); }

bool waits_for_input(pid_t tid, std::chrono::milliseconds limit) {
    const long waits[] = {
#ifdef SYS_poll
        SYS_poll,
#endif
#ifdef SYS_epoll_wait
        SYS_epoll_wait,
#endif
        SYS_ppoll, SYS_read, SYS_recvfrom, SYS_recvmsg, SYS_epoll_pwait};
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        const Look look = look_at(tid);
        if (look.state == 'S' && std::find(std::begin(waits), std::end(waits), look.call) != std::end(waits))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

bool others_asleep(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    bool seen_once = false;
    for (;;) {
        const bool asleep = all_others_sleep();
        if (asleep && seen_once) return true;
        seen_once = asleep;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

pid_t fork_when_others_sleep(std::chrono::milliseconds limit) {
    if (!others_asleep(limit)) {
        ADD_FAILURE() << "no moment when this process's other threads rested: not forked";
        errno = EBUSY;
        return -1;
    }
    return ::fork();
}

}  // namespace test_support
