// Enabled and shown state, rectangles in the fixed frame model, focus and
// activation. Notifications to a window of another thread do not wait for
// it, so disabling an owner that is busy elsewhere never blocks.

#include <algorithm>

#include "ui/windows.h"
#include "ui_state.h"
#include "win32/errors.h"
#include "win32/threads.h"

using namespace ui::detail;

namespace ui::detail {

// Adds up the space the frame takes from a window. A thick or dialog frame gives 3 on each side, a
// plain border 1, and the caption adds to the top only. The thicker case is tested first, because
// a style may carry WS_BORDER as well.
Frame frame_of(DWORD style) {
    Frame frame{0, 0};
    if (style & (WS_THICKFRAME | WS_DLGFRAME))
        frame.border = 3;
    else if (style & WS_BORDER)
        frame.border = 1;
    // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME together, so both must be set; a plain
    // non-zero test would give a caption to a window with just a border.
    if ((style & WS_CAPTION) == WS_CAPTION) frame.caption = caption_height;
    return frame;
}

// Works with screen_origin, each calling the other up the parent chain, because a child's rect is
// relative to its parent's client area. A top-level window at (100,50) with WS_THICKFRAME and no
// caption has its client origin at (103,53), so a child at (10,20) in it starts at (113,73) on the
// screen.
POINT client_origin(const Window& w) {
    const POINT origin = screen_origin(w);
    const Frame frame = frame_of(w.style);
    return POINT{origin.x + frame.border, origin.y + frame.border + frame.caption};
}

POINT screen_origin(const Window& w) {
    POINT origin{w.rect.left, w.rect.top};
    // The climb ends at the first window without WS_CHILD. A parent that is no longer found counts
    // as (0,0).
    if (const Window* parent = (w.style & WS_CHILD) ? find(w.parent) : nullptr) {
        const POINT base = client_origin(*parent);
        origin.x += base.x;
        origin.y += base.y;
    }
    return origin;
}

RECT client_rect(const Window& w) {
    const Frame frame = frame_of(w.style);
    // The border is taken off both sides and the caption once, and each extent stops at 0, so a
    // window smaller than its frame has an empty client area, not a negative one.
    return RECT{0, 0, std::max<LONG>(0, w.rect.right - w.rect.left - 2 * frame.border),
                std::max<LONG>(0, w.rect.bottom - w.rect.top - 2 * frame.border - frame.caption)};
}

namespace {

void activate_locked(Lock& lock, Queue& queue, HWND window) {
    const HWND previous = queue.active;
    if (previous == window) return;
    // Stored before either message goes out, so a handler that asks for the active window already
    // gets the new one. Each side is told the other's handle in lparam.
    queue.active = window;
    if (previous) notify_locked(lock, previous, WM_ACTIVATE, WA_INACTIVE,
                                reinterpret_cast<LPARAM>(window));
    if (window) notify_locked(lock, window, WM_ACTIVATE, WA_ACTIVE,
                              reinterpret_cast<LPARAM>(previous));
}

Queue* queue_of_window(const Window& w) {
    auto queue = queue_of(w.thread);
    return queue.get();  // the thread's own reference keeps it while it runs
}

// What focus and activation may be given to: none, or a window of the
// calling thread; else false, the last error ERROR_INVALID_WINDOW_HANDLE or
// ERROR_ACCESS_DENIED. Under the lock.
bool none_or_own_window(HWND window) {
    if (!window) return true;
    const Window* w = find_or_fail(window);
    if (!w) return false;
    if (w->thread != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

}  // namespace

// Returns whether the window was visible before, not whether the call worked. WM_SHOWWINDOW is
// sent only when visibility changes, but SW_SHOW on a window already visible can still activate
// it.
BOOL show_window_locked(Lock& lock, HWND window, int command) {
    Window* w = find_or_fail(window);
    if (!w) return FALSE;
    const bool was_visible = (w->style & WS_VISIBLE) != 0;
    const bool show = command != SW_HIDE;
    const bool top_level = !(w->style & WS_CHILD);
    if (show) w->style |= WS_VISIBLE; else w->style &= ~WS_VISIBLE;
    if (was_visible != show) {
        if (show && top_level) start_screen();
        note_window_change();
        notify_locked(lock, window, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    }
    // The handler of WM_SHOWWINDOW may have destroyed the window, so the old pointer must not be
    // used past the notification.
    w = find(window);
    if (!w) return was_visible ? TRUE : FALSE;
    Queue* queue = queue_of_window(*w);
    // Only SW_SHOW and SW_SHOWNORMAL activate, and only top-level windows; other show commands
    // leave activation alone. Hiding the active window hands activation to its owner, or to none
    // when the owner is gone.
    if (queue && top_level && (command == SW_SHOW || command == SW_SHOWNORMAL))
        activate_locked(lock, *queue, window);
    else if (queue && !show && queue->active == window)
        activate_locked(lock, *queue, find(w->owner) ? w->owner : nullptr);
    return was_visible ? TRUE : FALSE;
}

}  // namespace ui::detail

BOOL EnableWindow(HWND window, BOOL enable) {
    Lock lock(ui_mutex());
    Window* w = find_or_fail(window);
    if (!w) return FALSE;
    const bool was_disabled = (w->style & WS_DISABLED) != 0;
    // True when the window is already in the wanted state. For an enabled window and enable TRUE
    // both sides are false, so it returns FALSE and sends no WM_ENABLE.
    if (was_disabled == !enable) return was_disabled ? TRUE : FALSE;
    if (enable) w->style &= ~WS_DISABLED; else w->style |= WS_DISABLED;
    // Focus may not stay on a disabled window or inside one. The queue is that of the window's
    // thread, which need not be the caller's, and it is cleared before WM_ENABLE goes out.
    if (!enable)
        if (Queue* queue = queue_of_window(*w); queue && queue->focus &&
            (queue->focus == window || is_descendant(queue->focus, window)))
            queue->focus = nullptr;
    notify_locked(lock, window, WM_ENABLE, enable ? TRUE : FALSE, 0);
    return was_disabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND window) {
    Lock lock(ui_mutex());
    Window* w = find_or_fail(window);
    // Looks at this window's own bit only; a disabled parent does not make its children report
    // disabled.
    return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

BOOL ShowWindow(HWND window, int command) {
    Lock lock(ui_mutex());
    return show_window_locked(lock, window, command);
}

BOOL IsWindowVisible(HWND window) {
    Lock lock(ui_mutex());
    Window* w = find_or_fail(window);
    // A child counts as visible only if the windows above it are too, up to and including the
    // first one without WS_CHILD.
    for (; w; w = (w->style & WS_CHILD) ? find(w->parent) : nullptr)
        if (!(w->style & WS_VISIBLE)) return FALSE;
    // The loop also ends at once for a stale handle, so a second lookup tells that case from a
    // chain that is visible throughout.
    return find(window) ? TRUE : FALSE;
}

BOOL SetWindowPos(HWND window, HWND insert_after, int x, int y, int width, int height,
                  UINT flags) {
    Lock lock(ui_mutex());
    Window* w = find_or_fail(window);
    if (!w) return FALSE;
    RECT rect = w->rect;
    if (!(flags & SWP_NOMOVE)) {
        // The far edges shift by the same distance while left and top still hold the old corner.
        // Moving (10,10,110,60) to (30,40) gives right 110 + 20 = 130 and bottom 60 + 30 = 90, so
        // the size is kept.
        rect.right += x - rect.left;
        rect.bottom += y - rect.top;
        rect.left = x;
        rect.top = y;
    }
    if (!(flags & SWP_NOSIZE)) {
        rect.right = rect.left + std::max(width, 0);
        rect.bottom = rect.top + std::max(height, 0);
    }
    // Both comparisons need the old rect, so they come before it is overwritten. A call that
    // changes nothing sends neither WM_MOVE nor WM_SIZE.
    const bool moved = rect.left != w->rect.left || rect.top != w->rect.top;
    const bool sized = rect.right - rect.left != w->rect.right - w->rect.left ||
                       rect.bottom - rect.top != w->rect.bottom - w->rect.top;
    w->rect = rect;
    if (moved) {
        // WM_MOVE carries the client origin on the screen, not the window corner. Each coordinate
        // is cut to 16 bits, so -5 travels as 0xFFFB and a receiver must read it back as signed.
        const POINT origin = client_origin(*w);
        send_locked(lock, window, WM_MOVE, 0,
                    MAKELPARAM(static_cast<WORD>(origin.x), static_cast<WORD>(origin.y)));
    }
    // The WM_MOVE handler may have destroyed the window, hence the new lookup before its client
    // size is read.
    if (sized)
        if (Window* still = find(window)) {
            const RECT client = client_rect(*still);
            send_locked(lock, window, WM_SIZE, 0,
                        MAKELPARAM(static_cast<WORD>(client.right),
                                   static_cast<WORD>(client.bottom)));
        }
    // Showing and hiding come last, so their handlers see the new rectangle. With both flags set
    // the window is shown first and ends hidden.
    if (flags & SWP_SHOWWINDOW)
        show_window_locked(lock, window, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
    if (flags & SWP_HIDEWINDOW) show_window_locked(lock, window, SW_HIDE);
    return TRUE;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint) {
    return SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL GetWindowRect(HWND window, RECT* rect) {
    Lock lock(ui_mutex());
    Window* w = find_or_fail(window);
    if (!w || !rect) return FALSE;
    // Only the corner needs converting to screen coordinates; the size is the same in the parent's
    // coordinates.
    const POINT origin = screen_origin(*w);
    *rect = RECT{origin.x, origin.y, origin.x + (w->rect.right - w->rect.left),
                 origin.y + (w->rect.bottom - w->rect.top)};
    return TRUE;
}

BOOL GetClientRect(HWND window, RECT* rect) {
    Lock lock(ui_mutex());
    Window* w = find_or_fail(window);
    if (!w || !rect) return FALSE;
    *rect = client_rect(*w);
    return TRUE;
}

BOOL ScreenToClient(HWND window, POINT* point) {
    Lock lock(ui_mutex());
    Window* w = find_or_fail(window);
    if (!w || !point) return FALSE;
    const POINT origin = client_origin(*w);
    point->x -= origin.x;
    point->y -= origin.y;
    return TRUE;
}

HWND SetFocus(HWND window) {
    Lock lock(ui_mutex());
    Queue& queue = own_queue();
    if (!none_or_own_window(window)) return nullptr;
    const HWND previous = queue.focus;
    if (previous == window) return previous;
    // Set before the messages, so that GetFocus called from a WM_KILLFOCUS handler already returns
    // the new window.
    queue.focus = window;
    if (previous && find(previous))
        send_locked(lock, previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
    // The WM_KILLFOCUS handler may have destroyed the new window. If it still exists, its
    // top-level window is activated first, so WM_ACTIVATE goes out ahead of WM_SETFOCUS.
    if (window && find(window)) {
        activate_locked(lock, queue, top_level_of(window));
        send_locked(lock, window, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    }
    return previous;
}

HWND GetFocus() {
    Lock lock(ui_mutex());
    return own_queue().focus;
}

HWND SetActiveWindow(HWND window) {
    Lock lock(ui_mutex());
    Queue& queue = own_queue();
    if (!none_or_own_window(window)) return nullptr;
    // Activation belongs to top-level windows, so a child handle stands for the window at the top
    // of its chain.
    if (window) window = top_level_of(window);
    const HWND previous = queue.active;
    activate_locked(lock, queue, window);
    return previous;
}

HWND GetActiveWindow() {
    Lock lock(ui_mutex());
    return own_queue().active;
}
