// The bounded first read of a pipe message, in the pipe's no-wait mode.

#include "vxlx/pipe_wait.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "win32/errors.h"
#include "win32/files.h"
#include "win32/pipes.h"

namespace {

using namespace std::chrono_literals;

constexpr auto first_pause = 50us;
constexpr auto longest_pause = 5ms;

void set_wait_mode(HANDLE pipe, DWORD wait) {
    DWORD mode = PIPE_READMODE_MESSAGE | wait;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
}

}  // namespace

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
            if (stopped && stopped()) outcome = ERROR_OPERATION_ABORTED;
            else if (now >= deadline) outcome = ERROR_SEM_TIMEOUT;
            else {
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
                pause = std::min<std::chrono::microseconds>(pause * 2, longest_pause);
                continue;
            }
        }
        set_wait_mode(pipe, PIPE_WAIT);
        SetLastError(outcome);
        return ok;
    }
}
