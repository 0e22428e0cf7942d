// One exchange over the service pipe: wait for an instance, open, write the
// request whole, read the reply whole (a 4096-byte first read, then what the
// pipe says is left of the message). A failed wait or open leaves the
// thread's last error as the platform set it, whatever the trace lines on
// the way out do, because callers tell a missing service from a busy one by it.

#include "vxlx/pipe_client.h"

#include "manager/pipe_client_errors.h"
#include "util/byte_buffer.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "vxlx/secure.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/pipes.h"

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

void write_request(HANDLE pipe, const void* request, std::size_t length) {
    DWORD written = 0;
    if (!WriteFile(pipe, request, static_cast<DWORD>(length), &written, nullptr) || written != length)
        VXLX_throw(VXLX_PIPE_ERR_WRITE);
    FlushFileBuffers(pipe);
}

// The first read's room on the stack. A reply may carry decrypted bytes,
// so the room is wiped on every way out once they are copied.
struct first_block {
    std::uint8_t bytes[first_read];
    ~first_block() { vxlx::secure_zero(bytes, sizeof bytes); }
};

// Appends the whole reply message; returns its length.
std::size_t read_reply(HANDLE pipe, VXLX_byte_buffer& reply) {
    DWORD got = 0;
    {
        first_block block;
        if (!ReadFile(pipe, block.bytes, first_read, &got, nullptr)) VXLX_throw(VXLX_PIPE_ERR_READ);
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
    if (!ReadFile(pipe, rest, left, &more, nullptr) || more != left) VXLX_throw(VXLX_PIPE_ERR_READ);
    return std::size_t{got} + left;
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
    if (!WaitNamedPipeW(VXLX_PIPE_NAME, wait_ms_)) keep.fail(VXLX_PIPE_ERR_NO_SERVER);
    const HANDLE opened = CreateFileW(VXLX_PIPE_NAME, GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      0, nullptr);
    if (opened == INVALID_HANDLE_VALUE) keep.fail(VXLX_PIPE_ERR_NO_SERVER);
    const pipe_handle pipe(opened);
    write_request(pipe.get(), request, length);
    if (read_reply(pipe.get(), reply) < VXLX_PIPE_HEADER_SIZE) VXLX_throw(VXLX_PIPE_ERR_BAD_MESSAGE);
}
