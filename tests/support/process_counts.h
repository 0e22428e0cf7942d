#pragma once
// What a process holds now, from /proc: its threads, open descriptors,
// anonymous memory and thread stacks. For tests that check a server's cost stays bounded under
// load.

#include <pthread.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace test_support {

struct ProcessCounts {
    int threads = -1;
    int descriptors = -1;
    long anonymous_kb = -1;  // resident anonymous memory (RssAnon)
};

inline ProcessCounts counts_of(pid_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    ProcessCounts counts;
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) counts.threads = std::stoi(line.substr(8));
        else if (line.rfind("RssAnon:", 0) == 0) counts.anonymous_kb = std::stol(line.substr(8));
    std::error_code error;
    counts.descriptors = 0;
    for (std::filesystem::directory_iterator it(proc / "fd", error), end; !error && it != end;
         it.increment(error))
        ++counts.descriptors;
    return counts;
}

inline std::string describe(const ProcessCounts& c) {
    return std::to_string(c.threads) + " threads, " + std::to_string(c.descriptors) +
           " descriptors, " + std::to_string(c.anonymous_kb) + " kB anonymous";
}

// Thread stacks this process maps now: writable mappings of the default
// stack size. The platform's threads (CreateThread) give theirs back as they
// end; a thread the C library started keeps its stack until it is joined,
// and the library keeps a few joined ones for later threads.
inline std::size_t thread_stacks() {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_default_np(&attr) != 0) return 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    std::ifstream maps("/proc/self/maps");
    std::size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        const auto dash = range.find('-');
        const std::size_t from = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::size_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (perms == "rw-p" && to - from == size) ++count;
    }
    return count;
}

// Waits until this process maps at most `most` thread stacks (those of
// threads that ended are given back by then); says whether that came within
// `limit`. The count must be seen twice in a row: a read of the maps while
// another thread starts or ends, or maps and unmaps, may miss or repeat a
// line, so one read alone can be low or high for a moment.
inline bool thread_stacks_fall_to(std::size_t most,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool seen_once = false;
    for (;;) {
        const bool fallen = thread_stacks() <= most;
        if (fallen && seen_once) return true;
        seen_once = fallen;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace test_support
