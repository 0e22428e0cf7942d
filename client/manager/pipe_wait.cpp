// The bounded first read of a pipe message: overlapped, or in the pipe's
// no-wait mode.

#include "vxlx/pipe_wait.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "win32/errors.h"
#include "win32/files.h"
#include "win32/pipes.h"
#include "win32/sync.h"

namespace {

using namespace std::chrono_literals;

// Bounds a pipe read by a timeout and a caller's callback, and completes an overlapped write. The
// overlapped read suits handles opened for overlapped I/O: it starts one transfer, waits on its
// event and cancels the transfer when time runs out. The other read puts the pipe in no-wait mode,
// polls with growing pauses and restores wait mode before it returns. Both reads report a timeout
// as ERROR_SEM_TIMEOUT and a stop asked for by the callback as ERROR_OPERATION_ABORTED.
constexpr auto first_pause = 50us;
constexpr auto longest_pause = 5ms;

void set_wait_mode(HANDLE pipe, DWORD wait) {
    DWORD mode = PIPE_READMODE_MESSAGE | wait;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
}

// An unnamed manual-reset event for one overlapped transfer, closed on every
// way out.
class transfer_event {
public:
    transfer_event() noexcept : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~transfer_event() {
        if (event_) CloseHandle(event_);
    }
    transfer_event(const transfer_event&) = delete;
    transfer_event& operator=(const transfer_event&) = delete;
    HANDLE get() const noexcept { return event_; }

private:
    HANDLE event_;
};

}  // namespace

BOOL VXLX_read_pipe_message_overlapped(HANDLE pipe, void* buffer, DWORD size, DWORD& read,
                                       DWORD timeout_ms, const std::function<bool()>& give_way) {
    read = 0;
    const transfer_event event;
    if (!event.get()) return FALSE;
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    if (ReadFile(pipe, buffer, size, &read, &overlapped)) return TRUE;
    if (GetLastError() != ERROR_IO_PENDING) return FALSE;
    // Asked once, and only when no message was ready; a true answer skips the wait and goes
    // straight to the cancel.
    const bool giving_way = give_way && give_way();
    if (!giving_way && WaitForSingleObject(event.get(), timeout_ms) == WAIT_OBJECT_0)
        return GetOverlappedResult(pipe, &overlapped, &read, TRUE);
    CancelIo(pipe);
    // A message that came before the cancel is read all the same.
    const BOOL ok = GetOverlappedResult(pipe, &overlapped, &read, TRUE);
    // A cancelled read ends as aborted in both cases; only the one that ran out of time is
    // renamed, so the caller can tell the two apart.
    if (!ok && GetLastError() == ERROR_OPERATION_ABORTED && !giving_way) SetLastError(ERROR_SEM_TIMEOUT);
    return ok;
}

BOOL VXLX_write_pipe_overlapped(HANDLE pipe, const void* buffer, DWORD size, DWORD& written) {
    written = 0;
    const transfer_event event;
    if (!event.get()) return FALSE;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    if (WriteFile(pipe, buffer, size, &written, &overlapped)) return TRUE;
    // No timeout here: a pending write is waited for until it completes or fails.
    return GetLastError() == ERROR_IO_PENDING &&
           GetOverlappedResult(pipe, &overlapped, &written, TRUE);
}

BOOL VXLX_read_pipe_message(HANDLE pipe, void* buffer, DWORD size, DWORD& read, DWORD timeout_ms,
                            const std::function<bool()>& stopped) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::chrono::microseconds pause = first_pause;
    set_wait_mode(pipe, PIPE_NOWAIT);
    for (;;) {
        read = 0;
        const BOOL ok = ReadFile(pipe, buffer, size, &read, nullptr);
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        DWORD outcome = error;
        if (error == ERROR_NO_DATA) {
            const auto now = std::chrono::steady_clock::now();
            // The callback is asked before the clock, so a stop wins over a deadline passed in the
            // same round.
            if (stopped && stopped()) outcome = ERROR_OPERATION_ABORTED;
            else if (now >= deadline) outcome = ERROR_SEM_TIMEOUT;
            else {
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
                // Pauses run 50, 100, 200 us and so on up to 3200, then stay at 5000, since 6400
                // is over the cap.
                pause = std::min<std::chrono::microseconds>(pause * 2, longest_pause);
                continue;
            }
        }
        set_wait_mode(pipe, PIPE_WAIT);
        // Set last, because restoring the mode may itself change the last error.
        SetLastError(outcome);
        return ok;
    }
}
