#pragma once
// Thread message queues: every thread that asks for a message has a queue of
// its own, any thread may post to it by thread id, and WM_QUIT ends a message
// loop once the messages posted before it are taken. A thread's queue is made
// by its first GetMessageW or PeekMessageW (or ui::ensure_thread_queue) and
// ends with the thread; messages still in it are dropped.

#include "win32/types.h"

// A window. Windows come with the window manager; until then every message
// is a thread message (hwnd null).
struct HWND__;
using HWND = HWND__*;

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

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

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

// Waits for the next message of the calling thread's queue whose number lies
// in [first, last] (both 0: any) and takes it. 0 for WM_QUIT (its wParam the
// exit code), -1 with ERROR_INVALID_PARAMETER for a null `msg`, else
// nonzero. A window filter other than null fails with
// ERROR_INVALID_WINDOW_HANDLE (no windows yet).
BOOL GetMessageW(MSG* msg, HWND window, UINT first, UINT last);
// Like GetMessageW without waiting: TRUE with a message (taken with
// PM_REMOVE, left with PM_NOREMOVE), FALSE when none is there.
BOOL PeekMessageW(MSG* msg, HWND window, UINT first, UINT last, UINT remove);
// Puts a message at the end of the thread's queue. FALSE with
// ERROR_INVALID_THREAD_ID when that thread has no queue (never asked for a
// message, or ended).
BOOL PostThreadMessageW(DWORD thread, UINT message, WPARAM wparam, LPARAM lparam);
// Hands a message to its window's procedure. Thread messages have no window
// and go nowhere (0), except the platform's own calls (ui::post_thread_call),
// which run here.
LRESULT DispatchMessageW(const MSG* msg);
// Asks the calling thread's loop to end: GetMessageW answers WM_QUIT with
// `exit_code` once the messages posted before are taken.
void PostQuitMessage(int exit_code);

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
