#pragma once
// Keeps the last error of a failed pipe wait or open for the caller: the
// trace scopes a failure unwinds through may call the platform and change
// it. Each pipe client method opens a keeper before its trace scope, so the
// keeper's destructor runs after the scope's exit line.

#include <cstdint>
#include <exception>

#include "vxlx/error.h"
#include "win32/errors.h"

namespace vxlx_pipe_client {

class kept_last_error {
public:
    kept_last_error() noexcept : unwinding_at_(std::uncaught_exceptions()) {
        if (depth()++ == 0) held() = false;
    }
    ~kept_last_error() {
        --depth();
        if (std::uncaught_exceptions() > unwinding_at_ && held()) SetLastError(error());
    }
    kept_last_error(const kept_last_error&) = delete;
    kept_last_error& operator=(const kept_last_error&) = delete;

    // Throws `code`, keeping the last error as it is now.
    [[noreturn]] void fail(std::uint32_t code) {
        error() = GetLastError();
        held() = true;
        VXLX_throw(code);
    }

private:
    static int& depth() noexcept {
        thread_local int value = 0;
        return value;
    }
    static bool& held() noexcept {
        thread_local bool value = false;
        return value;
    }
    static DWORD& error() noexcept {
        thread_local DWORD value = 0;
        return value;
    }

    int unwinding_at_;
};

}  // namespace vxlx_pipe_client
