// The registered kernel and pipe routes, and what a route does by default.

#include "win32/file_route.h"

#include <mutex>

#include "pipe_pending.h"

#include "win32/errors.h"

namespace win32 {
namespace {

// Keeps one process-wide slot for a kernel route and one for a pipe route, and supplies the
// fallback behaviour of `FileRoute` and `FileObject`. Registration and lookup go through the same
// mutex, and a lookup hands out a shared pointer, so a route already fetched outlives its
// replacement. A backend overrides just the operations it supports; the fallbacks refuse the rest
// with an error code, or succeed where there is nothing to do.
struct Routes {
    std::mutex mutex;
    std::shared_ptr<FileRoute> kernel;
    std::shared_ptr<FileRoute> pipe;
};

Routes& routes() {
    // Built on the first call, so registration works even from another file's static initialiser.
    static Routes r;
    return r;
}

}  // namespace

DWORD FileRoute::delete_file(const std::u16string&) { return ERROR_NOT_SUPPORTED; }
DWORD FileRoute::create_directory(const std::u16string&) { return ERROR_NOT_SUPPORTED; }
DWORD FileRoute::remove_directory(const std::u16string&) { return ERROR_NOT_SUPPORTED; }
DWORD FileRoute::query(const std::u16string&, FileEntry&) { return ERROR_NOT_SUPPORTED; }
DWORD FileRoute::set_attributes(const std::u16string&, DWORD) { return ERROR_NOT_SUPPORTED; }
DWORD FileRoute::move(const std::u16string&, const std::u16string&, bool) {
    return ERROR_NOT_SUPPORTED;
}
DWORD FileRoute::list(const std::u16string&, std::vector<FileEntry>&) {
    return ERROR_NOT_SUPPORTED;
}
// The pattern is ignored here, so the result can hold entries that do not match it and the caller
// still has to filter.
DWORD FileRoute::find(const std::u16string& folder, std::u16string_view, std::vector<FileEntry>& entries) {
    return list(folder, entries);
}
DWORD FileRoute::volume(const std::u16string&, VolumeFacts&) { return ERROR_NOT_SUPPORTED; }
DWORD FileRoute::volume_sizes(const std::u16string& root, VolumeFacts& facts) {
    return volume(root, facts);
}

// Reads synchronously at the offset in the `OVERLAPPED` and completes it before returning, on
// failure too. A backend with truly pending reads must override this.
BOOL FileObject::read_overlapped(void* buffer, DWORD size, DWORD& done, OVERLAPPED& overlapped) {
    const std::uint64_t at =
        (std::uint64_t(overlapped.u.s.OffsetHigh) << 32) | overlapped.u.s.Offset;
    const BOOL ok = read(buffer, size, done, &at);
    complete_overlapped(overlapped, done, ok ? ERROR_SUCCESS : GetLastError());
    return ok;
}
// Succeeds because the default overlapped read has already finished by the time it returns.
BOOL FileObject::cancel_io(bool) { return TRUE; }
BOOL FileObject::seek(LONGLONG, DWORD, LONGLONG&) { return fail(ERROR_INVALID_FUNCTION); }
BOOL FileObject::size(LONGLONG&) { return fail(ERROR_INVALID_FUNCTION); }
BOOL FileObject::set_end() { return fail(ERROR_INVALID_FUNCTION); }
BOOL FileObject::flush() { return TRUE; }
BOOL FileObject::get_times(FILETIME*, FILETIME*, FILETIME*) {
    return fail(ERROR_INVALID_FUNCTION);
}
BOOL FileObject::set_times(const FILETIME*, const FILETIME*, const FILETIME*) {
    return fail(ERROR_INVALID_FUNCTION);
}
BOOL FileObject::final_path(std::u16string&) { return fail(ERROR_INVALID_FUNCTION); }

void register_kernel_route(std::shared_ptr<FileRoute> route) {
    std::lock_guard lock(routes().mutex);
    // Passing null empties the slot. The old route may be destroyed here with the mutex held, so
    // its destructor must not call these functions.
    routes().kernel = std::move(route);
}

void register_pipe_route(std::shared_ptr<FileRoute> route) {
    std::lock_guard lock(routes().mutex);
    routes().pipe = std::move(route);
}

std::shared_ptr<FileRoute> kernel_route() {
    std::lock_guard lock(routes().mutex);
    return routes().kernel;
}

std::shared_ptr<FileRoute> pipe_route() {
    std::lock_guard lock(routes().mutex);
    return routes().pipe;
}

}  // namespace win32
