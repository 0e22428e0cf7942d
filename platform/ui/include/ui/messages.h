#pragma once
// Thread message queues and window messages. Every thread that asks for a
// message (or makes a window) has a queue of its own; any thread may post to
// it by thread id or through one of its windows, and WM_QUIT ends a message
// loop once the messages posted before it are taken. A thread's queue ends
// with the thread; messages still in it are dropped, sends waiting on it
// answer 0 and its windows go with it (without messages: nothing of the
// thread is left to run their procedures).

#include "win32/types.h"

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;  // tick count when posted
    POINT pt;
};

constexpr WPARAM MAKEWPARAM(WORD low, WORD high) { return MAKELONG(low, high); }
constexpr LPARAM MAKELPARAM(WORD low, WORD high) { return static_cast<LPARAM>(MAKELONG(low, high)); }

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_MOVE = 0x0003;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_ACTIVATE = 0x0006;
inline constexpr UINT WM_SETFOCUS = 0x0007;
inline constexpr UINT WM_KILLFOCUS = 0x0008;
inline constexpr UINT WM_ENABLE = 0x000A;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_GETTEXT = 0x000D;
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUERYENDSESSION = 0x0011;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_SHOWWINDOW = 0x0018;
// A popup (a combo box's dropped list) is to close: the pointer went elsewhere.
inline constexpr UINT WM_CANCELMODE = 0x001F;
inline constexpr UINT WM_NEXTDLGCTL = 0x0028;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_GETDLGCODE = 0x0087;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;
// A key pressed with Alt held (the screen back end's); TranslateMessage makes no character of it.
inline constexpr UINT WM_SYSKEYDOWN = 0x0104;
inline constexpr UINT WM_SYSKEYUP = 0x0105;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_TIMER = 0x0113;
// Mouse messages: lParam the point in the window's client area (x in the low
// and y in the high word, signed), wParam the buttons held (MK_LBUTTON).
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr WPARAM MK_LBUTTON = 0x0001;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

inline constexpr WPARAM WA_INACTIVE = 0;
inline constexpr WPARAM WA_ACTIVE = 1;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

// PostMessageW to every top-level window of the process.
inline const HWND HWND_BROADCAST = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0xFFFF));

inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;

// Waits for the next message of the calling thread's queue whose number lies
// in [first, last] (both 0: any) and whose window is `window` or one of its
// descendants (null: any, thread messages included), and takes it. Sends
// from other threads are served while it waits; a window timer that is due
// gives WM_TIMER once nothing posted matches. 0 for WM_QUIT (its wParam the
// exit code), -1 with ERROR_INVALID_PARAMETER for a null `msg` or
// ERROR_INVALID_WINDOW_HANDLE for a stale `window`, else nonzero.
BOOL GetMessageW(MSG* msg, HWND window, UINT first, UINT last);
// Like GetMessageW without waiting: TRUE with a message (taken with
// PM_REMOVE, left with PM_NOREMOVE), FALSE when none is there.
BOOL PeekMessageW(MSG* msg, HWND window, UINT first, UINT last, UINT remove);
// Puts a message at the end of the thread's queue. FALSE with
// ERROR_INVALID_THREAD_ID when that thread has no queue (never asked for a
// message, or ended).
BOOL PostThreadMessageW(DWORD thread, UINT message, WPARAM wparam, LPARAM lparam);
// Puts a message at the end of the queue of the window's thread; a null
// window posts to the calling thread, HWND_BROADCAST to every top-level
// window (recorded, ui/ui_test_hooks.h). A stale window: FALSE with
// ERROR_INVALID_WINDOW_HANDLE and nothing is posted.
BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Runs the window's procedure: directly on the window's thread, otherwise
// the caller waits while the window's thread runs it at its next get, peek
// or modal-loop turn (the caller serves sends to itself meanwhile). 0 with
// ERROR_INVALID_WINDOW_HANDLE for a stale window; 0 when the window or its
// thread goes before the message is served.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Posts WM_CHAR for a WM_KEYDOWN of a key that types a character (letters
// follow the shift state of GetKeyState; with Ctrl down a letter gives its
// control character, 1-26; keypad digits type digits), ahead of the messages
// posted before it, as a keyboard's character comes before the key's
// release. TRUE when one was posted.
BOOL TranslateMessage(const MSG* msg);
// Hands a message to its window's procedure (0 for a window that is gone).
// Thread messages go nowhere (0), except the platform's own calls
// (ui::post_thread_call), which run here.
LRESULT DispatchMessageW(const MSG* msg);
// Asks the calling thread's loop to end: GetMessageW answers WM_QUIT with
// `exit_code` once the messages posted before are taken.
void PostQuitMessage(int exit_code);
// A message number in 0xC000-0xFFFF, the same for every call with the same
// name in any letter case. 0 with ERROR_INVALID_PARAMETER for a null or
// empty name, ERROR_NOT_ENOUGH_MEMORY once the range is used up.
UINT RegisterWindowMessageW(LPCWSTR name);

namespace ui {

// Makes the calling thread's queue now, so posts to it succeed before its
// first GetMessageW (a server thread makes it before it publishes its id).
void ensure_thread_queue();

// Runs `call` on `thread` when that thread dispatches the message carrying
// it (the stand-in for a hidden window that owns platform work, such as COM
// calls posted to an apartment thread). FALSE with ERROR_INVALID_THREAD_ID
// when the thread has no queue; a call that never runs (its queue ended) is
// destroyed unrun, so what it owns tells its poster.
class ThreadCall {
public:
    virtual ~ThreadCall() = default;
    virtual void run() = 0;
};
BOOL post_thread_call(DWORD thread, ThreadCall* call);  // takes ownership

}  // namespace ui
