// The error type and the boundary mapping: codes out, one trace line each,
// with the description the host's error-text hook gives.

#include "vxlx/error.h"

#include "util/trace_scope_sink.h"

#include <atomic>
#include <cstdio>
#include <new>

namespace {

std::atomic<VXLX_error_text_hook> error_text_hook{nullptr};

// Room for the hook's text, as the hosts' own error descriptions use.
constexpr std::size_t error_text_size = 256;

void trace_error(std::uint32_t code) {
    char text[error_text_size] = {};
    if (VXLX_error_text_hook hook = error_text_hook.load()) {
        try {
            hook(code, text, sizeof text);
        } catch (...) {
            text[0] = '\0';  // a failing description must not hide the code
        }
        text[sizeof text - 1] = '\0';
    }
    VXLX_trace(0, "Error [%08x]: %s\n", code, text);
}

}  // namespace

VXLX_error::VXLX_error(std::uint32_t code) noexcept : code_(code) {
    std::snprintf(text_, sizeof text_, "error 0x%08x", static_cast<unsigned>(code));
}

void VXLX_throw(std::uint32_t code) {
    throw VXLX_error(code);
}

void VXLX_set_error_text_hook(VXLX_error_text_hook hook) noexcept {
    error_text_hook.store(hook);
}

std::uint32_t VXLX_catch_current() {
    try {
        throw;
    } catch (const VXLX_error& error) {
        trace_error(error.code());
        return error.code();
    } catch (const std::bad_alloc&) {
        trace_error(VXLX_ERROR_OUT_OF_MEMORY);
        return VXLX_ERROR_OUT_OF_MEMORY;
    } catch (const std::exception& other) {
        VXLX_trace(0, "Unhandled exception: %s\n", other.what());
        throw;
    } catch (...) {
        VXLX_trace(0, "Unhandled exception: %s\n", "unknown");
        throw;
    }
}

std::uint32_t VXLX_swallow_current() noexcept {
    try {
        return VXLX_catch_current();
    } catch (...) {
        return 0;  // traced as unhandled already
    }
}
