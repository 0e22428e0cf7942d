// Name operations of the file front on real directories and through routes.

#include "win32/file_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "front.h"
#include "local_file.h"
#include "win32/errors.h"
#include "win32/file_syscalls_test_hooks.h"
#include "win32/text.h"

namespace win32 {
namespace {

// Carries out the Windows calls that delete, move, copy, create and remove names, read or set
// attributes and make temp names. Each call first resolves its name. A name on the local route
// goes to POSIX calls and any other to a FileRoute object, while a move or copy that is not
// handled on one side goes through file handles. The inner helpers pass results back as Windows
// error codes, zero for success, and the public calls turn these into a return value plus the last
// error.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a name for deletion, which fails when a holder does not share delete
// or the file is read-only; the open is held while the name changes.
LocalFile::Opened hold_for_delete(const ResolvedPath& path) {
    return LocalFile::open(path, DELETE, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}

// Turns an error code into the Windows convention: zero gives TRUE, and anything else goes through
// fail.
BOOL done(DWORD error) { return error ? fail(error) : TRUE; }

// Runs `local` on a real path, or the route's `routed` on a routed one.
template <class Local, class Routed>
BOOL on_path(LPCWSTR name, Local local, Routed routed, PathUse use = PathUse::name) {
    ResolvedPath path;
    if (const DWORD e = resolve_name(name, path, use)) return fail(e);
    if (path.route == PathRoute::local) return done(local(path));
    // If route_of finds no route, the reason it left in this variable becomes the result and the
    // routed operation is not run.
    DWORD error = ERROR_SUCCESS;
    const auto route = route_of(path, error);
    return done(route ? routed(*route, path.windows) : error);
}

DWORD delete_local(const ResolvedPath& path) {
    struct stat st;
    // lstat looks at the name itself, so a symbolic link is deleted as a link and not judged by
    // what it points to.
    if (::lstat(path.local.c_str(), &st) != 0) return missing_error(path);
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    // The hold lives until the function returns, so the unlink happens while it is still open.
    // Asking for DELETE access is what makes a read-only file or a holder without delete sharing
    // refuse the call.
    const auto held = hold_for_delete(path);
    if (!held.file) return held.error;
    return file_syscalls().unlink(path.local.c_str()) == 0 ? ERROR_SUCCESS : error_from_errno(errno);
}

// Flushes the folder that holds the path, because a rename changes the folder's entries and not
// the file's data. For "/a/b" it opens "/a". For "/b" the slash is at 0 and substr would give an
// empty name, hence the special case for the root.
void sync_folder_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Declared ahead because move_local falls back to it when a rename crosses file systems.
DWORD copy_local(const ResolvedPath& from, const ResolvedPath& to, bool fail_if_exists);

DWORD move_local(const ResolvedPath& from, const ResolvedPath& to, DWORD flags) {
    struct stat st;
    if (::lstat(from.local.c_str(), &st) != 0) return missing_error(from);
    const auto source = hold_for_delete(from);
    if (!source.file) return source.error;
    LocalFile::Opened target;
    if (::lstat(to.local.c_str(), &st) == 0) {
        // An existing target needs the replace flag, and a folder is refused even with it. Only
        // then is the target held, so its read-only state and its holders can block the
        // replacement just as they do for the source.
        if (!(flags & MOVEFILE_REPLACE_EXISTING)) return ERROR_ALREADY_EXISTS;
        if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
        target = hold_for_delete(to);
        if (!target.file) return target.error;
    } else if (to.parent_missing) {
        return ERROR_PATH_NOT_FOUND;
    }
    const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
    // The replace choice is passed on to the rename as well, since a target may appear after the
    // lstat above. Without replace this comes back as EEXIST and is reported as already existing.
    if (file_syscalls().rename(from.local.c_str(), to.local.c_str(), replace) != 0) {
        const int e = errno;
        if (e == EEXIST) return ERROR_ALREADY_EXISTS;
        // Only EXDEV, a rename between file systems, may turn into copy and delete, and only if
        // the caller allowed copying. The source is unlinked after the copy has succeeded, so a
        // failed copy leaves it in place.
        if (e != EXDEV || !(flags & MOVEFILE_COPY_ALLOWED)) return error_from_errno(e);
        if (const DWORD copied = copy_local(from, to, !replace)) return copied;
        if (file_syscalls().unlink(from.local.c_str()) != 0) return error_from_errno(errno);
    }
    if (flags & MOVEFILE_WRITE_THROUGH) sync_folder_of(to.local);
    return ERROR_SUCCESS;
}

DWORD copy_local(const ResolvedPath& from, const ResolvedPath& to, bool fail_if_exists) {
    // Delete sharing lets this open succeed while move_local still has its own DELETE hold on the
    // same source. The source is opened and checked before the target, so a missing source or a
    // folder neither creates nor truncates the target.
    auto source = LocalFile::open(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  OPEN_EXISTING, 0);
    if (!source.file) return source.error;
    if (source.file->directory()) return ERROR_ACCESS_DENIED;
    auto target = LocalFile::open(to, GENERIC_WRITE, 0, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS, 0);
    if (!target.file) return target.error;
    struct stat st;
    DWORD error = ERROR_SUCCESS;
    if (::fstat(source.file->fd(), &st) != 0 ||
        file_syscalls().copy(source.file->fd(), target.file->fd()) != 0)
        error = error_from_errno(errno);
    if (!error) {
        // The times are set after the data is written, because writing would move the write time
        // again. The values come from the fstat made before the copy.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(target.file->fd(), times);
        // Write permission is taken away last, once the content is in place. A source mode of 0444
        // gives 0444 on the target.
        if (is_read_only(st)) ::fchmod(target.file->fd(), st.st_mode & ~0222 & 07777);
        return ERROR_SUCCESS;
    }
    file_syscalls().unlink(to.local.c_str());  // no half copy stays behind
    return error;
}

// Copy through the front between different routes, for moves and copies
// that cross from real directories to routed volumes.
DWORD copy_by_handles(LPCWSTR from, LPCWSTR to, bool fail_if_exists) {
    const HANDLE in = CreateFileW(from, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return GetLastError();
    // Opened after the source, so a source that cannot be read leaves the target untouched.
    const HANDLE out = CreateFileW(to, GENERIC_WRITE, 0, nullptr,
                                   fail_if_exists ? CREATE_NEW : CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        // Saved before CloseHandle, which may change the last error.
        const DWORD e = GetLastError();
        CloseHandle(in);
        return e;
    }
    DWORD error = ERROR_SUCCESS;
    char buffer[65536];
    for (;;) {
        DWORD got = 0, put = 0;
        if (!ReadFile(in, buffer, sizeof buffer, &got, nullptr)) error = GetLastError();
        // A successful read of zero bytes marks the end of the source.
        if (error || got == 0) break;
        if (!WriteFile(out, buffer, got, &put, nullptr)) error = GetLastError();
        if (error) break;
    }
    FILETIME write_time{};
    if (!error && GetFileTime(in, nullptr, nullptr, &write_time))
        SetFileTime(out, nullptr, nullptr, &write_time);
    CloseHandle(in);
    CloseHandle(out);
    // Deletes the partial target only after its handle is closed, since that handle was opened
    // with no sharing and would block the delete. The first error is returned, not that of the
    // delete.
    if (error) DeleteFileW(to);
    return error;
}

DWORD create_directory_local(const ResolvedPath& path) {
    if (file_syscalls().mkdir(path.local.c_str(), 0777) == 0) return ERROR_SUCCESS;
    // For mkdir, ENOENT means that a parent folder is missing, so it is reported as a missing path
    // and not a missing file.
    return errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_from_errno(errno);
}

DWORD remove_directory_local(const ResolvedPath& path) {
    struct stat st;
    if (::lstat(path.local.c_str(), &st) != 0) return missing_error(path);
    if (!S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
    return file_syscalls().rmdir(path.local.c_str()) == 0 ? ERROR_SUCCESS : error_from_errno(errno);
}

DWORD set_attributes_local(const ResolvedPath& path, DWORD attributes) {
    struct stat st;
    if (::stat(path.local.c_str(), &st) != 0) return missing_error(path);
    // Folders accept the call without any change to their mode.
    if (S_ISDIR(st.st_mode)) return ERROR_SUCCESS;
    // Setting read-only clears all write bits, so 0644 becomes 0444. Clearing it gives write
    // permission back to the owner alone, so 0444 becomes 0644. A file that is already writable
    // keeps its mode.
    const mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (st.st_mode & ~0222)
                        : is_read_only(st)                     ? (st.st_mode | 0200)
                                                               : st.st_mode;
    return ::chmod(path.local.c_str(), mode & 07777) == 0 ? ERROR_SUCCESS : error_from_errno(errno);
}

}  // namespace
}  // namespace win32

using namespace win32;

BOOL DeleteFileW(LPCWSTR name) {
    return on_path(name, delete_local,
                   [](FileRoute& r, const std::u16string& p) { return r.delete_file(p); });
}

BOOL MoveFileW(LPCWSTR existing, LPCWSTR new_name) {
    // A plain move may copy across volumes but does not replace an existing target.
    return MoveFileExW(existing, new_name, MOVEFILE_COPY_ALLOWED);
}

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR new_name, DWORD flags) {
    ResolvedPath from, to;
    if (const DWORD e = resolve_name(existing, from)) return fail(e);
    if (const DWORD e = resolve_name(new_name, to)) return fail(e);
    const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
    if (from.route == PathRoute::local && to.route == PathRoute::local)
        return done(move_local(from, to, flags));
    if (from.route == PathRoute::kernel && to.route == PathRoute::kernel) {
        DWORD error = ERROR_SUCCESS;
        const auto route = route_of(from, error);
        return done(route ? route->move(from.windows, to.windows, replace) : error);
    }
    // Reached when the two names are not both local or both kernel, so no single rename can do the
    // move.
    if (!(flags & MOVEFILE_COPY_ALLOWED)) return fail(ERROR_NOT_SAME_DEVICE);
    // The source is deleted only after the whole copy has succeeded.
    if (const DWORD e = copy_by_handles(existing, new_name, !replace)) return fail(e);
    return DeleteFileW(existing);
}

BOOL CopyFileW(LPCWSTR existing, LPCWSTR new_name, BOOL fail_if_exists) {
    ResolvedPath from, to;
    if (const DWORD e = resolve_name(existing, from)) return fail(e);
    if (const DWORD e = resolve_name(new_name, to)) return fail(e);
    if (from.route == PathRoute::local && to.route == PathRoute::local)
        return done(copy_local(from, to, fail_if_exists));
    const DWORD e = copy_by_handles(existing, new_name, fail_if_exists);
    // Copying reports an existing target as ERROR_FILE_EXISTS, so the other code for the same
    // state is translated.
    return done(e == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : e);
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
    return on_path(path, create_directory_local,
                   [](FileRoute& r, const std::u16string& p) { return r.create_directory(p); });
}

BOOL RemoveDirectoryW(LPCWSTR path) {
    return on_path(path, remove_directory_local,
                   [](FileRoute& r, const std::u16string& p) { return r.remove_directory(p); });
}

DWORD GetFileAttributesW(LPCWSTR name) {
    // Stays at the invalid value unless a query succeeds. The result of on_path is not needed,
    // because keep stores the attributes and on_path sets the last error.
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    auto keep = [&](DWORD e, const FileEntry& facts) {
        if (!e) attributes = facts.attributes;
        return e;
    };
    on_path(
        name,
        [&](const ResolvedPath& path) {
            FileEntry facts;
            const DWORD e = query_local(path.local, facts);
            return keep(e == ERROR_FILE_NOT_FOUND ? missing_error(path) : e, facts);
        },
        [&](FileRoute& r, const std::u16string& p) {
            FileEntry facts;
            return keep(r.query(p, facts), facts);
        });
    return attributes;
}

BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) {
    return on_path(
        name, [&](const ResolvedPath& path) { return set_attributes_local(path, attributes); },
        [&](FileRoute& r, const std::u16string& p) { return r.set_attributes(p, attributes); });
}

UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR temp_file_name) {
    if (!path || !temp_file_name) return fail(ERROR_INVALID_PARAMETER), 0;
    std::u16string base(path, text_length(path, MAX_PATH + 1));
    // The limit is 260 - 14 = 246 characters. The longest result is then 246 + 1 separator + 3
    // prefix + 4 hex digits + 4 for ".TMP" = 258, which leaves room for the terminator.
    if (base.size() > MAX_PATH - 14) return fail(ERROR_BUFFER_OVERFLOW), 0;
    if (!base.empty() && base.back() != u'\\' && base.back() != u'/') base += u'\\';
    base += std::u16string(prefix ? prefix : u"", prefix ? text_length(prefix, 3) : 0);
    auto name_of = [&](UINT number) {
        static const char16_t digits[] = u"0123456789ABCDEF";
        std::u16string hex;
        // Puts the lowest digit in first and each later one before it, without padding: 0x1A2B
        // gives "1A2B" and 5 gives "5".
        for (UINT n = number & 0xFFFF; n; n >>= 4) hex.insert(hex.begin(), digits[n & 15]);
        return base + hex + u".TMP";
    };
    // A number given by the caller only forms the name. No file is created and an existing one is
    // not looked for.
    if (unique != 0) {
        copy_text(temp_file_name, MAX_PATH, std::u16string_view(name_of(unique)));
        return unique & 0xFFFF;
    }
    // Shared by all calls in the process. The atomic step gives concurrent callers different
    // values, and the random start makes it unlikely that processes walk the same numbers.
    static std::atomic<UINT> counter{static_cast<UINT>(std::random_device{}())};
    for (int tries = 0; tries < 0x10000; ++tries) {
        UINT number = counter++ & 0xFFFF;
        // Zero is the failure result of this function, so it cannot be used as a number.
        if (number == 0) number = 1;
        const std::u16string name = name_of(number);
        // CREATE_NEW tests and claims the name in one step, so two callers cannot both get it.
        const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            copy_text(temp_file_name, MAX_PATH, std::u16string_view(name));
            // Clears the error that earlier taken names may have left.
            SetLastError(ERROR_SUCCESS);
            return number;
        }
        // Only a taken name is worth another number. Other errors end the search and stay as the
        // last error.
        if (GetLastError() != ERROR_FILE_EXISTS) return 0;
    }
    return fail(ERROR_FILE_EXISTS), 0;
}
