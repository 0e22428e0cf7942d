#pragma once
// Overlapped reads that wait on a pipe end: one thread of the process
// watches the sockets of every pending read (epoll) and, when a message or
// the peer's end comes, reads it into the caller's buffer, fills the
// OVERLAPPED and sets its event. A cancelled read is taken out before it can
// touch the buffer again.

#include <memory>

#include "pipe_socket.h"
#include "win32/handles.h"

namespace win32 {

// What OVERLAPPED::Internal holds while a transfer is pending; once it
// completes, the transfer's error code (0 for success).
inline constexpr ULONG_PTR overlapped_pending = 0x103;

// Completes `overlapped`: the count, the outcome, then its event.
void complete_overlapped(OVERLAPPED& overlapped, DWORD done, DWORD error);
// Internal, read as the completing thread published it.
ULONG_PTR overlapped_status(const OVERLAPPED& overlapped);

// Leaves a read of `end` pending; the caller has found no message waiting.
// One read may be pending on an end at a time (another: ERROR_INVALID_PARAMETER).
DWORD start_pending_read(const std::shared_ptr<PipeEnd>& end, void* buffer, DWORD size,
                         OVERLAPPED& overlapped);
// ReadFile with an OVERLAPPED on a pipe end, client or server: on a handle
// opened overlapped a read that finds no message waits pending (FALSE with
// ERROR_IO_PENDING); otherwise, and in the no-wait mode, it answers at once
// and completes `overlapped`.
BOOL read_pipe_overlapped(const std::shared_ptr<PipeEnd>& end, bool overlapped_handle, void* buffer,
                          DWORD size, DWORD& done, OVERLAPPED& overlapped);

// Ends the read pending on `end` (only one the calling thread started unless
// `any_thread`) with ERROR_OPERATION_ABORTED. A read already being completed
// is waited for and keeps its outcome. Nothing of it is touched afterwards.
void cancel_pending_read(const PipeEnd& end, bool any_thread);

}  // namespace win32
