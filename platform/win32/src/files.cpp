// The file front: CreateFileW picks the backend; the I/O calls go to the
// handle's FileObject whatever backend made it.

#include "win32/files.h"

#include "front.h"
#include "local_file.h"
#include "pipe_pending.h"
#include "security_internal.h"
#include "win32/errors.h"
#include "win32/file_object.h"
#include "win32/sync.h"
#include "win32/text.h"

namespace win32 {

// Implements the Win32 file calls on top of `FileObject`. `CreateFileW` resolves the name, opens
// it through `LocalFile` or a registered route, and stores the resulting object in the handle
// table. The later calls look the object up from the handle, check the caller's pointers and
// forward to its virtual methods, so they do not depend on which backend made it. Failures are
// reported through the last error, which some calls also set on success because their return value
// alone is ambiguous.
DWORD resolve_name(LPCWSTR path, ResolvedPath& out, PathUse use) {
    if (!path) return ERROR_PATH_NOT_FOUND;
    return resolve_path(std::u16string_view(path, text_length(path, 32768)), out, use);
}

// Returns null and sets `error` when no route is registered; otherwise `error` is left untouched.
std::shared_ptr<FileRoute> route_of(const ResolvedPath& path, DWORD& error) {
    auto route = path.route == PathRoute::pipe ? pipe_route() : kernel_route();
    if (!route) {
        // Tests for the "\\.\" prefix. Without a route, "\\.\name" reports a missing file, while a
        // path such as "X:\name" reports a missing path.
        const bool device = path.windows.rfind(u"\\\\.\\", 0) == 0;
        error = device ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    return route;
}

namespace {

// Sets the last error itself when the handle is not a file, so callers can simply return their
// failure value. The shared pointer keeps the object alive for the whole call even if another
// thread closes the handle.
std::shared_ptr<FileObject> file_of(HANDLE handle) {
    auto file = lookup_handle_as<FileObject>(handle);
    if (!file) SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

HANDLE open_routed(const ResolvedPath& path, const OpenRequest& request) {
    DWORD error = ERROR_SUCCESS;
    const auto route = route_of(path, error);
    if (!route) return SetLastError(error), INVALID_HANDLE_VALUE;
    std::shared_ptr<FileObject> file;
    bool existed = false;
    error = route->open(request, file, existed);
    // A route that reports success but yields no file still counts as a failure, and it gets a
    // nonzero code so the caller never sees an invalid handle with a success code.
    if (error || !file) return SetLastError(error ? error : ERROR_GEN_FAILURE), INVALID_HANDLE_VALUE;
    const HANDLE handle = insert_handle(std::move(file));
    const bool report = existed && (request.disposition == CREATE_ALWAYS ||
                                    request.disposition == OPEN_ALWAYS);
    SetLastError(report ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

std::uint64_t offset_of(const OVERLAPPED& o) {
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. `OffsetHigh` 1
    // with `Offset` 16 gives 4294967312.
    return (std::uint64_t(o.u.s.OffsetHigh) << 32) | o.u.s.Offset;
}

// The mode a new real file gets from the caller's descriptor: the owner
// always reads and writes; others (and the group) only what the DACL grants
// an ordinary user. No descriptor keeps the usual 0666 before the umask.
DWORD create_mode_of(const SECURITY_ATTRIBUTES* security, mode_t& mode) {
    mode = 0666;
    DWORD error = ERROR_SUCCESS;
    const auto dacl = dacl_of(security ? security->lpSecurityDescriptor : nullptr, error);
    // No DACL can mean either no restriction or a descriptor that could not be read; `error` tells
    // the two apart, and on success the mode stays 0666.
    if (!dacl) return error;
    if (!dacl->restricts) return ERROR_SUCCESS;
    const Principal anyone = principal_of(Identity{65534, 65534, {}, 0});
    ACCESS_MASK others = 0;
    // A refused check counts as no rights at all, leaving the file to its owner with 0600.
    if (!check_access(*dacl, anyone, MAXIMUM_ALLOWED, file_mapping, others)) others = 0;
    mode = 0600;
    if (others & FILE_READ_DATA) mode |= 0044;
    // File modes have no append-only bit, so the right to append grants full write. Read alone
    // gives 0644, read with write gives 0666, and the umask may still remove bits.
    if (others & (FILE_WRITE_DATA | FILE_APPEND_DATA)) mode |= 0022;
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace win32

using namespace win32;

HANDLE CreateFileW(LPCWSTR file_name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE) {
    ResolvedPath path;
    if (const DWORD e = resolve_name(file_name, path)) return SetLastError(e), INVALID_HANDLE_VALUE;
    if (path.route != PathRoute::local)
        return open_routed(path, OpenRequest{path.windows, access, share, disposition, flags});
    mode_t mode = 0666;
    // Done before the open, so a bad descriptor fails the call without creating or truncating
    // anything.
    if (const DWORD e = create_mode_of(security, mode)) return SetLastError(e), INVALID_HANDLE_VALUE;
    auto opened = LocalFile::open(path, access, share, disposition, flags, mode);
    if (!opened.file) return SetLastError(opened.error), INVALID_HANDLE_VALUE;
    const HANDLE handle = insert_handle(std::move(opened.file));
    // The handle is valid either way; the last error is the caller's only sign that the file was
    // already there. `OPEN_EXISTING` gets no such report, as success already implies it.
    const bool report = opened.existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
    SetLastError(report ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped) {
    // Cleared first so that each early failure below reports zero bytes.
    if (read) *read = 0;
    const auto file = file_of(handle);
    if (!file) return FALSE;
    // A null buffer is accepted for a zero-length read, which still goes to the backend.
    if (!buffer && to_read) return fail(ERROR_NOACCESS);
    DWORD done = 0;
    // An overlapped read is completed by the object itself, which lets a backend leave it pending;
    // `WriteFile` completes its overlapped writes here instead.
    const BOOL ok = overlapped ? file->read_overlapped(buffer, to_read, done, *overlapped)
                               : file->read(buffer, to_read, done, nullptr);
    if (read) *read = done;
    return ok;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD to_write, LPDWORD written,
               LPOVERLAPPED overlapped) {
    if (written) *written = 0;
    const auto file = file_of(handle);
    if (!file) return FALSE;
    if (!buffer && to_write) return fail(ERROR_NOACCESS);
    const std::uint64_t at = overlapped ? offset_of(*overlapped) : 0;
    DWORD done = 0;
    // A null offset tells the backend to use and advance the file's own position; an explicit one
    // writes at that place.
    const BOOL ok = file->write(buffer, to_write, done, overlapped ? &at : nullptr);
    if (written) *written = done;
    // Runs for failed writes too, so the `OVERLAPPED` never keeps a stale status. The error is
    // read as an argument, before the completion code can change it.
    if (overlapped) complete_overlapped(*overlapped, done, ok ? ERROR_SUCCESS : GetLastError());
    return ok;
}

// The handle is only checked for validity; the outcome comes from the `OVERLAPPED`, and waiting
// uses its event.
BOOL GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait) {
    if (transferred) *transferred = 0;
    if (!file_of(handle)) return FALSE;
    if (!overlapped) return fail(ERROR_INVALID_PARAMETER);
    if (overlapped_status(*overlapped) == overlapped_pending) {
        if (!wait) return fail(ERROR_IO_INCOMPLETE);
        if (WaitForSingleObject(overlapped->hEvent, INFINITE) == WAIT_FAILED) return FALSE;
    }
    // Read again because the wait may have let the operation finish. The event being signalled
    // does not prove that, so a status still pending is reported as incomplete below.
    const auto status = static_cast<DWORD>(overlapped_status(*overlapped));
    if (transferred) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    if (status == overlapped_pending) return fail(ERROR_IO_INCOMPLETE);
    // The operation's own status becomes the last error, and success clears it.
    SetLastError(status);
    return status == ERROR_SUCCESS;
}

BOOL CancelIo(HANDLE handle) {
    const auto file = file_of(handle);
    return file ? file->cancel_io(false) : FALSE;
}

BOOL CancelIoEx(HANDLE handle, LPOVERLAPPED) {
    const auto file = file_of(handle);
    return file ? file->cancel_io(true) : FALSE;
}

DWORD SetFilePointer(HANDLE handle, LONG distance, LONG* distance_high, DWORD method) {
    const auto file = file_of(handle);
    if (!file) return INVALID_SET_FILE_POINTER;
    // Both halves go through `DWORD` so a negative low half does not sign-extend over the high
    // one: high -1 with low -16 joins to -16. Without a high part the distance is a signed 32-bit
    // value and can still move backwards.
    const LONGLONG move = distance_high
                              ? static_cast<LONGLONG>((ULONGLONG(DWORD(*distance_high)) << 32) |
                                                      DWORD(distance))
                              : LONGLONG(distance);
    LONGLONG position = 0;
    if (!file->seek(move, method, position)) return INVALID_SET_FILE_POINTER;
    if (distance_high) *distance_high = static_cast<LONG>(position >> 32);
    // A valid position of 4294967295 has the same low half as `INVALID_SET_FILE_POINTER`, so a
    // caller has to check the last error, which must therefore be cleared on success.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(position);
}

BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, LARGE_INTEGER* new_position,
                      DWORD method) {
    const auto file = file_of(handle);
    if (!file) return FALSE;
    LONGLONG position = 0;
    if (!file->seek(distance.QuadPart, method, position)) return FALSE;
    if (new_position) new_position->QuadPart = position;
    return TRUE;
}

DWORD GetFileSize(HANDLE handle, LPDWORD size_high) {
    const auto file = file_of(handle);
    LONGLONG size = 0;
    // The order matters: a bad handle has already set its error in `file_of`, and `size` must not
    // be called on a null object.
    if (!file || !file->size(size)) return INVALID_FILE_SIZE;
    if (size_high) *size_high = static_cast<DWORD>(static_cast<ULONGLONG>(size) >> 32);
    // As with the file pointer, a size whose low half equals `INVALID_FILE_SIZE` is told from a
    // failure by the last error alone.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

BOOL GetFileSizeEx(HANDLE handle, LARGE_INTEGER* size) {
    const auto file = file_of(handle);
    if (!file) return FALSE;
    if (!size) return fail(ERROR_NOACCESS);
    LONGLONG value = 0;
    if (!file->size(value)) return FALSE;
    size->QuadPart = value;
    return TRUE;
}

BOOL SetEndOfFile(HANDLE handle) {
    const auto file = file_of(handle);
    return file ? file->set_end() : FALSE;
}

BOOL FlushFileBuffers(HANDLE handle) {
    const auto file = file_of(handle);
    return file ? file->flush() : FALSE;
}

BOOL GetFileTime(HANDLE handle, FILETIME* creation, FILETIME* last_access, FILETIME* last_write) {
    const auto file = file_of(handle);
    return file ? file->get_times(creation, last_access, last_write) : FALSE;
}

BOOL SetFileTime(HANDLE handle, const FILETIME* creation, const FILETIME* last_access,
                 const FILETIME* last_write) {
    const auto file = file_of(handle);
    return file ? file->set_times(creation, last_access, last_write) : FALSE;
}

DWORD GetFinalPathNameByHandleW(HANDLE handle, LPWSTR path, DWORD size, DWORD flags) {
    // Both constants are zero, so any nonzero flag is refused, before the handle is even looked
    // at.
    if (flags != (FILE_NAME_NORMALIZED | VOLUME_NAME_DOS)) return SetLastError(ERROR_INVALID_PARAMETER), 0;
    const auto file = file_of(handle);
    std::u16string name;
    if (!file || !file->final_path(name)) return 0;
    // The length excludes the terminator, so it must be strictly below `size`. For a 10-character
    // name, `size` 10 writes nothing and returns 11, the room needed; `size` 11 writes the name
    // and returns 10.
    if (!path || name.size() >= size) return static_cast<DWORD>(name.size() + 1);
    name.copy(path, name.size());
    path[name.size()] = u'\0';
    return static_cast<DWORD>(name.size());
}
