// Reaping and stopping children by pid.

#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

extern char** environ;

std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid) return status;
        if (r < 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<int> stop_child(pid_t pid, std::chrono::milliseconds grace) {
    ::kill(pid, SIGTERM);
    std::optional<int> status = reap_within(pid, grace);
    if (!status) {
        ::kill(pid, SIGKILL);
        status = reap_within(pid, std::chrono::seconds(10));
    }
    return status;
}

pid_t spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                  const std::filesystem::path& log, int stdout_fd) {
    if (argv.empty()) return -1;
    // Everything the child needs is built before fork: only exec-safe calls after.
    std::vector<char*> args, env;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Ours first: a name found twice reads as its first value.
    for (const std::string& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    const std::string log_text = log.string();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log_text.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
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
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

bool run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
               const std::filesystem::path& log, std::chrono::milliseconds limit) {
    return run_child_exit_code(argv, extra_env, log, limit) == 0;
}

bool process_ends(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
