#pragma once
// Window timers on the platform clock (win32::current_clock().tick_ms()): a
// due timer gives its window's thread one WM_TIMER (wParam the id) when that
// thread's queue has nothing posted that it asks for; periods missed
// meanwhile fold into that one. Under a test clock timers move only when the
// clock does.

#include "ui/messages.h"

using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

inline constexpr UINT USER_TIMER_MINIMUM = 10;

// Sets or resets the window's timer `id` (first due one period from now;
// periods below 10 ms become 10 ms). The window must be the calling thread's
// (else ERROR_ACCESS_DENIED). Thread timers and timer procedures are not
// served: a null window or a procedure fails with ERROR_INVALID_PARAMETER.
// Returns the id, or 1 for id 0.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse_ms, TIMERPROC procedure);
// FALSE with ERROR_INVALID_PARAMETER when the window has no such timer.
BOOL KillTimer(HWND window, UINT_PTR id);
