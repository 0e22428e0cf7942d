#pragma once
// Read-only status requests (activation state, drive list, crypt letters,
// user list) from many clients of the service's pipe at once, as a client
// meets them: every request's outcome counted by kind (an answer of status
// 0, an answer with an error status, refused for want of a free instance,
// no answer) and its latency. Used by the load tests and bench/pipe_service.

#include <cstdint>
#include <map>
#include <string>

namespace test_support {

// Which commands the clients send: all four in turn (each client starting
// at another), or one of them (its command number, 1 to 4).
inline constexpr unsigned status_mix_all = 0;

struct StatusLoad {
    unsigned clients = 1;
    unsigned mix = status_mix_all;
    // Requests each client sends; 0: as many as fit in `seconds`.
    unsigned per_client = 0;
    double seconds = 3.0;
    // How long each request waits for a free instance of the pipe.
    std::uint32_t wait_ms = 20000;
};

struct StatusLoadResult {
    std::uint64_t successes = 0;
    std::map<std::uint32_t, std::uint64_t> errors;  // reply status: count
    std::uint64_t refused = 0;
    std::uint64_t unanswered = 0;
    double seconds = 0;  // from the first request to the last answer
    double p50_ms = 0, p99_ms = 0, max_ms = 0;

    std::uint64_t error_count() const;
    // "ok 300 errors 0 refused 0 unanswered 0 ..." (parse() reads it back,
    // so a run in another process can hand its result over as text).
    std::string text() const;
    static StatusLoadResult parse(const std::string& text);
};

// Runs the load from threads of this process with the product's pipe client;
// in a ChildAs child, each request's outcome is told as progress.
StatusLoadResult run_status_load(const StatusLoad& load);

}  // namespace test_support
