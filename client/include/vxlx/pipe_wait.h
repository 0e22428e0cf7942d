#pragma once
// The first read of a pipe message with a bound on the wait. A blocking
// ReadFile waits for as long as the peer does not write, so a peer that
// connects and never writes (or a server that never answers) would hold the
// reader for ever. Here the pipe is read in no-wait mode: often at first (an
// answer usually follows at once), then less often, until the time is up.

#include <functional>

#include "win32/types.h"

// ReadFile of the next message of `pipe` (message read mode) into `buffer`,
// waiting at most `timeout_ms` for it to come: FALSE with ERROR_SEM_TIMEOUT
// when none came, FALSE with ERROR_OPERATION_ABORTED when `stopped` (asked
// between tries) answered true first; otherwise ReadFile's own answer
// (ERROR_MORE_DATA with the start of a longer message included). The pipe
// is back in blocking message mode on return.
BOOL VXLX_read_pipe_message(HANDLE pipe, void* buffer, DWORD size, DWORD& read, DWORD timeout_ms,
                            const std::function<bool()>& stopped = {});
