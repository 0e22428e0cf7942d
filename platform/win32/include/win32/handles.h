#pragma once
// The process-wide handle table. Every kind of kernel object the layer
// hands out (files, find searches, pipes, devices, events...) is a
// HandleObject behind an opaque HANDLE; other parts of the layer add kinds
// by deriving from it. Closing a handle twice fails with ERROR_INVALID_HANDLE.

#include <memory>

#include "win32/types.h"

struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        } s;
        PVOID Pointer;
    } u;
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

// Closes the handle; the object goes when the last operation using it ends.
// FALSE with ERROR_INVALID_HANDLE for a handle that is not open.
BOOL CloseHandle(HANDLE handle);

// Sends a control request to the device behind the handle. A handle whose
// kind has no device route fails with ERROR_INVALID_FUNCTION.
BOOL DeviceIoControl(HANDLE device, DWORD control_code, LPVOID in_buffer, DWORD in_size,
                     LPVOID out_buffer, DWORD out_size, LPDWORD bytes_returned,
                     LPOVERLAPPED overlapped);

namespace win32 {

class HandleObject {
public:
    virtual ~HandleObject() = default;

    // Overridden by kinds that reach a device (the kernel route's handles).
    virtual BOOL device_io_control(DWORD control_code, LPVOID in_buffer, DWORD in_size,
                                   LPVOID out_buffer, DWORD out_size, LPDWORD bytes_returned,
                                   LPOVERLAPPED overlapped);
};

// Adds an object; returns its new handle (never null or INVALID_HANDLE_VALUE;
// values are not reused within a process). Thread-safe.
HANDLE insert_handle(std::shared_ptr<HandleObject> object);

// The object of an open handle, or null. The caller's reference keeps it
// alive across a concurrent CloseHandle. Thread-safe.
std::shared_ptr<HandleObject> lookup_handle(HANDLE handle);

template <class T>
std::shared_ptr<T> lookup_handle_as(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(lookup_handle(handle));
}

// Takes the object out of the table; null when the handle is not open.
std::shared_ptr<HandleObject> remove_handle(HANDLE handle);

}  // namespace win32
