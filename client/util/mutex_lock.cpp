// VXLX_mutex_lock: wait, release, and release on leaving the scope.

#include "util/mutex_lock.h"

#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/sync.h"

namespace {
// Waits for a mutex in the constructor or in wait, and gives it back in release, which the
// destructor also calls. held_ ties them together: a wait that throws leaves it unchanged.
constexpr std::uint32_t mutex_wait_failed = 0xDB000019;
}

VXLX_mutex_lock::VXLX_mutex_lock(HANDLE mutex, bool wait_now) : mutex_(mutex) {
    if (wait_now) wait();
}

VXLX_mutex_lock::~VXLX_mutex_lock() { release(); }

void VXLX_mutex_lock::wait(DWORD milliseconds) {
    if (!mutex_) return;
    const DWORD result = WaitForSingleObject(mutex_, milliseconds);
    if (result == WAIT_TIMEOUT || result == WAIT_FAILED) VXLX_throw(mutex_wait_failed);
    held_ = true;
}

void VXLX_mutex_lock::release() noexcept {
    if (!held_ || !mutex_) return;
    // Cleared first, so the destructor after an explicit release finds nothing to do.
    held_ = false;
    ReleaseMutex(mutex_);
}
