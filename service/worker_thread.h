#pragma once
// A thread on a stack of its own, mapped when it starts and unmapped when it
// is joined. The C library keeps the stacks of its ended threads for later
// ones, each with the pages its thread last used still resident; after a
// burst of clients the pipe's workers would leave theirs behind for good.
// The stack is as large as a thread's default, with a guard page below it.
// Like std::thread: a joinable thread must be joined before it is
// destroyed or assigned to.

#include <pthread.h>

#include <functional>

class VXLX_worker_thread {
public:
    VXLX_worker_thread() noexcept = default;
    // Starts `body`; throws std::system_error when no stack or thread can be
    // had (nothing is left behind).
    explicit VXLX_worker_thread(std::function<void()> body);
    ~VXLX_worker_thread();
    VXLX_worker_thread(VXLX_worker_thread&& other) noexcept;
    VXLX_worker_thread& operator=(VXLX_worker_thread&& other) noexcept;
    VXLX_worker_thread(const VXLX_worker_thread&) = delete;
    VXLX_worker_thread& operator=(const VXLX_worker_thread&) = delete;

    bool joinable() const noexcept { return stack_ != nullptr; }
    // Waits for the body to end, then unmaps the stack.
    void join();

private:
    pthread_t thread_{};
    void* stack_ = nullptr;  // the mapping, guard page first
    std::size_t mapped_ = 0;
};
