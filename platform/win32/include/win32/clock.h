#pragma once
// The one clock and sleeper behind every time call of the platform, so tests
// can replace time (win32/clock_test_hooks.h) without touching callers.

#include <cstdint>

#include "win32/types.h"

namespace win32 {

class Clock {
public:
    virtual ~Clock() = default;
    // UTC in 100-nanosecond intervals since 1601-01-01.
    virtual std::uint64_t now_filetime() = 0;
    // Milliseconds of a monotonic counter (since boot for the real clock).
    virtual std::uint64_t tick_ms() = 0;
    // Blocks (or, for a fake, advances time) for `ms`; INFINITE blocks forever.
    virtual void sleep(DWORD ms) = 0;
};

// The clock installed now: the real one unless a test installed another.
// Implementations must be thread-safe; the reference stays valid as long as
// the installed clock does.
Clock& current_clock();

// Converts between the file-time scale and Unix time.
inline constexpr std::uint64_t filetime_unix_epoch = 116444736000000000ULL;
inline constexpr std::uint64_t filetime_per_ms = 10000;

}  // namespace win32
