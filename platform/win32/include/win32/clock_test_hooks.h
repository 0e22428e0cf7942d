#pragma once
// Test-only overrides of time: a fake clock whose sleep advances time at once,
// a guard that installs a clock for a scope, and a guard that sets the C
// library's time zone. Only tests include this header.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "win32/clock.h"
#include "win32/time.h"

namespace win32 {

// Starts at 2024-01-01 00:00:00 UTC with tick count 0 unless told otherwise.
// Thread-safe.
class FakeClock : public Clock {
public:
    FakeClock();
    explicit FakeClock(const SYSTEMTIME& utc);
    explicit FakeClock(std::uint64_t filetime);

    // Sets UTC; the tick count is left alone. An invalid SYSTEMTIME is a test bug
    // and aborts.
    void set_utc(const SYSTEMTIME& utc);
    void set_filetime(std::uint64_t filetime);
    // Moves UTC and the tick count forward.
    void advance(std::uint64_t ms);

    std::uint64_t now_filetime() override;
    std::uint64_t tick_ms() override;
    // Advances by `ms` without blocking (INFINITE advances 0xFFFFFFFF ms).
    void sleep(DWORD ms) override;

private:
    std::mutex mutex_;
    std::uint64_t filetime_;
    std::uint64_t tick_ms_ = 0;
};

// Installs `clock` as current_clock() for the guard's life and then restores
// the previous one. The clock must outlive the guard; guards nest.
class ScopedClock {
public:
    explicit ScopedClock(Clock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};

// Sets TZ to a POSIX zone string (e.g. "CET-1CEST,M3.5.0,M10.5.0/3") and calls
// tzset(); restores the previous TZ (or its absence) afterwards. Changing the
// environment is not thread-safe: use it while no other test thread runs.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* posix_tz);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace win32
