// One exchange over the service pipe: wait for an instance, open, write the
// request whole (opening again within the wait when the service let the
// connection go before anything was written), wait a bounded time for the reply, read it whole (a 4096-byte first read, then what the
// pipe says is left of the message). A failed wait or open leaves the
// thread's last error as the platform set it, whatever the trace lines on
// the way out do, because callers tell a missing service from a busy one by it.

#include "vxlx/pipe_client.h"

#include "manager/pipe_client_errors.h"
#include "util/byte_buffer.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "vxlx/pipe_wait.h"
#include "vxlx/secure.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/pipes.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

constexpr DWORD first_read = 4096;

// Closes the pipe on every way out.
class pipe_handle {
public:
    explicit pipe_handle(HANDLE handle) noexcept : handle_(handle) {}
    ~pipe_handle() { CloseHandle(handle_); }
    pipe_handle(const pipe_handle&) = delete;
    pipe_handle& operator=(const pipe_handle&) = delete;
    HANDLE get() const noexcept { return handle_; }

private:
    HANDLE handle_;
};

using Clock = std::chrono::steady_clock;

// True once the request is written whole. False when the write found the
// connection gone with nothing delivered: the service lets a connection
// that has sent nothing go when it needs the room, so the request never
// reached it and may be sent again.
bool write_request(HANDLE pipe, const void* request, std::size_t length) {
    DWORD written = 0;
    if (VXLX_write_pipe_overlapped(pipe, request, static_cast<DWORD>(length), written) && written == length) {
        FlushFileBuffers(pipe);
        return true;
    }
    if (GetLastError() == ERROR_NO_DATA && written == 0) return false;
    VXLX_throw(VXLX_PIPE_ERR_WRITE);
}

// The first read's room on the stack. A reply may carry decrypted bytes,
// so the room is wiped on every way out once they are copied.
struct first_block {
    std::uint8_t bytes[first_read];
    ~first_block() { vxlx::secure_zero(bytes, sizeof bytes); }
};

// Appends the whole reply message, waiting at most `reply_ms` for it;
// returns its length. No reply in time: the read error, last error 121.
std::size_t read_reply(HANDLE pipe, VXLX_byte_buffer& reply, DWORD reply_ms,
                       vxlx_pipe_client::kept_last_error& keep) {
    DWORD got = 0;
    {
        first_block block;
        // Message mode from here: a longer reply's start comes with ERROR_MORE_DATA.
        if (!VXLX_read_pipe_message_overlapped(pipe, block.bytes, first_read, got, reply_ms)) {
            const DWORD error = GetLastError();
            if (error == ERROR_SEM_TIMEOUT) keep.fail(VXLX_PIPE_ERR_READ);
            if (error != ERROR_MORE_DATA) VXLX_throw(VXLX_PIPE_ERR_READ);
        }
        reply.append(block.bytes, got);
    }
    if (got != first_read) return got;
    // The server disconnects as soon as its reply has been read. When that
    // was a whole 4096-byte message, the pipe is already broken here: nothing
    // is left (a message partly read stays readable after a disconnect).
    DWORD left = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr, &left)) {
        if (GetLastError() == ERROR_BROKEN_PIPE) return got;
        VXLX_throw(VXLX_PIPE_ERR_READ);
    }
    if (left == 0) return got;
    if (left > VXLX_PIPE_MESSAGE_CAP - first_read) VXLX_throw(VXLX_PIPE_ERR_READ);
    std::uint8_t* rest = reply.reserve(left);
    DWORD more = 0;
    if (!VXLX_read_pipe_message_overlapped(pipe, rest, left, more, reply_ms) || more != left)
        VXLX_throw(VXLX_PIPE_ERR_READ);
    return std::size_t{got} + left;
}

// Another client may take the instance the wait found free before this open
// reaches it; the wait and the open are then tried again while the caller's
// time lasts. A failure throws with the platform's last error kept.
HANDLE open_pipe(Clock::time_point deadline, vxlx_pipe_client::kept_last_error& keep) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // 0 would ask for the pipe's default wait instead of none.
        const DWORD wait = static_cast<DWORD>(std::max<long long>(left.count(), 1));
        if (!WaitNamedPipeW(VXLX_PIPE_NAME, wait)) keep.fail(VXLX_PIPE_ERR_NO_SERVER);
        const HANDLE opened = CreateFileW(VXLX_PIPE_NAME, GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (opened != INVALID_HANDLE_VALUE) return opened;
        if (GetLastError() != ERROR_PIPE_BUSY || Clock::now() >= deadline)
            keep.fail(VXLX_PIPE_ERR_NO_SERVER);
    }
}

}  // namespace

void VXLX_pipe_client::make_header(std::span<std::uint8_t, VXLX_PIPE_HEADER_SIZE> header,
                                   DWORD command) {
    VXLX_pipe_header h{};
    h.header_size = VXLX_PIPE_HEADER_SIZE;
    h.command = command;
    std::memcpy(header.data(), &h, sizeof h);
}

void VXLX_pipe_client::write_counted_string(VXLX_byte_buffer& buffer, const WCHAR* text) {
    VXLX_write_counted_string(buffer, text);
}

void VXLX_pipe_client::transact(const void* request, std::size_t length,
                                VXLX_byte_buffer& reply) const {
    vxlx_pipe_client::kept_last_error keep;
    VXLX_trace_scope scope("VXLX_pipe_client::transact");
    if (length > VXLX_PIPE_MESSAGE_CAP) VXLX_throw(VXLX_PIPE_ERR_WRITE);
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms_);
    for (;;) {
        const pipe_handle pipe(open_pipe(deadline, keep));
        if (!write_request(pipe.get(), request, length)) {
            if (Clock::now() >= deadline) VXLX_throw(VXLX_PIPE_ERR_WRITE);
            continue;
        }
        if (read_reply(pipe.get(), reply, reply_ms_, keep) < VXLX_PIPE_HEADER_SIZE)
            VXLX_throw(VXLX_PIPE_ERR_BAD_MESSAGE);
        return;
    }
}
