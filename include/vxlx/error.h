#pragma once
// The library's one error type: a 32-bit code thrown as an exception, and the
// boundary helpers that turn whatever a call threw back into a code with the
// "Error [%08x]: %s" trace line every boundary writes.

#include <cstddef>
#include <cstdint>
#include <exception>

// Out of memory; also what a failed allocation (std::bad_alloc) becomes.
inline constexpr std::uint32_t VXLX_ERROR_OUT_OF_MEMORY = 0xE0000001;

class VXLX_error : public std::exception {
public:
    explicit VXLX_error(std::uint32_t code) noexcept;
    std::uint32_t code() const noexcept { return code_; }
    // "error 0x%08x"; for diagnostics only, boundaries use code().
    const char* what() const noexcept override { return text_; }

private:
    std::uint32_t code_;
    char text_[20];
};

[[noreturn]] void VXLX_throw(std::uint32_t code);

// Fills `text` (capacity `size` bytes, size > 0) with the terminated narrow
// description of `code`. Set once by each host; called from any thread.
using VXLX_error_text_hook = void (*)(std::uint32_t code, char* text, std::size_t size);

// Process-wide; null (the default) gives every code an empty text.
void VXLX_set_error_text_hook(VXLX_error_text_hook hook) noexcept;

// Call only inside a catch block. Maps the exception being handled to a code
// and traces "Error [%08x]: %s\n" (the hook's text, at most 255 characters):
// a VXLX_error gives its code, std::bad_alloc gives 0xE0000001.
// Any other exception is not an error code of this system: it is traced as
// "Unhandled exception: %s\n" (its what(), or "unknown") and rethrown, so each
// boundary applies its own last resort (E_FAIL at COM, and so on). Boundaries
// that must not let anything escape (C entry points, thread bodies) keep a
// catch (...) of their own around this call.
std::uint32_t VXLX_catch_current();

// For boundaries that let nothing out (thread bodies, notifications): call
// only inside a catch block. Traces as VXLX_catch_current and returns its
// code, or 0 for an exception that is no error code of this system.
std::uint32_t VXLX_swallow_current() noexcept;

// Runs `body` and returns 0, or the code VXLX_catch_current gives for what it
// threw (unknown exceptions propagate, as above).
template <class Body>
std::uint32_t VXLX_run_boundary(Body&& body) {
    try {
        body();
        return 0;
    } catch (...) {
        return VXLX_catch_current();
    }
}
