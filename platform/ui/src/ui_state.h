#pragma once
// The one state of the user interface in a process: the window table, the
// class list and the thread queues, all under one lock. Procedures never run
// under it: callers copy what they need, unlock, then call.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ui/dialogs.h"
#include "ui/gdi.h"
#include "ui/ui_test_hooks.h"
#include "ui/windows.h"

namespace ui::detail {

using Lock = std::unique_lock<std::mutex>;
std::mutex& ui_mutex();

// A send from another thread, served by the target's next get or peek.
struct Queue;
struct PendingSend {
    HWND window = nullptr;
    UINT message = 0;
    WPARAM wparam = 0;
    LPARAM lparam = 0;
    LRESULT result = 0;
    bool done = false;
    std::shared_ptr<Queue> sender;  // null for a notification nobody waits for
};

struct Timer {
    HWND window;
    UINT_PTR id;
    std::uint64_t period_ms;
    std::uint64_t due_ms;
};

struct Queue {
    DWORD thread = 0;
    std::condition_variable wake;
    std::deque<MSG> messages;
    std::deque<std::shared_ptr<PendingSend>> sends;
    std::vector<Timer> timers;
    bool quit = false;
    int exit_code = 0;
    bool waiting = false;  // blocked in GetMessageW with nothing to take
    bool ended = false;
    HWND focus = nullptr;
    HWND active = nullptr;
};

struct ControlData;  // control_state.h

struct WindowClass {
    ATOM atom = 0;
    std::u16string name;
    WNDPROC procedure = nullptr;
    int window_extra = 0;
    HINSTANCE instance = nullptr;
};

// What the dialog manager keeps of a dialog window.
struct DialogState {
    DialogState() = default;
    DialogState(const DialogState&) = delete;
    DialogState& operator=(const DialogState&) = delete;
    ~DialogState() {
        if (font) DeleteObject(font);
    }

    HGDIOBJ font = nullptr;  // made from the template's font, the dialog's own
    WORD template_id = 0;
    int base_x = 0, base_y = 0;
    WORD default_id = 0;
    bool ended = false;
    INT_PTR result = 0;
};

struct Window {
    HWND handle = nullptr;
    std::shared_ptr<const WindowClass> window_class;
    WNDPROC procedure = nullptr;
    DWORD style = 0;
    DWORD ex_style = 0;
    LONG_PTR id = 0;
    LONG_PTR user_data = 0;
    HINSTANCE instance = nullptr;
    std::u16string text;
    HWND parent = nullptr;
    HWND owner = nullptr;
    std::vector<HWND> children;  // creation order
    DWORD thread = 0;
    RECT rect{};  // in the parent's client area, else on the screen
    std::vector<std::byte> extra;
    bool destroying = false;
    UINT check = 0;  // buttons
    HGDIOBJ font = nullptr;  // WM_SETFONT / WM_GETFONT
    std::unique_ptr<DialogState> dialog;
    std::unique_ptr<ControlData> control;  // the built-in controls' own state
    ~Window();
};

// The window of a live handle, or null (the lock held).
Window* find(HWND window);
// Like find, setting ERROR_INVALID_WINDOW_HANDLE when stale.
Window* find_or_fail(HWND window);
// A new slot's window for the calling thread; the handle is filled in.
Window& allocate_window();
// Frees the slot: the handle is stale from now on.
void free_window(HWND window);
std::vector<HWND> all_windows();
// Bumped (and observers woken) when windows come, show or go.
void note_window_change();

// The calling thread's queue, made on first use.
Queue& own_queue();
std::shared_ptr<Queue> own_queue_shared();
std::shared_ptr<Queue> queue_of(DWORD thread);

// Pushes a message to the thread's queue; false when it has none.
bool post_locked(DWORD thread, const MSG& msg);

// Calls the procedure outside the lock and takes it again.
LRESULT call_unlocked(Lock& lock, WNDPROC procedure, HWND window, UINT message, WPARAM wparam,
                      LPARAM lparam);
// SendMessageW with the lock held (released while anything runs).
LRESULT send_locked(Lock& lock, HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// A send that does not wait for another thread: run now on the window's
// thread, else queued for it with nobody waiting.
LRESULT notify_locked(Lock& lock, HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The fixed frame model: a 3-pixel frame (WS_THICKFRAME or WS_DLGFRAME) or a
// 1-pixel border, and a 19-pixel caption under WS_CAPTION.
inline constexpr LONG caption_height = 19;
struct Frame {
    LONG border;
    LONG caption;
};
Frame frame_of(DWORD style);
// Screen positions of the window and of its client area, and the client
// rectangle (the lock held).
POINT screen_origin(const Window& w);
POINT client_origin(const Window& w);
RECT client_rect(const Window& w);

// Starts the screen back end once when the process chose it (the lock held;
// screen.cpp).
void start_screen();

// Window tree helpers (the lock held).
HWND top_level_of(HWND window);
bool is_descendant(HWND window, HWND ancestor);
HWND desktop_window();

// Bumped (and changes() notified) when windows come, show, change text or
// go; changes() is also notified when a thread starts to wait or ends.
std::uint64_t window_changes();
std::condition_variable& changes();
std::vector<std::shared_ptr<Queue>> all_queues();
// Waiting for a message with nothing it could take (or ended).
bool queue_is_idle(const Queue& queue);
// Destroys what a dropped message owns (the platform's thread calls).
void drop_message(const MSG& msg);

// Classes.
std::shared_ptr<const WindowClass> find_class(LPCWSTR name);
ATOM register_class(const WNDCLASSEXW& window_class);
std::u16string upper(std::u16string_view text);

// Windows (the lock held; released while procedures run).
HWND create_window_locked(Lock& lock, DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name,
                          DWORD style, RECT rect, HWND parent, HMENU menu, HINSTANCE instance,
                          LPVOID param);
BOOL destroy_window_locked(Lock& lock, HWND window);
BOOL show_window_locked(Lock& lock, HWND window, int command);
// The calling thread's windows go without messages when it ends.
void drop_thread_windows(DWORD thread);
void drop_timers(HWND window);

// Copies `text` into a caller's buffer of `size` characters: at most
// size - 1 and a terminator; returns the characters copied.
int copy_text(const std::u16string& text, LPWSTR buffer, int size);
std::u16string text_or_empty(LPCWSTR text);

// The recorder log.
void record(std::string function, std::vector<ui::test::Argument> arguments);
void record_box(ui::test::BoxRecord box);

}  // namespace ui::detail
