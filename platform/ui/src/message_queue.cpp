// Per-thread message queues. Queues live in one table keyed by thread id so
// any thread can post; a queue leaves the table when its thread ends.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "ui/messages.h"
#include "win32/errors.h"
#include "win32/threads.h"
#include "win32/time.h"

namespace {

// The platform's own thread message: lParam carries a ui::ThreadCall the
// dispatch runs and deletes. In the range the system reserves for itself, so
// no program's message has this number.
constexpr UINT WM_VX_THREAD_CALL = 0x03F1;

void drop(const MSG& msg) {
    if (msg.message == WM_VX_THREAD_CALL && msg.hwnd == nullptr)
        delete reinterpret_cast<ui::ThreadCall*>(msg.lParam);
}

struct Queue {
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<MSG> messages;
    bool quit = false;
    int exit_code = 0;

    ~Queue() {
        for (const MSG& msg : messages) drop(msg);
    }
};

std::mutex table_mutex;
std::map<DWORD, std::shared_ptr<Queue>>& table() {
    static auto* queues = new std::map<DWORD, std::shared_ptr<Queue>>;  // outlives every thread
    return *queues;
}

// The calling thread's queue; it leaves the table when the thread ends.
struct ThreadQueue {
    DWORD id = 0;
    std::shared_ptr<Queue> queue;
    ~ThreadQueue() {
        if (!queue) return;
        std::shared_ptr<Queue> last;
        {
            std::lock_guard lock(table_mutex);
            auto found = table().find(id);
            if (found != table().end() && found->second == queue) {
                last = std::move(found->second);
                table().erase(found);
            }
        }
        queue.reset();
    }
};
thread_local ThreadQueue own;

Queue& own_queue() {
    if (!own.queue) {
        own.id = GetCurrentThreadId();
        own.queue = std::make_shared<Queue>();
        std::lock_guard lock(table_mutex);
        table()[own.id] = own.queue;
    }
    return *own.queue;
}

bool in_range(UINT message, UINT first, UINT last) {
    return (first == 0 && last == 0) || (message >= first && message <= last);
}

// Under the queue's lock: the first message the filter takes, WM_QUIT once
// nothing posted before it is left.
bool take(Queue& queue, MSG* msg, UINT first, UINT last, bool remove) {
    for (auto it = queue.messages.begin(); it != queue.messages.end(); ++it) {
        if (!in_range(it->message, first, last)) continue;
        *msg = *it;
        if (remove) queue.messages.erase(it);
        return true;
    }
    if (queue.quit && in_range(WM_QUIT, first, last)) {
        *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.exit_code), 0, GetTickCount(), {}};
        if (remove) queue.quit = false;
        return true;
    }
    return false;
}

std::shared_ptr<Queue> queue_of(DWORD thread) {
    std::lock_guard lock(table_mutex);
    auto found = table().find(thread);
    return found == table().end() ? nullptr : found->second;
}

}  // namespace

BOOL GetMessageW(MSG* msg, HWND window, UINT first, UINT last) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    Queue& queue = own_queue();
    std::unique_lock lock(queue.mutex);
    queue.posted.wait(lock, [&] { return take(queue, msg, first, last, true); });
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(MSG* msg, HWND window, UINT first, UINT last, UINT remove) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Queue& queue = own_queue();
    std::lock_guard lock(queue.mutex);
    return take(queue, msg, first, last, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

static BOOL post(DWORD thread, const MSG& msg) {
    const std::shared_ptr<Queue> queue = queue_of(thread);
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    {
        std::lock_guard lock(queue->mutex);
        queue->messages.push_back(msg);
    }
    queue->posted.notify_all();
    return TRUE;
}

BOOL PostThreadMessageW(DWORD thread, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_VX_THREAD_CALL) {  // only the platform posts its calls
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return post(thread, MSG{nullptr, message, wparam, lparam, GetTickCount(), {}});
}

LRESULT DispatchMessageW(const MSG* msg) {
    if (!msg || msg->hwnd || msg->message != WM_VX_THREAD_CALL) return 0;
    std::unique_ptr<ui::ThreadCall> call(reinterpret_cast<ui::ThreadCall*>(msg->lParam));
    call->run();
    return 0;
}

void PostQuitMessage(int exit_code) {
    Queue& queue = own_queue();
    {
        std::lock_guard lock(queue.mutex);
        queue.quit = true;
        queue.exit_code = exit_code;
    }
    queue.posted.notify_all();
}

namespace ui {

void ensure_thread_queue() { own_queue(); }

BOOL post_thread_call(DWORD thread, ThreadCall* call) {
    std::unique_ptr<ThreadCall> owned(call);
    MSG msg{nullptr, WM_VX_THREAD_CALL, 0, reinterpret_cast<LPARAM>(call), GetTickCount(), {}};
    if (!post(thread, msg)) return FALSE;
    owned.release();
    return TRUE;
}

}  // namespace ui
