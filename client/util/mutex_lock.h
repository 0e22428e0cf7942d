#pragma once
// The guard that holds a Win32 mutex for a scope: the disk manager and the
// datastore serialise their work across processes with it. A mutex whose
// previous owner ended without releasing it counts as held, as the platform
// hands it over.

#include "win32/types.h"

// One guard is used by one thread. The handle is borrowed, never closed.
class VXLX_mutex_lock {
public:
    // Keeps `mutex` (null: the guard does nothing); with `wait_now`, waits at
    // once without time-out (and throws as wait does).
    explicit VXLX_mutex_lock(HANDLE mutex, bool wait_now = true);
    ~VXLX_mutex_lock();
    VXLX_mutex_lock(const VXLX_mutex_lock&) = delete;
    VXLX_mutex_lock& operator=(const VXLX_mutex_lock&) = delete;

    // Waits up to `milliseconds` (INFINITE by default). A time-out or a
    // failed wait throws 0xDB000019; any other outcome marks the mutex held.
    void wait(DWORD milliseconds = INFINITE);
    // Releases once, only when held.
    void release() noexcept;
    bool held() const noexcept { return held_; }

private:
    HANDLE mutex_;
    bool held_ = false;
};
