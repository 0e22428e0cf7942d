#pragma once
// Thread ids and priorities. A thread id is the kernel's id of the thread.
// Only the calling thread can be named (GetCurrentThread's pseudo-handle); a
// priority maps to the thread's nice value, lowering it always works, raising
// it needs the privilege Linux asks for.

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

// The calling thread's id (a test may set it, win32/threads_test_hooks.h).
DWORD GetCurrentThreadId();

// Another handle: FALSE with ERROR_INVALID_HANDLE; a value not listed above:
// ERROR_INVALID_PARAMETER; a raise refused: ERROR_ACCESS_DENIED.
BOOL SetThreadPriority(HANDLE thread, int priority);
// The priority whose nice value the thread has (the nearest below it).
int GetThreadPriority(HANDLE thread);
