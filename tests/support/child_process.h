#pragma once
// Children of a test started and stopped by pid: reaping within a bound and
// stopping with SIGTERM, a bounded wait, then SIGKILL.

#include <sys/types.h>

#include <chrono>
#include <optional>

// The wait status once `pid` has exited, reaping it; nullopt if it is still
// running when `limit` has passed.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit);

// SIGTERM, up to `grace` for it to exit, else SIGKILL; reaps. The wait
// status, or nullopt when it could not be reaped.
std::optional<int> stop_child(pid_t pid, std::chrono::milliseconds grace);

// A forked child's exit code (128 + the signal that ended it), reaping it;
// -1 when it still ran after `limit`, and was killed.
int exit_code_within(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60));

#include <filesystem>
#include <string>
#include <vector>

// Starts `argv` (argv[0] searched on PATH) with this process's environment
// plus `extra_env` ("NAME=value"), stdin from /dev/null and stdout and
// stderr appended to `log` (stdout to `stdout_fd` instead when it is not
// -1). The pid, or -1.
pid_t spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                  const std::filesystem::path& log, int stdout_fd = -1);

// spawn_child, then waits (bounded) for it to end: its exit code, or -1
// when it could not start or did not exit by itself. A child still running
// at the limit is killed and reaped.
int run_child_exit_code(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                        const std::filesystem::path& log,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));

// run_child_exit_code(...) == 0.
bool run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
               const std::filesystem::path& log, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The fields of /proc/PID/stat that follow the command (the state first,
// then the parent's pid...); empty when there is no such process.
std::string process_stat_fields(pid_t pid);

// True once `pid` has ended (reaped here when it is this process's child, a
// zombie counting as ended); false when it still runs after `limit`. For
// processes this one did not start too, such as a server COM started.
bool process_ends(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A program run to its end with its output captured.
struct ProgramRun {
    int code = -1;       // exit status; -1 when it was killed or did not start
    std::string out;     // standard output
    std::string err;     // standard error
};

// Runs `argv` (argv[0] searched on PATH) with `input` on its standard input
// (then closed) and this process's environment plus `extra_env`; output and
// messages captured. A program still running at `limit` is stopped by its
// pid (code -1).
ProgramRun run_program(const std::vector<std::string>& argv, const std::string& input = {},
                       const std::vector<std::string>& extra_env = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(300));
