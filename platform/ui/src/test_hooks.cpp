// The test seams of ui/ui_test_hooks.h over the one state.

#include <mutex>

#include "control_state.h"
#include "modal.h"
#include "ui/device_change.h"
#include "ui/ui_test_hooks.h"
#include "ui_state.h"

namespace ui::detail {

namespace {

// Guards the responder alone; the window state has its own ui_mutex.
std::mutex responder_mutex;
ui::test::Responder& responder() {
    // Never deleted, so no destructor runs at exit and a thread still running then can go on using
    // it.
    static auto* the_responder = new ui::test::Responder;
    return *the_responder;
}

}  // namespace

// Returns a copy made under the mutex, so the caller can run the responder without holding it.
ui::test::Responder current_responder() {
    std::lock_guard lock(responder_mutex);
    return responder();
}

}  // namespace ui::detail

using namespace ui::detail;

namespace ui::test {

// Hands back the previous responder, which lets a test put it back when it is done.
Responder set_responder(Responder next) {
    std::lock_guard lock(responder_mutex);
    std::swap(next, responder());
    return next;
}

std::size_t live_window_count() {
    Lock lock(ui_mutex());
    return all_windows().size();
}

std::size_t ui_thread_count() {
    Lock lock(ui_mutex());
    return all_queues().size();
}

// Handles are collected under the lock but used by the caller after its release, so a window may
// be gone by then.
std::vector<HWND> top_level_windows() {
    Lock lock(ui_mutex());
    std::vector<HWND> top;
    for (HWND window : all_windows())
        if (!(find(window)->style & WS_CHILD)) top.push_back(window);
    return top;
}

std::vector<HWND> windows_of_thread(DWORD thread) {
    Lock lock(ui_mutex());
    std::vector<HWND> windows;
    for (HWND window : all_windows())
        if (find(window)->thread == thread) windows.push_back(window);
    return windows;
}

std::u16string window_text(HWND window) { return text_of(window); }

WORD template_id(HWND window) {
    Lock lock(ui_mutex());
    Window* w = find(window);
    return w && w->dialog ? w->dialog->template_id : 0;
}

// A thread without a queue counts as idle. The result is false only if the bound runs out while
// the queue is still busy.
bool wait_until_idle(DWORD thread, std::chrono::milliseconds bound) {
    Lock lock(ui_mutex());
    return changes().wait_for(lock, bound, [&] {
        const auto queue = queue_of(thread);
        return !queue || queue_is_idle(*queue);
    });
}

// Pass the count from an earlier call: a change that came in between returns at once instead of
// being missed. On a time-out the result equals seen.
std::uint64_t wait_for_window_change(std::uint64_t seen, std::chrono::milliseconds bound) {
    Lock lock(ui_mutex());
    changes().wait_for(lock, bound, [&] { return window_changes() != seen; });
    return window_changes();
}

std::size_t pending_sends(DWORD thread) {
    Lock lock(ui_mutex());
    const auto queue = queue_of(thread);
    return queue ? queue->sends.size() : 0;
}

void wake_all_queues() {
    Lock lock(ui_mutex());
    for (const auto& queue : all_queues()) queue->wake.notify_all();
}

// top_level_windows has released ui_mutex before the first send, so the handlers run without this
// function holding it. The one volume on the stack serves each window, since SendMessageW waits
// for the handler to return.
void broadcast_device_change(WPARAM event, DWORD letter_mask) {
    DEV_BROADCAST_VOLUME volume{sizeof(DEV_BROADCAST_VOLUME), DBT_DEVTYP_VOLUME, 0, letter_mask, 0};
    for (HWND window : top_level_windows())
        SendMessageW(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&volume));
}

}  // namespace ui::test
