#pragma once
// Threads: their start, ids and priorities. A thread id is the kernel's id
// of the thread. For priorities only the calling thread can be named
// (GetCurrentThread's pseudo-handle); a priority maps to the thread's nice
// value, lowering it always works, raising it needs the privilege Linux asks
// for.

#include "win32/files.h"     // LPSECURITY_ATTRIBUTES
#include "win32/security.h"  // GetCurrentThread
#include "win32/types.h"

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
inline constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;
inline constexpr DWORD STILL_ACTIVE = 259;

// Runs `start(parameter)` on a new thread. Its stack is mapped for it, with a
// guard page below: the process's default thread stack size when
// `stack_size` is 0 or, without STACK_SIZE_PARAM_IS_A_RESERVATION, smaller;
// else `stack_size` rounded up to whole pages (at least the C library's
// minimum). When the thread ends its stack is unmapped and the heap's free
// pages go back to the system (win32/heap_policy.h), whether or not its
// handle is still open; the handle is signalled once that is done. The
// handle is waited on with WaitForSingleObject and closed with CloseHandle.
// `security` is not used; `flags` other than the one above: null with
// ERROR_INVALID_PARAMETER, as is a null `start`; no stack or thread to be
// had: null with ERROR_NOT_ENOUGH_MEMORY. `thread_id`, when given, receives
// the new thread's id. Thread-safe; a forked child starts threads of its own
// (those of its parent are not in it).
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack_size,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD thread_id);
// What the thread's start routine returned, or STILL_ACTIVE while it runs.
// Not a handle from CreateThread: FALSE with ERROR_INVALID_HANDLE.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);

// The calling thread's id (a test may set it, win32/threads_test_hooks.h).
DWORD GetCurrentThreadId();

// Another handle: FALSE with ERROR_INVALID_HANDLE; a value not listed above:
// ERROR_INVALID_PARAMETER; a raise refused: ERROR_ACCESS_DENIED.
BOOL SetThreadPriority(HANDLE thread, int priority);
// The priority whose nice value the thread has (the nearest below it).
int GetThreadPriority(HANDLE thread);
