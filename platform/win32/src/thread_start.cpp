// CreateThread: each thread on a stack mapped for it, given back when the
// thread ends as the platform does it, without anyone waiting for the thread.
// The C library would keep the stacks of ended threads for later ones, each
// with the pages its thread last used still resident, and a thread cannot
// unmap the stack it runs on; so one reaping thread of the process joins the
// threads that ended, unmaps their stacks, gives the heap's free pages back
// and then signals their handles. It runs while threads of this start live,
// and ends once none has lived for a while.

#include "win32/threads.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "win32/errors.h"
#include "win32/heap_policy.h"
#include "win32/sync.h"

namespace {

using namespace win32;

constexpr auto reaper_idle = std::chrono::seconds(2);

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

std::size_t whole_pages(std::size_t bytes) {
    const std::size_t page = page_size();
    return bytes > SIZE_MAX - page ? 0 : (bytes + page - 1) / page * page;
}

// What a thread gets from the C library by default (the process's stack
// limit, as the library takes it).
std::size_t default_stack_size() {
    std::size_t size = 8u << 20;
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
        std::size_t have = 0;
        if (::pthread_attr_getstacksize(&attr, &have) == 0 &&
            have >= static_cast<std::size_t>(PTHREAD_STACK_MIN))
            size = have;
        ::pthread_attr_destroy(&attr);
    }
    return whole_pages(size);
}

// 0 when the size cannot be had.
std::size_t stack_size_for(SIZE_T requested, DWORD flags) {
    const std::size_t fallback = default_stack_size();
    if (requested == 0) return fallback;
    const std::size_t asked = whole_pages(requested);
    if (flags & STACK_SIZE_PARAM_IS_A_RESERVATION)
        return asked == 0 ? 0 : std::max(asked, whole_pages(static_cast<std::size_t>(PTHREAD_STACK_MIN)));
    return asked == 0 ? 0 : std::max(asked, fallback);
}

// One started thread, shared by its handle, the thread itself and the reaper.
struct ThreadRecord {
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    void* mapping = nullptr;  // guard page first, then the stack
    std::size_t mapped = 0;
    std::mutex mutex;
    std::condition_variable changed;
    pthread_t thread{};              // under mutex, once started
    bool started = false;            // under mutex
    DWORD id = 0;                    // under mutex
    DWORD exit_code = STILL_ACTIVE;  // under mutex
    bool gone = false;               // joined, stack unmapped; under mutex
};

class ThreadHandle final : public WaitableObject {
public:
    explicit ThreadHandle(std::shared_ptr<ThreadRecord> record) : record_(std::move(record)) {}

    DWORD try_wait(std::uint64_t) override {
        const std::lock_guard lock(record_->mutex);
        return record_->gone ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    DWORD wait(DWORD ms) override {
        std::unique_lock lock(record_->mutex);
        const auto gone = [this] { return record_->gone; };
        if (ms == INFINITE) record_->changed.wait(lock, gone);
        else record_->changed.wait_for(lock, std::chrono::milliseconds(ms), gone);
        return record_->gone ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    DWORD exit_code() const {
        const std::lock_guard lock(record_->mutex);
        return record_->exit_code;
    }

private:
    std::shared_ptr<ThreadRecord> record_;
};

void reclaim(ThreadRecord& record) noexcept {
    std::unique_lock lock(record.mutex);
    record.changed.wait(lock, [&record] { return record.started; });
    const pthread_t thread = record.thread;
    lock.unlock();
    // The kernel has let go of the stack when the join returns.
    ::pthread_join(thread, nullptr);
    ::munmap(record.mapping, record.mapped);
}

void signal_gone(ThreadRecord& record) noexcept {
    const std::lock_guard lock(record.mutex);
    record.gone = true;
    record.changed.notify_all();
}

// The process's one reaping thread and the count of threads it answers for.
// Process-wide for the process's life (never destroyed: it may be running
// as the process exits).
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* const reaper = new Reaper;
        return *reaper;
    }

    // Counts a thread about to start, starting the reaper when it does not
    // run; false (nothing counted) when it cannot start.
    bool count_starting() {
        const std::lock_guard lock(mutex_);
        if (forked_) {
            ended_.clear();  // the parent's, of threads this process never had
            forked_ = false;
        }
        if (!running_) {
            // An earlier reaper has ended (it set running_ last): joined here.
            if (have_thread_) ::pthread_join(thread_, nullptr);
            have_thread_ = start_thread();
            if (!have_thread_) return false;
            running_ = true;
        }
        ++live_;
        return true;
    }
    // A counted thread that did not start after all.
    void uncount() {
        const std::lock_guard lock(mutex_);
        --live_;
        work_.notify_all();
    }
    // The thread's routine has returned; the thread ends right after.
    void hand_in(std::shared_ptr<ThreadRecord> record) {
        const std::lock_guard lock(mutex_);
        ended_.push_back(std::move(record));
        work_.notify_all();
    }

private:
    Reaper() {
        ::pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                         [] { instance().forget_after_fork(); });
    }

    // The parent's threads, its reaper among them, are not in a forked child.
    // The condition variable may still count the parent's reaper as waiting,
    // and would then wait for it to wake: the child gets a fresh one (the
    // old one is left as it is, as its end would wait for that waiter too).
    // The parent's ended records are dropped at the child's first thread,
    // not here: freeing memory in the fork could wait for good on an
    // allocator lock another parent thread held (a sanitizer's allocator
    // keeps it held in the child), and a child that only execs frees none.
    void forget_after_fork() noexcept {
        new (&work_) std::condition_variable;
        forked_ = !ended_.empty();
        live_ = 0;
        running_ = false;
        have_thread_ = false;
        mutex_.unlock();
    }

    // The reaper takes no signal meant for the program's own threads.
    bool start_thread() {
        sigset_t all, previous;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        const int error = ::pthread_create(
            &thread_, nullptr, [](void* self) -> void* {
                static_cast<Reaper*>(self)->run();
                return nullptr;
            },
            this);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return error == 0;
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return !ended_.empty() || live_ == 0; });
            if (ended_.empty()) {
                const auto more = [this] { return !ended_.empty() || live_ != 0; };
                if (!work_.wait_for(lock, reaper_idle, more)) {
                    running_ = false;
                    return;
                }
                continue;
            }
            std::vector<std::shared_ptr<ThreadRecord>> batch;
            batch.swap(ended_);
            lock.unlock();
            for (const auto& record : batch) reclaim(*record);
            // Each ended thread's own cache of free blocks went back to the
            // heap as it ended, so the trim comes after the joins.
            release_free_heap();
            for (const auto& record : batch) signal_gone(*record);
            const std::size_t reaped = batch.size();
            batch.clear();
            lock.lock();
            live_ -= reaped;
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::vector<std::shared_ptr<ThreadRecord>> ended_;  // under mutex_
    std::size_t live_ = 0;                              // counted, not yet reaped; under mutex_
    bool running_ = false;                              // under mutex_
    bool forked_ = false;  // ended_ holds the parent's records; under mutex_
    bool have_thread_ = false;                          // thread_ is to be joined; under mutex_
    pthread_t thread_{};                                // under mutex_
};

void* thread_main(void* raw) noexcept {
    std::shared_ptr<ThreadRecord> record;
    {
        const std::unique_ptr<std::shared_ptr<ThreadRecord>> given(
            static_cast<std::shared_ptr<ThreadRecord>*>(raw));
        record = std::move(*given);
    }
    {
        const std::lock_guard lock(record->mutex);
        record->id = static_cast<DWORD>(::gettid());
        record->changed.notify_all();
    }
    const DWORD code = record->start(record->parameter);
    {
        const std::lock_guard lock(record->mutex);
        record->exit_code = code;
    }
    Reaper::instance().hand_in(std::move(record));
    return nullptr;
}

// Maps the stack (guard page below) and starts the thread on it; an error
// number, or 0 with the record started.
int start_on_own_stack(const std::shared_ptr<ThreadRecord>& record, std::size_t size) {
    const std::size_t guard = page_size();
    void* const mapping = ::mmap(nullptr, guard + size, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return ENOMEM;
    if (::mprotect(mapping, guard, PROT_NONE) != 0) {
        ::munmap(mapping, guard + size);
        return ENOMEM;
    }
    record->mapping = mapping;
    record->mapped = guard + size;
    auto given = std::make_unique<std::shared_ptr<ThreadRecord>>(record);
    pthread_attr_t attr;
    int error = ::pthread_attr_init(&attr);
    if (error == 0) {
        error = ::pthread_attr_setstack(&attr, static_cast<char*>(mapping) + guard, size);
        pthread_t thread{};
        if (error == 0) error = ::pthread_create(&thread, &attr, thread_main, given.get());
        ::pthread_attr_destroy(&attr);
        if (error == 0) {
            given.release();
            const std::lock_guard lock(record->mutex);
            record->thread = thread;
            record->started = true;
            record->changed.notify_all();
        }
    }
    if (error != 0) ::munmap(mapping, guard + size);
    return error;
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD thread_id) {
    if (!start || (flags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) != 0)
        return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    const std::size_t size = stack_size_for(stack_size, flags);
    if (size == 0) return SetLastError(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    auto record = std::make_shared<ThreadRecord>();
    record->start = start;
    record->parameter = parameter;
    // The handle exists before the thread, so nothing can fail once it runs.
    HANDLE handle = insert_handle(std::make_shared<ThreadHandle>(record));
    Reaper& reaper = Reaper::instance();
    if (!reaper.count_starting()) {
        CloseHandle(handle);
        return SetLastError(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    }
    if (start_on_own_stack(record, size) != 0) {
        reaper.uncount();
        CloseHandle(handle);
        return SetLastError(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    }
    if (thread_id) {
        std::unique_lock lock(record->mutex);
        record->changed.wait(lock, [&record] { return record->id != 0; });
        *thread_id = record->id;
    }
    return handle;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
    const auto object = lookup_handle_as<ThreadHandle>(thread);
    if (!object) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    if (!exit_code) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    *exit_code = object->exit_code();
    return TRUE;
}
