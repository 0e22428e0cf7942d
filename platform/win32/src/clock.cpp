// The real clock (Linux real-time and boot-time clocks, a blocking sleep) and
// the slot that holds whichever clock is current, so tests can swap it.

#include "win32/clock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "win32/clock_test_hooks.h"

namespace win32 {
namespace {

class RealClock final : public Clock {
public:
    std::uint64_t now_filetime() override {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const auto intervals = static_cast<std::int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
        return filetime_unix_epoch + static_cast<std::uint64_t>(intervals);
    }

    std::uint64_t tick_ms() override {
        timespec now{};
        clock_gettime(CLOCK_BOOTTIME, &now);
        return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
    }

    void sleep(DWORD ms) override {
        if (ms == 0) {
            std::this_thread::yield();
            return;
        }
        if (ms == INFINITE) {
            for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

// Built on first use, so a static initialiser elsewhere may already ask the time.
Clock& real_clock() {
    static RealClock clock;
    return clock;
}

// Null while no test clock is installed.
std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& current_clock() {
    Clock* clock = installed.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : real_clock();
}

ScopedClock::ScopedClock(Clock& clock)
    : previous_(installed.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { installed.store(previous_, std::memory_order_release); }

}  // namespace win32
