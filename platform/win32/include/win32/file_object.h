#pragma once
// What an open file, pipe or device handle does behind the file front.
// Backends (real directories here, the kernel and pipe routes elsewhere)
// derive from FileObject; the front looks the handle up and calls it. Each
// call returns TRUE, or FALSE with the last error set. Calls may come from
// several threads at once; a backend serialises what needs it.

#include <cstdint>
#include <string>

#include "win32/handles.h"
#include "win32/time.h"

namespace win32 {

class FileObject : public HandleObject {
public:
    // `at` is the offset of an OVERLAPPED transfer, or null for the handle's
    // own position (which then moves by the count transferred).
    virtual BOOL read(void* buffer, DWORD size, DWORD& done, const std::uint64_t* at) = 0;
    virtual BOOL write(const void* buffer, DWORD size, DWORD& done, const std::uint64_t* at) = 0;

    // ReadFile with an OVERLAPPED on a handle of a kind whose reads may be
    // left pending (FILE_FLAG_OVERLAPPED pipes). The default is the
    // transfer at the OVERLAPPED's offset, completed at once.
    virtual BOOL read_overlapped(void* buffer, DWORD size, DWORD& done, OVERLAPPED& overlapped);
    // CancelIo: ends the calling thread's pending transfers (CancelIoEx:
    // any thread's); none is fine.
    virtual BOOL cancel_io(bool any_thread);

    // The rest fail with ERROR_INVALID_FUNCTION unless the kind has them.
    virtual BOOL seek(LONGLONG distance, DWORD method, LONGLONG& position);
    virtual BOOL size(LONGLONG& size);
    virtual BOOL set_end();
    virtual BOOL flush();
    virtual BOOL get_times(FILETIME* creation, FILETIME* access, FILETIME* write);
    virtual BOOL set_times(const FILETIME* creation, const FILETIME* access,
                           const FILETIME* write);
    // The Windows path the file has now (it follows renames).
    virtual BOOL final_path(std::u16string& path);
};

}  // namespace win32
