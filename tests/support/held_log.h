#pragma once
// A trace log that a process holds open, removed by a test between checks.

#include <filesystem>
#include <thread>

#include "util/trace_log_file.h"

namespace test_support {

// Removes the log, then waits a name look: the holder looks for its log's
// name once a name look at most, so its next line goes to a new log.
inline void remove_held_log(const std::filesystem::path& log) {
    std::filesystem::remove(log);
    std::this_thread::sleep_for(VXLX_trace_log_file::name_look);
}

}  // namespace test_support
