// Getting, posting, sending and dispatching messages. A get or peek first
// serves the sends other threads are waiting on, then takes the first posted
// message its filter asks for, then WM_QUIT, then a due timer.

#include <algorithm>
#include <chrono>
#include <map>

#include "ui/keys.h"
#include "ui/messages.h"
#include "ui/timers.h"
#include "ui_state.h"
#include "win32/clock.h"
#include "win32/errors.h"
#include "win32/threads.h"
#include "win32/time.h"

namespace ui::detail {

namespace {

// The platform's own thread message: lParam carries a ui::ThreadCall the
// dispatch runs and deletes. In the range the system reserves for itself, so
// no program's message has this number.
constexpr UINT WM_VX_THREAD_CALL = 0x03F1;

// A range of 0 to 0 means no filter. Both ends of any other range are included.
bool in_range(UINT message, UINT first, UINT last) {
    return (first == 0 && last == 0) || (message >= first && message <= last);
}

bool for_window(HWND message_window, HWND filter) {
    return !filter || message_window == filter || is_descendant(message_window, filter);
}

MSG make_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return MSG{window, message, wparam, lparam, GetTickCount(), {}};
}

void serve_sends(Lock& lock, Queue& queue) {
    // Each send is taken off the queue before its procedure runs, so a nested call that serves
    // this queue again goes on with the next send and doesn't repeat this one.
    while (!queue.sends.empty()) {
        std::shared_ptr<PendingSend> send = std::move(queue.sends.front());
        queue.sends.pop_front();
        LRESULT result = 0;
        if (Window* w = find(send->window))
            result = call_unlocked(lock, w->procedure, send->window, send->message, send->wparam,
                                   send->lparam);
        // A window that has gone by now answers 0. The result is stored before done is set,
        // because the sender reads it as soon as it sees done; sends from notify_locked have no
        // sender to wake.
        send->result = result;
        send->done = true;
        if (send->sender) send->sender->wake.notify_all();
    }
}

bool next_message(Lock& lock, Queue& queue, MSG* msg, HWND filter, UINT first, UINT last,
                  bool remove) {
    // Sends come first and ignore the filter. Their procedures may change the queue, so the search
    // through the posted messages starts only after they have run.
    serve_sends(lock, queue);
    for (auto it = queue.messages.begin(); it != queue.messages.end(); ++it) {
        if (!in_range(it->message, first, last) || !for_window(it->hwnd, filter)) continue;
        *msg = *it;
        if (remove) queue.messages.erase(it);
        return true;
    }
    // Quit is a flag, not a queued message, so posted messages that pass the filter come out
    // before it. The filter applies to it too: a range of WM_APP to WM_APP + 10 leaves it pending.
    if (queue.quit && in_range(WM_QUIT, first, last)) {
        *msg = make_message(nullptr, WM_QUIT, static_cast<WPARAM>(queue.exit_code), 0);
        if (remove) queue.quit = false;
        return true;
    }
    if (!in_range(WM_TIMER, first, last)) return false;
    const std::uint64_t now = win32::current_clock().tick_ms();
    // Picks the timer that has been due longest; on a tie the one earlier in the list wins.
    Timer* due = nullptr;
    for (Timer& timer : queue.timers)
        if (timer.due_ms <= now && for_window(timer.window, filter) &&
            (!due || timer.due_ms < due->due_ms))
            due = &timer;
    if (!due) return false;
    *msg = make_message(due->window, WM_TIMER, due->id, 0);
    // With a period of 100, a timer due at 1000 and fetched at 1350 gives one message and is next
    // due at 1450. A peek that doesn't remove leaves it due.
    if (remove) due->due_ms = now + due->period_ms;  // missed periods fold into this one
    return true;
}

// How long a waiting thread may sleep before its next timer is due.
std::chrono::milliseconds until_next_timer(const Queue& queue) {
    const std::uint64_t now = win32::current_clock().tick_ms();
    std::uint64_t wait = UINT64_MAX;
    for (const Timer& timer : queue.timers)
        wait = std::min(wait, timer.due_ms > now ? timer.due_ms - now : 0);
    // An overdue timer gives 0, which is raised to 1 ms. Without that, a get whose filter shuts
    // out the overdue timer would spin without sleeping. The caller must have at least one timer,
    // or the wait stays at UINT64_MAX.
    return std::chrono::milliseconds(std::max<std::uint64_t>(wait, 1));
}

// A null window is accepted and means no window filter. GetMessageW reports a failure here as -1,
// PeekMessageW as FALSE.
BOOL check_arguments(const MSG* msg, HWND window) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (window && !find_or_fail(window)) return FALSE;
    return TRUE;
}

std::map<std::u16string, UINT>& registered_messages() {
    // Allocated once and never freed, so the table is still usable while other static objects are
    // destroyed at exit. Callers must hold the UI mutex.
    static auto* messages = new std::map<std::u16string, UINT>;
    return *messages;
}

}  // namespace

void drop_message(const MSG& msg) {
    // A thread call owns the object in its lParam, so discarding the message must delete it. The
    // window has to be null as well: PostMessageW lets a program post this number to a window with
    // any lParam, which is then no pointer to delete.
    if (msg.message == WM_VX_THREAD_CALL && msg.hwnd == nullptr)
        delete reinterpret_cast<ui::ThreadCall*>(msg.lParam);
}

bool queue_is_idle(const Queue& queue) {
    // Idle means asleep in GetMessageW with nothing to deliver. An ended queue counts as idle too,
    // so a dead thread doesn't hold up whoever waits for idleness.
    if (queue.ended) return true;
    if (!queue.waiting || !queue.messages.empty() || !queue.sends.empty() || queue.quit)
        return false;
    // A timer that is already due counts as work, even if the thread hasn't woken for it yet.
    const std::uint64_t now = win32::current_clock().tick_ms();
    return std::none_of(queue.timers.begin(), queue.timers.end(),
                        [&](const Timer& timer) { return timer.due_ms <= now; });
}

LRESULT send_locked(Lock& lock, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    Window* w = find_or_fail(window);
    if (!w) return 0;
    // A window of the calling thread, or one with thread 0, has its procedure called directly,
    // with no queue involved.
    if (w->thread == 0 || w->thread == GetCurrentThreadId())
        return call_unlocked(lock, w->procedure, window, message, wparam, lparam);
    const std::shared_ptr<Queue> target = queue_of(w->thread);
    if (!target || target->ended) return 0;
    const std::shared_ptr<Queue> mine = own_queue_shared();
    // The send is shared by this frame and the target's queue, so it stays alive whichever of them
    // lets go first.
    auto send = std::make_shared<PendingSend>();
    *send = PendingSend{window, message, wparam, lparam, 0, false, mine};
    target->sends.push_back(send);
    target->wake.notify_all();
    // The wake also fires for posts and for sends to this thread, so done is tested again after
    // every wait. Serving our own sends here keeps two threads that send to each other from
    // waiting forever.
    while (!send->done) {
        if (!mine->sends.empty()) {
            serve_sends(lock, *mine);  // a thread we wait for may send to us
            continue;
        }
        mine->wake.wait(lock);
    }
    return send->result;
}

// Works like send_locked but doesn't wait: a window of another thread gets the message later and
// the caller gets 0 at once. The null sender marks a send nobody waits for.
LRESULT notify_locked(Lock& lock, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    Window* w = find(window);
    if (!w) return 0;
    if (w->thread == 0 || w->thread == GetCurrentThreadId())
        return call_unlocked(lock, w->procedure, window, message, wparam, lparam);
    const std::shared_ptr<Queue> target = queue_of(w->thread);
    if (!target || target->ended) return 0;
    auto send = std::make_shared<PendingSend>();
    *send = PendingSend{window, message, wparam, lparam, 0, false, nullptr};
    target->sends.push_back(send);
    target->wake.notify_all();
    return 0;
}

// The queue is found through the window, so this must run while the window can still be looked up.
void drop_timers(HWND window) {
    Window* w = find(window);
    if (!w) return;
    if (auto queue = queue_of(w->thread))
        std::erase_if(queue->timers, [&](const Timer& timer) { return timer.window == window; });
}

}  // namespace ui::detail

using namespace ui::detail;

BOOL GetMessageW(MSG* msg, HWND window, UINT first, UINT last) {
    Lock lock(ui_mutex());
    // The -1 is not FALSE, so a message loop has to test for a result above 0 or it would go on
    // after an error.
    if (!check_arguments(msg, window)) return -1;
    Queue& queue = own_queue();
    while (!next_message(lock, queue, msg, window, first, last, true)) {
        // The flag is set before changes() is notified and while the lock is held, so whoever
        // reacts to the notice can find queue_is_idle true. Waking up is no promise of a message;
        // the loop searches again.
        queue.waiting = true;
        changes().notify_all();
        if (queue.timers.empty())
            queue.wake.wait(lock);
        else
            queue.wake.wait_for(lock, until_next_timer(queue));
        queue.waiting = false;
    }
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(MSG* msg, HWND window, UINT first, UINT last, UINT remove) {
    Lock lock(ui_mutex());
    if (!check_arguments(msg, window)) return FALSE;
    // Without PM_REMOVE the message is only copied: a post stays queued, quit stays pending and a
    // timer stays due.
    return next_message(lock, own_queue(), msg, window, first, last, (remove & PM_REMOVE) != 0)
               ? TRUE
               : FALSE;
}

BOOL PostThreadMessageW(DWORD thread, UINT message, WPARAM wparam, LPARAM lparam) {
    // Dispatch casts this message's lParam to a ThreadCall and deletes it, so a value from any
    // other source would be used as a pointer.
    if (message == WM_VX_THREAD_CALL) {  // only the platform posts its calls
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Lock lock(ui_mutex());
    return post_locked(thread, make_message(nullptr, message, wparam, lparam)) ? TRUE : FALSE;
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (!window) return PostThreadMessageW(GetCurrentThreadId(), message, wparam, lparam);
    if (window == HWND_BROADCAST) {
        record("PostMessageW", {std::uint64_t{0xFFFF}, std::uint64_t{message},
                                std::uint64_t{wparam}, static_cast<std::uint64_t>(lparam)});
        Lock lock(ui_mutex());
        // A broadcast reaches the windows without WS_CHILD, each through its own thread's queue.
        // The result is TRUE whether or not the single posts succeed.
        for (HWND each : all_windows()) {
            Window* w = find(each);
            if (!(w->style & WS_CHILD))
                post_locked(w->thread, make_message(each, message, wparam, lparam));
        }
        return TRUE;
    }
    Lock lock(ui_mutex());
    Window* w = find_or_fail(window);
    if (!w || w->thread == 0) return FALSE;
    return post_locked(w->thread, make_message(window, message, wparam, lparam)) ? TRUE : FALSE;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    Lock lock(ui_mutex());
    return send_locked(lock, window, message, wparam, lparam);
}

BOOL TranslateMessage(const MSG* msg) {
    if (!msg || msg->message != WM_KEYDOWN) return FALSE;
    // Key codes for letters and digits equal their capital ASCII codes, so 'C' (0x43) becomes 'c'
    // (0x63) when Shift is up. Control is tested before Shift, so Ctrl+Shift+C still types 3.
    const int key = static_cast<int>(msg->wParam);
    WCHAR typed = 0;
    if (key >= 'A' && key <= 'Z' && GetKeyState(VK_CONTROL) < 0)
        typed = static_cast<WCHAR>(key - 'A' + 1);  // Ctrl+C, Ctrl+V, Ctrl+X: 3, 0x16, 0x18
    else if (key >= 'A' && key <= 'Z')
        typed = static_cast<WCHAR>(GetKeyState(VK_SHIFT) < 0 ? key : key - 'A' + 'a');
    else if ((key >= '0' && key <= '9') || key == VK_SPACE)
        typed = static_cast<WCHAR>(key);
    else if (key >= VK_NUMPAD0 && key <= VK_NUMPAD9)
        typed = static_cast<WCHAR>(key - VK_NUMPAD0 + '0');
    else if (key == VK_RETURN || key == VK_ESCAPE || key == VK_BACK || key == VK_TAB)
        typed = static_cast<WCHAR>(key);
    // Keys that type nothing, such as the arrows, stop here and add no WM_CHAR.
    if (!typed) return FALSE;
    // The character comes next, before whatever was posted meanwhile (the
    // key's release among it), as a keyboard's character follows its key.
    Lock lock(ui_mutex());
    const Window* w = find_or_fail(msg->hwnd);
    const std::shared_ptr<Queue> queue = w ? queue_of(w->thread) : nullptr;
    if (!queue || queue->ended) return FALSE;
    queue->messages.push_front(make_message(msg->hwnd, WM_CHAR, typed, msg->lParam));
    queue->wake.notify_all();
    return TRUE;
}

LRESULT DispatchMessageW(const MSG* msg) {
    if (!msg) return 0;
    if (!msg->hwnd) {
        if (msg->message != WM_VX_THREAD_CALL) return 0;
        // The call is deleted after it runs, even if it throws, so such a message may be
        // dispatched only once. It runs without the UI mutex, which lets it call functions that
        // take the mutex, such as PostQuitMessage.
        std::unique_ptr<ui::ThreadCall> call(reinterpret_cast<ui::ThreadCall*>(msg->lParam));
        call->run();
        return 0;
    }
    Lock lock(ui_mutex());
    // A window destroyed since the message was fetched is no error; the message is dropped.
    Window* w = find(msg->hwnd);
    if (!w) return 0;
    return call_unlocked(lock, w->procedure, msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void PostQuitMessage(int exit_code) {
    Lock lock(ui_mutex());
    Queue& queue = own_queue();
    // No wake is needed, since the queue belongs to the calling thread, which can't be asleep in
    // GetMessageW now. A second call before the quit is fetched only replaces the exit code.
    queue.quit = true;
    queue.exit_code = exit_code;
}

UINT RegisterWindowMessageW(LPCWSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Lock lock(ui_mutex());
    auto& messages = registered_messages();
    // Names are compared in upper case, so two spellings that differ only in case share one
    // number.
    const auto [found, added] = messages.try_emplace(upper(name), 0);
    if (added) {
        // The new entry is already counted, so the first name gets 0xC000 and the 0x4000th gets
        // 0xFFFF. One more would overflow that range and is taken out again. Accepted names are
        // never removed, which keeps numbers taken from the size unique.
        if (messages.size() > 0x4000) {
            messages.erase(found);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        found->second = static_cast<UINT>(0xC000 + messages.size() - 1);
    }
    return found->second;
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse_ms, TIMERPROC procedure) {
    Lock lock(ui_mutex());
    if (!window || procedure) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Window* w = find_or_fail(window);
    if (!w) return 0;
    // The timer goes into the caller's own queue, so the caller must be the window's thread, or
    // the window's message loop would never see it.
    if (w->thread != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    const std::uint64_t period = std::max(elapse_ms, USER_TIMER_MINIMUM);
    const std::uint64_t due = win32::current_clock().tick_ms() + period;
    Queue& queue = own_queue();
    // Setting a timer again with the same window and id replaces it and restarts its period; no
    // second one is added.
    auto found = std::find_if(queue.timers.begin(), queue.timers.end(), [&](const Timer& t) {
        return t.window == window && t.id == id;
    });
    if (found != queue.timers.end())
        *found = Timer{window, id, period, due};
    else
        queue.timers.push_back(Timer{window, id, period, due});
    return id ? id : 1;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
    Lock lock(ui_mutex());
    Window* w = find_or_fail(window);
    if (!w) return FALSE;
    // Unlike SetTimer, this looks up the window's queue, so any thread may stop the timer.
    const auto queue = queue_of(w->thread);
    const std::size_t removed = queue ? std::erase_if(queue->timers, [&](const Timer& t) {
        return t.window == window && t.id == id;
    }) : 0;
    if (removed == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

namespace ui {

void ensure_thread_queue() {
    Lock lock(detail::ui_mutex());
    own_queue();
}

BOOL post_thread_call(DWORD thread, ThreadCall* call) {
    // Ownership passes in with the call, even when the post fails. Declared before the lock, this
    // is destroyed after it, so a refused call's destructor runs with the mutex released.
    std::unique_ptr<ThreadCall> owned(call);
    Lock lock(detail::ui_mutex());
    if (!post_locked(thread, make_message(nullptr, WM_VX_THREAD_CALL, 0,
                                          reinterpret_cast<LPARAM>(call))))
        return FALSE;
    // The queue owns the call from here on; dispatch or drop_message deletes it.
    owned.release();
    return TRUE;
}

}  // namespace ui
