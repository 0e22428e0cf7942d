#pragma once
// Test-only override of the calling thread's id, so that a test can check
// lines that carry it. Only tests include this header.

#include <optional>

#include "win32/types.h"

namespace win32 {

// GetCurrentThreadId answers `id` on the thread that made the guard, for the
// guard's life; other threads are not affected. Guards nest.
class ScopedThreadId {
public:
    explicit ScopedThreadId(DWORD id);
    ~ScopedThreadId();
    ScopedThreadId(const ScopedThreadId&) = delete;
    ScopedThreadId& operator=(const ScopedThreadId&) = delete;

private:
    std::optional<DWORD> previous_;
};

}  // namespace win32
