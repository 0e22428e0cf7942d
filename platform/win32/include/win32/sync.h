#pragma once
// Mutexes and events, named ones shared by every process of the machine's
// current boot, and the waits on them. "Global\", "Local\" and bare names
// share one case-insensitive namespace kept in the boot's run/ folder. A
// named object lives while some handle to it is open in any process (a
// process that dies closes its handles), so a crashed holder never leaves an
// event set or a mutex held for the next boot of the object. Each object
// keeps the DACL it was created with; create and open check the caller
// against it and a handle keeps only what was granted: a handle without
// EVENT_MODIFY_STATE cannot set, reset or pulse (ERROR_ACCESS_DENIED), one
// without SYNCHRONIZE cannot wait. No descriptor gives LocalSystem,
// Administrators and the creator all access. Mutexes are owned by a thread,
// recursive, and abandoned (WAIT_ABANDONED to the next waiter) when their
// owner ends without releasing. All calls are thread-safe and set the last
// error on failure.

#include <cstdint>

#include "win32/handles.h"
#include "win32/security.h"

inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

inline constexpr DWORD EVENT_QUERY_STATE = 0x0001;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;

// Existing name: a new handle to that object with last error
// ERROR_ALREADY_EXISTS (the initial owner/state arguments are then
// ignored); a name held by the other kind: null with ERROR_INVALID_HANDLE;
// a name above 255 characters: ERROR_INVALID_PARAMETER. Null or empty name:
// an object of this process only.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL initial_owner, LPCWSTR name);
HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
// Not the owner: FALSE with ERROR_NOT_OWNER.
BOOL ReleaseMutex(HANDLE mutex);

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name);
HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Releases the threads waiting at this moment (a manual event) or one of
// them (an auto event) and leaves the event clear; later waiters wait.
BOOL PulseEvent(HANDLE event);

// WAIT_OBJECT_0, WAIT_ABANDONED (a mutex whose owner ended; it is now the
// caller's), WAIT_TIMEOUT, or WAIT_FAILED with the last error.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Wait-any only: the lowest index that is signalled; `wait_all` is refused
// with ERROR_NOT_SUPPORTED.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds);

namespace win32 {

// What every handle kind that can be waited on provides.
class WaitableObject : public HandleObject {
public:
    // Taken when a wait starts; a pulse after it releases that wait.
    virtual std::uint64_t wait_ticket() { return 0; }
    // One attempt that never blocks: WAIT_OBJECT_0, WAIT_ABANDONED or
    // WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
    virtual DWORD try_wait(std::uint64_t ticket) = 0;
    // Blocks for up to `milliseconds` (INFINITE: no limit). The default
    // retries try_wait at short intervals.
    virtual DWORD wait(DWORD milliseconds);
};

}  // namespace win32
