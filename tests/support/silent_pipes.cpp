// Opening many connections to a pipe and holding them without a word.

#include "silent_pipes.h"

#include <sys/resource.h>

#include <algorithm>

#include "win32/files.h"
#include "win32/pipes.h"

namespace test_support {

std::string open_silent_pipes(const WCHAR* name, std::size_t count, std::vector<HANDLE>& pipes) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The soft limit is never lowered and never passes the hard one: with soft 1024, hard 4096 and
    // a count of 2000 it becomes 3024, the extra 1024 leaving room for descriptors beyond the
    // pipes.
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, count + 1024));
    ::setrlimit(RLIMIT_NOFILE, &limit);
    for (std::size_t i = 0; i < count; ++i) {
        HANDLE pipe = INVALID_HANDLE_VALUE;
        // A successful wait reserves nothing: another client can take the free instance before the
        // open, so both steps are repeated.
        for (int tries = 0; tries < 100 && pipe == INVALID_HANDLE_VALUE; ++tries)
            if (WaitNamedPipeW(name, 20000))
                pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
        // Connections already opened stay in `pipes` on failure too.
        if (pipe == INVALID_HANDLE_VALUE) return "no connection " + std::to_string(i);
        pipes.push_back(pipe);
    }
    return {};
}

}  // namespace test_support
