#pragma once
// A handle's lock that a forked child never finds held for good. A parent
// thread in the middle of a request at the fork held it, and that thread does
// not exist in the child: the child's first locker puts a new lock in its
// place. What it guards is as that thread left it (a routed file's position
// before the request's transfer counted).

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#include "win32/identity.h"

namespace machine {

class ForkSafeMutex {
public:
    void lock() {
        const pid_t me = win32::own_process_id();
        pid_t seen = owner_.load(std::memory_order_acquire);
        if (seen != me) {
            // The first thread of this process here renews it (-me while it
            // does); the others wait for that.
            if (seen != -me && owner_.compare_exchange_strong(seen, -me, std::memory_order_acquire)) {
                new (&mutex_) std::mutex;
                owner_.store(me, std::memory_order_release);
            }
            while (owner_.load(std::memory_order_acquire) != me) std::this_thread::yield();
        }
        mutex_.lock();
    }
    void unlock() { mutex_.unlock(); }

private:
    std::atomic<pid_t> owner_{win32::own_process_id()};  // the process the lock is of
    std::mutex mutex_;
};

}  // namespace machine
