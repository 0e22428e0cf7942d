// Reaping and stopping children by pid.

#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

// Starts children with fork and execvpe, waits for them against a deadline and ends those that
// overstay it. The launching helpers share one polling reaper, and the stop path runs it twice,
// after SIGTERM and again after SIGKILL. One launcher appends output to a log and returns the pid,
// while the other captures both streams through pipes and drains them before reaping. Once a wait
// status has been handed out the pid is free for reuse by the system, so it must not be signalled
// or waited for again.
extern char** environ;

std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r;
        do {
            // With WNOHANG, 0 means the child still runs, which is neither the pid nor an error,
            // so the loop goes on.
            r = ::waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid) return status;
        // The deadline is tested after waitpid, so a zero limit still polls once. An error such as
        // ECHILD also ends in nullopt.
        if (r < 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<int> stop_child(pid_t pid, std::chrono::milliseconds grace) {
    ::kill(pid, SIGTERM);
    std::optional<int> status = reap_within(pid, grace);
    if (!status) {
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught, but the child must still be reaped or it stays a zombie.
        status = reap_within(pid, std::chrono::seconds(10));
    }
    return status;
}

int exit_code_within(pid_t pid, std::chrono::milliseconds limit) {
    const std::optional<int> status = reap_within(pid, limit);
    if (!status) {
        // The status from stopping is dropped: a timeout gives -1 even if the child then exits
        // cleanly.
        stop_child(pid, std::chrono::seconds(1));
        return -1;
    }
    // Without WUNTRACED only ended children are reported, so not exited means signalled: SIGKILL
    // (9) gives 137.
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

namespace {

// argv and the environment as exec takes them, ours first in the
// environment: a name found twice reads as its first value.
struct ExecVectors {
    // Stores pointers into the caller's strings, so both vectors must stay alive and unchanged
    // until exec.
    ExecVectors(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.push_back(nullptr);
    }
    std::vector<char*> args, env;
};

}  // namespace

pid_t spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                  const std::filesystem::path& log, int stdout_fd) {
    if (argv.empty()) return -1;
    // Everything the child needs is built before fork: only exec-safe calls after.
    ExecVectors exec(argv, extra_env);
    auto& [args, env] = exec;
    const std::string log_text = log.string();
    const pid_t pid = ::fork();
    // The parent and a failed fork (-1) both leave here; everything below runs in the child.
    if (pid != 0) return pid;
    // A blocked signal mask survives exec. Without this reset, a SIGTERM blocked in the parent
    // would stay pending in the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = ::open("/dev/null", O_RDONLY);
    // The copies made by dup2 lose O_CLOEXEC, so the program keeps only its standard descriptors
    // from these opens.
    const int out = ::open(log_text.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // _exit skips the atexit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or flush twice.
    if (in < 0 || out < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(stdout_fd >= 0 ? stdout_fd : out, 1);
    ::dup2(out, 2);
    ::execvpe(args[0], args.data(), env.data());
    ::_exit(127);
}

int run_child_exit_code(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                        const std::filesystem::path& log, std::chrono::milliseconds limit) {
    const pid_t pid = spawn_child(argv, extra_env, log);
    if (pid < 0) return -1;
    std::optional<int> status = reap_within(pid, limit);
    if (!status) status = stop_child(pid, std::chrono::seconds(1));
    // Death by a signal gives -1 here, not 128 plus the signal as in exit_code_within.
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

bool run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
               const std::filesystem::path& log, std::chrono::milliseconds limit) {
    return run_child_exit_code(argv, extra_env, log, limit) == 0;
}

std::string process_stat_fields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command may hold blanks and brackets: the fields come after the last ')'.
    const std::size_t close = line.rfind(')');
    // "42 (a b) S 1" yields " S 1": the leading blank stays, so the state letter is at index 1.
    return close == std::string::npos ? std::string() : line.substr(close + 1);
}

bool process_ends(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        // Signal 0 only probes. EPERM means the process exists, so ESRCH alone counts as ended.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        const std::string fields = process_stat_fields(pid);
        // A zombie still answers the probe until its own parent reaps it, hence the look at its
        // state.
        if (fields.size() > 1 && fields[1] == 'Z') return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ProgramRun run_program(const std::vector<std::string>& argv, const std::string& input,
                       const std::vector<std::string>& extra_env, std::chrono::milliseconds limit) {
    ProgramRun run;
    if (argv.empty()) return run;
    int in[2], out[2], err[2];
    // Close-on-exec keeps the child from holding the write end of its own stdin, which would hide
    // end of file from it.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return run;
    ExecVectors exec(argv, extra_env);
    auto& [args, env] = exec;
    const pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(in[0], 0), ::dup2(out[1], 1), ::dup2(err[1], 2);
        ::execvpe(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(in[0]), ::close(out[1]), ::close(err[1]);
    if (pid > 0) {
        // The input is a line or two: it fits the pipe, so writing it first cannot block.
        for (std::size_t done = 0; done < input.size();) {
            const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += std::size_t(n);
        }
    }
    ::close(in[1]);
    // Both outputs read as they come, so a child filling one never stalls.
    const auto until = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    bool timed_out = false;
    while (pid > 0 && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // Waits at most a second per round, then the deadline is checked again. poll skips entries
        // whose fd is -1.
        if (::poll(fds, 2, int(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A hangup can arrive with data still buffered, so the stream is closed only once read
            // returns 0 or fails.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, std::size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (const pollfd& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    if (pid <= 0) return run;
    // Closed outputs do not prove an exit, so the child gets up to 30 more seconds, apart from
    // `limit`.
    std::optional<int> status = timed_out ? std::nullopt : reap_within(pid, std::chrono::seconds(30));
    if (!status) {
        stop_child(pid, std::chrono::seconds(1));
        return run;
    }
    run.code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return run;
}
