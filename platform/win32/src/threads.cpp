// Thread ids, and thread priorities as nice values of the calling thread.

#include "win32/threads.h"
#include "win32/threads_test_hooks.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "win32/errors.h"

namespace {

// Maps seven thread priorities to nice values and back through one table, and hands out thread
// ids. The priority calls accept only the GetCurrentThread() handle and act on the id from gettid,
// never on an overridden one. The override sits in a thread-local slot that ScopedThreadId fills
// and later puts back, so nested scopes on one thread must end in reverse order.
struct Level {
    int priority;
    int nice;
};
// Ordered from the lowest priority up.
constexpr Level levels[] = {
    {THREAD_PRIORITY_IDLE, 19},        {THREAD_PRIORITY_LOWEST, 10},
    {THREAD_PRIORITY_BELOW_NORMAL, 5}, {THREAD_PRIORITY_NORMAL, 0},
    {THREAD_PRIORITY_ABOVE_NORMAL, -5}, {THREAD_PRIORITY_HIGHEST, -10},
    {THREAD_PRIORITY_TIME_CRITICAL, -20},
};

id_t this_thread() { return static_cast<id_t>(::syscall(SYS_gettid)); }

thread_local std::optional<DWORD> thread_id_override;

}  // namespace

DWORD GetCurrentThreadId() {
    return thread_id_override ? *thread_id_override : static_cast<DWORD>(this_thread());
}

namespace win32 {

ScopedThreadId::ScopedThreadId(DWORD id) : previous_(thread_id_override) {
    thread_id_override = id;
}

ScopedThreadId::~ScopedThreadId() { thread_id_override = previous_; }

}  // namespace win32

BOOL SetThreadPriority(HANDLE thread, int priority) {
    if (thread != GetCurrentThread()) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    for (const Level& level : levels) {
        if (level.priority != priority) continue;
        // Linux applies PRIO_PROCESS with a thread id to that one thread, so the other threads
        // keep their nice values.
        if (::setpriority(PRIO_PROCESS, this_thread(), level.nice) == 0) return TRUE;
        return SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED
                                                              : ERROR_INVALID_PARAMETER),
               FALSE;
    }
    return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
}

int GetThreadPriority(HANDLE thread) {
    if (thread != GetCurrentThread()) return SetLastError(ERROR_INVALID_HANDLE), THREAD_PRIORITY_ERROR_RETURN;
    // -1 is also a valid nice value, so errno, cleared first, is what tells a failure apart.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, this_thread());
    if (nice == -1 && errno != 0) return SetLastError(ERROR_INVALID_PARAMETER), THREAD_PRIORITY_ERROR_RETURN;
    for (const Level& level : levels) {
        // A value between two levels reads as the higher priority: nice 7 is below 10 but not
        // below 5, which gives THREAD_PRIORITY_BELOW_NORMAL.
        if (nice >= level.nice) return level.priority;
    }
    return THREAD_PRIORITY_TIME_CRITICAL;
}
