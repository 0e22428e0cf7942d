// Window creation and destruction, the window trees, text and window longs.

#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "ui/windows.h"
#include "ui_state.h"
#include "win32/errors.h"
#include "win32/threads.h"

using namespace ui::detail;

namespace ui::detail {

namespace {

// x alone decides whether the default position is used, and width alone the default size; y and
// height are then ignored. CW_USEDEFAULT in both gives {32, 32, 432, 332}. Children get no
// defaults, and a negative extent becomes 0.
RECT initial_rect(bool child, int x, int y, int width, int height) {
    if (!child && x == CW_USEDEFAULT) x = y = 32;
    if (!child && width == CW_USEDEFAULT) width = 400, height = 300;
    return RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
}

// Runs the destruction of a window and what belongs to it (any thread's
// windows: a parent takes its children along).
void destroy_tree(Lock& lock, HWND window) {
    Window* w = find(window);
    // A handler may call DestroyWindow again on a window that is already going. The flag makes
    // that inner call return here and leaves the rest to the outer one.
    if (!w || w->destroying) return;
    w->destroying = true;
    w->style &= ~WS_VISIBLE;
    const DWORD thread = w->thread;
    // Owned windows go first, before the owner gets WM_DESTROY. Each handle is looked up again,
    // since destroying one window may have taken others with it. Those owned from another thread
    // are left alone.
    for (HWND owned : all_windows()) {
        Window* o = find(owned);
        if (o && o->owner == window && o->thread == thread) destroy_tree(lock, owned);
    }
    send_locked(lock, window, WM_DESTROY, 0, 0);
    // Children go between the two messages, so a parent can still reach them in WM_DESTROY but not
    // in WM_NCDESTROY. The list is copied because handlers that run during the loop can change it.
    if (Window* still = find(window))
        for (HWND child : std::vector<HWND>(still->children)) destroy_tree(lock, child);
    send_locked(lock, window, WM_NCDESTROY, 0, 0);
    // Freed last, so the handle and its text still work while WM_NCDESTROY is handled.
    free_window(window);
}

}  // namespace

BOOL destroy_window_locked(Lock& lock, HWND window) {
    Window* w = find_or_fail(window);
    if (!w) return FALSE;
    // Only the window's own thread may start a destruction. The check sits here and not in
    // destroy_tree, because that also takes down children that belong to other threads.
    if (w->thread != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    destroy_tree(lock, window);
    return TRUE;
}

// Checks class and parent before anything is allocated, so those failures leave no window behind.
// After that, the window exists and can be found by its handle while its procedure decides whether
// creation goes on.
HWND create_window_locked(Lock& lock, DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name,
                          DWORD style, RECT rect, HWND parent, HMENU menu, HINSTANCE instance,
                          LPVOID param) {
    const auto window_class = find_class(class_name);
    if (!window_class) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    const bool child = (style & WS_CHILD) != 0;
    if (child && !parent) {
        SetLastError(ERROR_TLW_WITH_WSCHILD);
        return nullptr;
    }
    if (parent && !find_or_fail(parent)) return nullptr;
    own_queue();
    Window& w = allocate_window();
    const HWND window = w.handle;
    w.window_class = window_class;
    w.procedure = window_class->procedure;
    // WS_VISIBLE is held back until creation has succeeded. show_window_locked then sees a change
    // from hidden to shown, and so sends WM_SHOWWINDOW.
    w.style = style & ~WS_VISIBLE;
    w.ex_style = ex_style;
    w.instance = instance;
    w.rect = rect;
    w.extra.resize(static_cast<std::size_t>(window_class->window_extra));
    // For a child the menu argument is not a menu but its id. For the rest, parent means the
    // owner, raised to its top-level window, and the desktop as parent means no owner.
    if (child) {
        w.parent = parent;
        w.id = reinterpret_cast<LONG_PTR>(menu);
        find(parent)->children.push_back(window);
    } else if (parent && parent != desktop_window()) {
        w.owner = top_level_of(parent);
    }
    note_window_change();

    // The fields run height, width, y, x. The style passed is the caller's own, with WS_VISIBLE if
    // it was given. The struct lives on this stack, so a procedure must not keep the pointer after
    // the message.
    CREATESTRUCTW create{param, instance, menu, parent,
                         static_cast<int>(rect.bottom - rect.top),
                         static_cast<int>(rect.right - rect.left), static_cast<int>(rect.top),
                         static_cast<int>(rect.left), static_cast<LONG>(style), window_name,
                         class_name, ex_style};
    const LPARAM create_param = reinterpret_cast<LPARAM>(&create);
    // A 0 from WM_NCCREATE or -1 from WM_CREATE cancels the creation. Either handler may also
    // destroy the window, so it is looked up before the second message and once more after it.
    if (!send_locked(lock, window, WM_NCCREATE, 0, create_param) ||
        (find(window) && send_locked(lock, window, WM_CREATE, 0, create_param) == -1) ||
        !find(window)) {
        // Does nothing if a handler has already destroyed the window; otherwise the window gets
        // WM_DESTROY and WM_NCDESTROY even though its creation failed.
        destroy_tree(lock, window);
        return nullptr;
    }
    if (style & WS_VISIBLE) show_window_locked(lock, window, SW_SHOW);
    return window;
}

}  // namespace ui::detail

ATOM RegisterClassExW(const WNDCLASSEXW* window_class) {
    // The order of the tests matters: a name below 0x10000 is an atom in place of a pointer, and
    // must be turned away before the last test reads its first character.
    if (!window_class || window_class->cbSize != sizeof(WNDCLASSEXW) ||
        !window_class->lpfnWndProc || !window_class->lpszClassName ||
        reinterpret_cast<std::uintptr_t>(window_class->lpszClassName) < 0x10000 ||
        !*window_class->lpszClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Lock lock(ui_mutex());
    return register_class(*window_class);
}

HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style,
                     int x, int y, int width, int height, HWND parent, HMENU menu,
                     HINSTANCE instance, LPVOID param) {
    Lock lock(ui_mutex());
    return create_window_locked(lock, ex_style, class_name, window_name, style,
                                initial_rect(style & WS_CHILD, x, y, width, height), parent,
                                menu, instance, param);
}

BOOL DestroyWindow(HWND window) {
    Lock lock(ui_mutex());
    return destroy_window_locked(lock, window);
}

BOOL IsWindow(HWND window) {
    Lock lock(ui_mutex());
    return find(window) ? TRUE : FALSE;
}

HWND GetParent(HWND window) {
    Lock lock(ui_mutex());
    Window* w = find_or_fail(window);
    if (!w) return nullptr;
    // The owner is reported for WS_POPUP windows only. An owned window with neither WS_POPUP nor
    // WS_CHILD gives null here, though GW_OWNER still finds its owner.
    return (w->style & WS_CHILD) ? w->parent : ((w->style & WS_POPUP) ? w->owner : nullptr);
}

HWND GetWindow(HWND window, UINT command) {
    Lock lock(ui_mutex());
    Window* w = find_or_fail(window);
    if (!w) return nullptr;
    if (command == GW_CHILD) return w->children.empty() ? nullptr : w->children.front();
    if (command == GW_OWNER) return w->owner;
    if (command != GW_HWNDNEXT && command != GW_HWNDPREV) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Window* parent = find(w->parent);
    if (!parent) return nullptr;
    // Siblings come from the parent's list, to which create_window_locked appends. The last one
    // has no next and the first no previous, which gives null without setting an error.
    const auto& siblings = parent->children;
    auto at = std::find(siblings.begin(), siblings.end(), window);
    if (command == GW_HWNDNEXT) return (at + 1 < siblings.end()) ? *(at + 1) : nullptr;
    return at == siblings.begin() ? nullptr : *(at - 1);
}

HWND GetDesktopWindow() {
    Lock lock(ui_mutex());
    return desktop_window();
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD process_id) {
    Lock lock(ui_mutex());
    Window* w = find_or_fail(window);
    if (!w) return 0;
    if (process_id) *process_id = static_cast<DWORD>(getpid());
    return w->thread;
}

int GetClassNameW(HWND window, LPWSTR buffer, int size) {
    Lock lock(ui_mutex());
    Window* w = find_or_fail(window);
    return w ? copy_text(w->window_class->name, buffer, size) : 0;
}

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
    // Text is set by message and not directly, so a window's own or subclassed procedure can see,
    // change or refuse it. DefWindowProcW does the storing.
    return SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

int GetWindowTextW(HWND window, LPWSTR buffer, int size) {
    if (!buffer || size <= 0) return 0;
    // Ends the buffer before the message goes out, so the caller has an empty string even if
    // nobody fills it. A size of 0 returns earlier and leaves the buffer untouched.
    buffer[0] = 0;
    return static_cast<int>(SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(size),
                                         reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthW(HWND window) {
    return static_cast<int>(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0));
}

namespace {

LONG_PTR* long_field(Window& w, int index) {
    switch (index) {
    case GWL_STYLE:
    case GWL_EXSTYLE:
    case GWLP_HINSTANCE:
        return nullptr;  // kept in their own types, handled by the callers
    case GWLP_ID: return &w.id;
    case GWLP_USERDATA: return &w.user_data;
    default: return nullptr;
    }
}

// The whole value must fit, not just its first byte: with 16 extra bytes and an 8-byte LONG_PTR,
// index 8 is the last that passes. The sign is tested before the cast, because -4 would wrap and
// come out as 4.
bool extra_index(const Window& w, int index) {
    return index >= 0 && static_cast<std::size_t>(index) + sizeof(LONG_PTR) <= w.extra.size();
}

}  // namespace

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    Lock lock(ui_mutex());
    Window* w = find_or_fail(window);
    if (!w) return 0;
    if (LONG_PTR* field = long_field(*w, index)) return *field;
    switch (index) {
    // Going through LONG extends the sign, so a style with WS_POPUP, the top bit, is returned as a
    // negative number.
    case GWL_STYLE: return static_cast<LONG>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG>(w->ex_style);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->procedure);
    default: break;
    }
    if (!extra_index(*w, index)) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    LONG_PTR value;
    // Copied byte by byte because an index need not be aligned for a LONG_PTR.
    std::memcpy(&value, w->extra.data() + index, sizeof value);
    return value;
}

// Returns the previous value, which may itself be 0. Since success does not reset the last error,
// a caller that must tell this from a failure clears it beforehand.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    Lock lock(ui_mutex());
    Window* w = find_or_fail(window);
    if (!w) return 0;
    LONG_PTR previous = 0;
    if (LONG_PTR* field = long_field(*w, index)) {
        previous = *field;
        *field = value;
        return previous;
    }
    switch (index) {
    case GWL_STYLE:
        previous = static_cast<LONG>(w->style);
        // Stored as it is, with no message and no change of focus or activation. ShowWindow and
        // EnableWindow are the calls that do that work.
        w->style = static_cast<DWORD>(value);
        return previous;
    case GWL_EXSTYLE:
        previous = static_cast<LONG>(w->ex_style);
        w->ex_style = static_cast<DWORD>(value);
        return previous;
    case GWLP_HINSTANCE:
        previous = reinterpret_cast<LONG_PTR>(w->instance);
        w->instance = reinterpret_cast<HINSTANCE>(value);
        return previous;
    case GWLP_WNDPROC:
        // A null procedure is refused. This and a bad index both leave the switch by break and
        // reach the shared error exit below.
        if (!value) break;
        previous = reinterpret_cast<LONG_PTR>(w->procedure);
        w->procedure = reinterpret_cast<WNDPROC>(value);
        return previous;
    default:
        if (!extra_index(*w, index)) break;
        std::memcpy(&previous, w->extra.data() + index, sizeof previous);
        std::memcpy(w->extra.data() + index, &value, sizeof value);
        return previous;
    }
    SetLastError(index == GWLP_WNDPROC ? ERROR_INVALID_PARAMETER : ERROR_INVALID_INDEX);
    return 0;
}

// Each case takes the lock for itself and looks the window up again, since the window may be gone
// by the time its message is handled.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_NCCREATE: {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        Lock lock(ui_mutex());
        Window* w = find(window);
        // The initial text is stored here, so a procedure that keeps WM_NCCREATE to itself creates
        // a window without text. The TRUE below is needed too, because 0 would cancel the
        // creation.
        if (w && create && create->lpszName) w->text = create->lpszName;
        return TRUE;
    }
    case WM_SETTEXT: {
        Lock lock(ui_mutex());
        Window* w = find(window);
        if (!w) return FALSE;
        w->text = text_or_empty(reinterpret_cast<LPCWSTR>(lparam));
        note_window_change();
        return TRUE;
    }
    case WM_GETTEXT: {
        Lock lock(ui_mutex());
        Window* w = find(window);
        return w ? copy_text(w->text, reinterpret_cast<LPWSTR>(lparam), static_cast<int>(wparam))
                 : 0;
    }
    case WM_GETTEXTLENGTH: {
        Lock lock(ui_mutex());
        Window* w = find(window);
        return w ? static_cast<LRESULT>(w->text.size()) : 0;
    }
    case WM_SETFONT: {
        Lock lock(ui_mutex());
        if (Window* w = find(window)) w->font = reinterpret_cast<HGDIOBJ>(wparam);
        return 0;
    }
    case WM_GETFONT: {
        Lock lock(ui_mutex());
        Window* w = find(window);
        return w ? reinterpret_cast<LRESULT>(w->font) : 0;
    }
    // Closing destroys by default; a procedure that wants to keep its window handles WM_CLOSE and
    // does not pass it on.
    case WM_CLOSE: DestroyWindow(window); return 0;
    // The 0 also answers WM_CREATE, where it means go on, as only -1 cancels.
    default: return 0;
    }
}

LRESULT CallWindowProcW(WNDPROC procedure, HWND window, UINT message, WPARAM wparam,
                        LPARAM lparam) {
    // A direct call on the caller's thread, with no queue and no lookup of the window. A null
    // procedure gives 0.
    return procedure ? procedure(window, message, wparam, lparam) : 0;
}
