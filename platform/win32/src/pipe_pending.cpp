// The watcher of pending pipe reads. The table maps a socket to its one
// pending read; the watcher takes a read out of the table before it reads,
// so a cancel either finds it there (and ends it) or waits until the watcher
// has finished with it.

#include "pipe_pending.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "win32/errors.h"
#include "win32/identity.h"
#include "win32/sync.h"
#include "win32/threads.h"

namespace win32 {
namespace {

struct PendingRead {
    std::shared_ptr<PipeEnd> end;
    void* buffer;
    DWORD size;
    OVERLAPPED* overlapped;
    DWORD thread;
};

class Watcher {
public:
    DWORD start(const std::shared_ptr<PipeEnd>& end, void* buffer, DWORD size,
                OVERLAPPED& overlapped) {
        std::lock_guard lock(mutex_);
        if (const DWORD e = ensure_thread()) return e;
        const int fd = end->fd();
        if (reads_.count(fd) || completing_ == fd) return ERROR_INVALID_PARAMETER;
        std::atomic_ref(overlapped.Internal).store(overlapped_pending, std::memory_order_relaxed);
        overlapped.InternalHigh = 0;
        reads_[fd] = PendingRead{end, buffer, size, &overlapped, GetCurrentThreadId()};
        if (!arm(fd, EPOLL_CTL_ADD) && (errno != EEXIST || !arm(fd, EPOLL_CTL_MOD))) {
            const DWORD e = error_from_errno(errno);
            reads_.erase(fd);
            return e;
        }
        return ERROR_SUCCESS;
    }

    void cancel(const PipeEnd& end, bool any_thread) {
        std::unique_lock lock(mutex_);
        const int fd = end.fd();
        done_.wait(lock, [&] { return completing_ != fd; });
        const auto read = reads_.find(fd);
        if (read == reads_.end() || (!any_thread && read->second.thread != GetCurrentThreadId()))
            return;
        OVERLAPPED& overlapped = *read->second.overlapped;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        reads_.erase(read);
        complete_overlapped(overlapped, 0, ERROR_OPERATION_ABORTED);
    }

private:
    // One wake-up for a message or the peer's end on `fd`.
    bool arm(int fd, int operation) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        event.data.fd = fd;
        return ::epoll_ctl(epoll_, operation, fd, &event) == 0;
    }

    // The thread starts with the first pending read (again in a forked child,
    // which has the table but not the thread).
    DWORD ensure_thread() {
        if (owner_ == own_process_id()) return ERROR_SUCCESS;
        const int made = ::epoll_create1(EPOLL_CLOEXEC);
        if (made < 0) return error_from_errno(errno);
        epoll_ = made;
        owner_ = own_process_id();
        reads_.clear();
        completing_ = -1;
        std::thread([this, made] { watch(made); }).detach();
        return ERROR_SUCCESS;
    }

    void watch(int epoll) {
        epoll_event events[16];
        for (;;) {
            const int n = ::epoll_wait(epoll, events, 16, -1);
            for (int i = 0; i < n; ++i) complete(events[i].data.fd);
        }
    }

    void complete(int fd) {
        std::unique_lock lock(mutex_);
        const auto found = reads_.find(fd);
        if (found == reads_.end()) return;
        const PendingRead read = std::move(found->second);
        reads_.erase(found);
        completing_ = fd;
        lock.unlock();
        DWORD done = 0;
        const BOOL ok = read.end->read(read.buffer, read.size, done, false);
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        lock.lock();
        if (error == ERROR_NO_DATA) {
            // Woken with nothing to read (another reader took it): wait on.
            reads_[fd] = read;
            arm(fd, EPOLL_CTL_MOD);
        } else {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
            complete_overlapped(*read.overlapped, done, error);
        }
        completing_ = -1;
        done_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable done_;
    std::map<int, PendingRead> reads_;
    int completing_ = -1;
    int epoll_ = -1;
    pid_t owner_ = 0;
};

Watcher& watcher() {
    static Watcher* instance = new Watcher;  // its thread outlives static destruction
    return *instance;
}

}  // namespace

BOOL read_pipe_overlapped(const std::shared_ptr<PipeEnd>& end, bool overlapped_handle, void* buffer,
                          DWORD size, DWORD& done, OVERLAPPED& overlapped) {
    if (overlapped_handle && !overlapped.hEvent) return fail(ERROR_INVALID_PARAMETER);
    if (overlapped_handle) ResetEvent(overlapped.hEvent);
    const BOOL ok = end->read(buffer, size, done, !overlapped_handle);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    // The no-wait mode answers at once on an overlapped handle too.
    if (error != ERROR_NO_DATA || !overlapped_handle || end->no_wait()) {
        complete_overlapped(overlapped, done, error);
        return ok;
    }
    if (const DWORD e = start_pending_read(end, buffer, size, overlapped)) return fail(e);
    return fail(ERROR_IO_PENDING);
}

void complete_overlapped(OVERLAPPED& overlapped, DWORD done, DWORD error) {
    overlapped.InternalHigh = done;
    std::atomic_ref(overlapped.Internal).store(error, std::memory_order_release);
    if (overlapped.hEvent) {
        const DWORD last = GetLastError();  // the transfer's, for its caller
        SetEvent(overlapped.hEvent);
        SetLastError(last);
    }
}

ULONG_PTR overlapped_status(const OVERLAPPED& overlapped) {
    return std::atomic_ref(const_cast<ULONG_PTR&>(overlapped.Internal)).load(std::memory_order_acquire);
}

DWORD start_pending_read(const std::shared_ptr<PipeEnd>& end, void* buffer, DWORD size,
                         OVERLAPPED& overlapped) {
    return watcher().start(end, buffer, size, overlapped);
}

void cancel_pending_read(const PipeEnd& end, bool any_thread) {
    watcher().cancel(end, any_thread);
}

}  // namespace win32
