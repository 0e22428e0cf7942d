#pragma once
// The first read of a pipe message with a bound on the wait. A blocking
// ReadFile waits for as long as the peer does not write, so a peer that
// connects and never writes (or a server that never answers) would hold the
// reader for ever. On a handle opened with FILE_FLAG_OVERLAPPED the read is
// one overlapped ReadFile whose completion is waited for until the bound;
// on another handle the pipe is read in no-wait mode, often at first (an
// answer usually follows at once), then less often, until the time is up
// or the caller's stop comes.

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

// The same on a pipe opened with FILE_FLAG_OVERLAPPED (message read mode is
// set): one overlapped ReadFile, its event waited for at most `timeout_ms`;
// then the read is cancelled and FALSE with ERROR_SEM_TIMEOUT, unless it
// completed meanwhile. Nothing is left pending on return. `give_way`, when
// given, is asked once the read waits: true ends it at once, FALSE with
// ERROR_OPERATION_ABORTED unless a message came; another thread that makes
// it true later ends the wait with CancelIoEx on the pipe.
BOOL VXLX_read_pipe_message_overlapped(HANDLE pipe, void* buffer, DWORD size, DWORD& read,
                                       DWORD timeout_ms, const std::function<bool()>& give_way = {});
// WriteFile of one message on such a pipe, waited for until it is written.
BOOL VXLX_write_pipe_overlapped(HANDLE pipe, const void* buffer, DWORD size, DWORD& written);
