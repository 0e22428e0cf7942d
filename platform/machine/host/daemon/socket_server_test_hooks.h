#pragma once
// Test-only: a socket server that can make no worker thread, as when the
// system has none to give, so a test sees what a begun request waits for
// then. Only tests include this header.

#include <cstddef>

namespace machine {

// While the guard lives, no socket server of the process can make a worker
// thread (the making fails as std::thread's does when the system refuses
// one); refused() counts the threads refused meanwhile. Guards do not nest.
class ScopedNoWorkerThreads {
public:
    ScopedNoWorkerThreads();
    ~ScopedNoWorkerThreads();
    ScopedNoWorkerThreads(const ScopedNoWorkerThreads&) = delete;
    ScopedNoWorkerThreads& operator=(const ScopedNoWorkerThreads&) = delete;

    std::size_t refused() const;
};

}  // namespace machine
