#pragma once
// Connections to a named pipe that say hello (the open) and then nothing,
// as a hostile user's would, for tests of what a pipe server holds.

#include <cstddef>
#include <string>
#include <vector>

#include "win32/types.h"

namespace test_support {

// Opens `count` connections to the pipe `name`, each waited for as a client
// waits for a free instance, and adds them to `pipes` (the caller closes
// them). Raises this process's descriptor limit as far as it may to hold
// them. Empty when all were opened, else which one could not be.
std::string open_silent_pipes(const WCHAR* name, std::size_t count, std::vector<HANDLE>& pipes);

}  // namespace test_support
