// The fake clock and the time-zone guard that tests use to pin time.

#include "win32/clock_test_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace win32 {
namespace {

// Lets tests decide what time it is. A fake clock holds a file time and a tick count behind one
// mutex; advancing moves both, setting the time moves only the file time, and sleeping advances
// the clock by the requested span without blocking. Calendar times pass through
// SystemTimeToFileTime, and an invalid one aborts the process. A separate guard swaps the TZ
// variable for its lifetime.
std::uint64_t to_filetime(const SYSTEMTIME& utc) {
    FILETIME file_time{};
    if (!SystemTimeToFileTime(&utc, &file_time)) {
        std::fprintf(stderr, "FakeClock: invalid SYSTEMTIME %u-%u-%u\n", utc.wYear, utc.wMonth, utc.wDay);
        std::abort();
    }
    return (std::uint64_t{file_time.dwHighDateTime} << 32) | file_time.dwLowDateTime;
}

// 2024-01-01 00:00:00 UTC.
constexpr std::uint64_t default_filetime = filetime_unix_epoch + 1704067200ULL * 10000000ULL;

}  // namespace

FakeClock::FakeClock() : filetime_(default_filetime) {}
FakeClock::FakeClock(const SYSTEMTIME& utc) : filetime_(to_filetime(utc)) {}
FakeClock::FakeClock(std::uint64_t filetime) : filetime_(filetime) {}

void FakeClock::set_utc(const SYSTEMTIME& utc) { set_filetime(to_filetime(utc)); }

void FakeClock::set_filetime(std::uint64_t filetime) {
    std::lock_guard lock(mutex_);
    filetime_ = filetime;
}

void FakeClock::advance(std::uint64_t ms) {
    std::lock_guard lock(mutex_);
    filetime_ += ms * filetime_per_ms;
    tick_ms_ += ms;
}

std::uint64_t FakeClock::now_filetime() {
    std::lock_guard lock(mutex_);
    return filetime_;
}

std::uint64_t FakeClock::tick_ms() {
    std::lock_guard lock(mutex_);
    return tick_ms_;
}

void FakeClock::sleep(DWORD ms) { advance(ms); }

ScopedTimeZone::ScopedTimeZone(const char* posix_tz) {
    // Copied before setenv, which may invalidate the getenv pointer; left empty when TZ was unset,
    // so the destructor can unset it again.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", posix_tz, 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (previous_) {
        setenv("TZ", previous_->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace win32
