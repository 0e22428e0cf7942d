// A thread on a stack this object maps and unmaps.

#include "worker_thread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace {

// Gives each worker thread a stack mapped for it alone, with the guard page at the low end, and
// hands it back to the system on join. The constructor maps the stack, starts run() on it and
// passes it the heap copy of the body. From then on a non-null stack_ means "joinable", the state
// that join, moves and destruction all go by.
std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// The stack size a thread gets by default (the process's stack limit, as the
// C library takes it), in whole pages.
std::size_t default_stack_size() {
    // Used when the attributes can't be read or report less than PTHREAD_STACK_MIN, a size
    // pthread_attr_setstack would refuse.
    std::size_t size = 8u << 20;
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
        std::size_t have = 0;
        if (::pthread_attr_getstacksize(&attr, &have) == 0 &&
            have >= static_cast<std::size_t>(PTHREAD_STACK_MIN))
            size = have;
        ::pthread_attr_destroy(&attr);
    }
    const std::size_t page = page_size();
    // Rounds up: with 4096-byte pages, 10000 becomes 14095 / 4096 = 3 pages, 12288 bytes.
    return (size + page - 1) / page * page;
}

void* run(void* body) noexcept {
    // Destroys the body on this thread, so its captures are gone before join() returns. An
    // exception from the body meets noexcept and ends the process.
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    (*owned)();
    return nullptr;
}

[[noreturn]] void fail(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

VXLX_worker_thread::VXLX_worker_thread(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    const std::size_t guard = page_size();
    const std::size_t size = default_stack_size();
    void* const mapping = ::mmap(nullptr, guard + size, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) fail(errno, "no stack for a thread");
    const auto unmap = [&] { ::munmap(mapping, guard + size); };
    if (::mprotect(mapping, guard, PROT_NONE) != 0) {
        // Saved first, since munmap may overwrite errno.
        const int error = errno;
        unmap();
        fail(error, "no guard page for a thread's stack");
    }
    pthread_attr_t attr;
    int error = ::pthread_attr_init(&attr);
    if (error == 0) {
        // With a caller's stack the C library adds no guard of its own, hence the page skipped
        // here.
        error = ::pthread_attr_setstack(&attr, static_cast<char*>(mapping) + guard, size);
        if (error == 0) error = ::pthread_create(&thread_, &attr, run, owned.get());
        // Only a started thread owns the body; after a failure the unique_ptr still frees it.
        if (error == 0) owned.release();
        ::pthread_attr_destroy(&attr);
    }
    if (error != 0) {
        unmap();
        fail(error, "a thread could not start");
    }
    stack_ = mapping;
    mapped_ = guard + size;
}

VXLX_worker_thread::~VXLX_worker_thread() {
    if (joinable()) std::terminate();
}

// The copied thread_ left in `other` is harmless: its null stack_ makes it not joinable.
VXLX_worker_thread::VXLX_worker_thread(VXLX_worker_thread&& other) noexcept
    : thread_(other.thread_),
      stack_(std::exchange(other.stack_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)) {}

VXLX_worker_thread& VXLX_worker_thread::operator=(VXLX_worker_thread&& other) noexcept {
    if (joinable()) std::terminate();
    thread_ = other.thread_;
    stack_ = std::exchange(other.stack_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    return *this;
}

void VXLX_worker_thread::join() {
    if (!joinable()) fail(EINVAL, "no thread to join");
    const int error = ::pthread_join(thread_, nullptr);
    // Thrown with the stack still mapped and the object still joinable, as when a thread tries to
    // join itself.
    if (error != 0) fail(error, "a thread could not be joined");
    // The thread has ended: the kernel let go of its stack before the join
    // returned.
    ::munmap(stack_, mapped_);
    stack_ = nullptr;
    mapped_ = 0;
}
