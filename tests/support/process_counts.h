#pragma once
// What a process holds now, from /proc: its threads and open descriptors.
// For tests that check a server's cost stays bounded under load.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace test_support {

struct ProcessCounts {
    int threads = -1;
    int descriptors = -1;
};

inline ProcessCounts counts_of(pid_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    ProcessCounts counts;
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) counts.threads = std::stoi(line.substr(8));
    std::error_code error;
    counts.descriptors = 0;
    for (std::filesystem::directory_iterator it(proc / "fd", error), end; !error && it != end;
         it.increment(error))
        ++counts.descriptors;
    return counts;
}

inline std::string describe(const ProcessCounts& c) {
    return std::to_string(c.threads) + " threads, " + std::to_string(c.descriptors) +
           " descriptors";
}

}  // namespace test_support
