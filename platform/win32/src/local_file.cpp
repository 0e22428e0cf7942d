// CreateFileW and the I/O calls on real files.

#include "local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <string>

#include "share_lock.h"
#include "win32/errors.h"
#include "win32/file_syscalls_test_hooks.h"
#include "win32/files.h"

namespace win32 {
namespace {

// Opens real files by Windows rules and carries out reads, writes, seeks, times and naming on the
// descriptor. An open goes through fixed stages: the request is checked against the name as it
// stands, the descriptor is opened, the share claim is taken, and only then is an old file
// truncated. A failure after the descriptor is open removes a file this call made. The object
// remembers which access was asked for and tests it before reading or writing, and its mutex
// guards the cached final name.
constexpr LONGLONG kEpochOffset = 11644473600LL;  // seconds from 1601 to 1970
inline constexpr DWORD ERROR_NEGATIVE_SEEK_VALUE = 131;

bool wants_read(DWORD access) {
    return access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA | FILE_EXECUTE);
}
bool wants_write(DWORD access) {
    return access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
}
// True when appending is the sole write right. A broader write right beside it lets the caller
// choose offsets, which O_APPEND would override.
bool only_appends(DWORD access) {
    return (access & FILE_APPEND_DATA) &&
           !(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA));
}
// DELETE counts as a change, so a read-only file refuses it even when no write right is asked for.
bool changes_file(DWORD access, DWORD disposition) {
    return wants_write(access) || (access & (DELETE | GENERIC_ALL)) ||
           disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
}

int open_flags(DWORD access, DWORD flags, bool directory) {
    int f = O_CLOEXEC;
    // A directory cannot be opened for writing, so the access asked for does not matter here.
    if (directory) return f | O_RDONLY | O_DIRECTORY;
    const bool r = wants_read(access), w = wants_write(access);
    // A request with neither right still needs a descriptor and gets a read-only one; read() then
    // refuses through can_read_.
    f |= r && w ? O_RDWR : w ? O_WRONLY : O_RDONLY;
    if (only_appends(access)) f |= O_APPEND;
    if (flags & (FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING)) f |= O_DSYNC;
    return f;
}

DWORD open_error(int e, const ResolvedPath& path) {
    if (e == ENOENT) return missing_error(path);
    if (e == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    if (e == EEXIST) return ERROR_FILE_EXISTS;
    return error_from_errno(e);
}

// Opens the name, creating it as the disposition says; `created` tells
// whether this call made it.
int open_name(const ResolvedPath& path, int flags, DWORD disposition, mode_t mode, bool& created,
              int& error) {
    auto& sys = file_syscalls();
    created = false;
    const char* name = path.local.c_str();
    const bool may_create = disposition == CREATE_NEW || disposition == CREATE_ALWAYS ||
                            disposition == OPEN_ALWAYS;
    if (may_create) {
        // O_EXCL makes creating the file and knowing who created it one atomic step. The later
        // unlink on failure relies on `created` being exact.
        const int fd = sys.open(name, flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0) return created = true, fd;
        // An existing name is final only for CREATE_NEW; the other two dispositions go on to a
        // plain open.
        if (errno != EEXIST || disposition == CREATE_NEW) return error = errno, -1;
    }
    const int fd = sys.open(name, flags, 0);
    if (fd < 0) error = errno;
    return fd;
}

}  // namespace

bool is_read_only(const struct stat& st) {
    return !S_ISDIR(st.st_mode) && (st.st_mode & 0222) == 0;
}

// Counts 100-nanosecond ticks from 1601, so the Unix epoch itself becomes 116444736000000000.
// Nanoseconds below a whole tick are dropped.
FILETIME to_filetime(const struct timespec& t) {
    const ULONGLONG ticks = static_cast<ULONGLONG>(t.tv_sec + kEpochOffset) * 10000000ULL +
                            static_cast<ULONGLONG>(t.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The remainder is taken before the epoch is subtracted, so a time before 1970 gets negative
// seconds but a nanosecond part that is still in range. A remainder of 5000000 ticks becomes
// 500000000 nanoseconds.
struct timespec from_filetime(const FILETIME& t) {
    const ULONGLONG ticks = (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(ticks / 10000000ULL) - kEpochOffset;
    ts.tv_nsec = static_cast<long>(ticks % 10000000ULL) * 100;
    return ts;
}

DWORD missing_error(const ResolvedPath& path) {
    return path.parent_missing ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
}

DWORD query_local(const std::string& path, FileEntry& facts) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return error_from_errno(errno);
    // A link is followed here, so the facts are its target's; a dangling link fails with the error
    // from stat.
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return error_from_errno(errno);
    facts.attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY
                       : is_read_only(st)  ? FILE_ATTRIBUTE_READONLY
                                           : FILE_ATTRIBUTE_NORMAL;
    facts.size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
    // The inode's change time serves as creation time, so a change of mode or contents moves it.
    facts.creation = to_filetime(st.st_ctim);
    facts.last_access = to_filetime(st.st_atim);
    facts.last_write = to_filetime(st.st_mtim);
    return ERROR_SUCCESS;
}

namespace {

// Whether the request may go on with the name as it is now.
DWORD check_request(const ResolvedPath& path, DWORD access, DWORD disposition, DWORD flags,
                    bool& directory) {
    // The range test relies on the dispositions being consecutive numbers. Truncation also demands
    // a write right.
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
        (disposition == TRUNCATE_EXISTING && !wants_write(access)))
        return ERROR_INVALID_PARAMETER;
    struct stat st;
    const bool exists = ::stat(path.local.c_str(), &st) == 0;
    directory = exists && S_ISDIR(st.st_mode);
    if (directory) {
        if (disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
        // A folder can be opened but not replaced: it needs backup semantics and a disposition
        // that would not empty it.
        const bool folder_open = (flags & FILE_FLAG_BACKUP_SEMANTICS) &&
                                 disposition != CREATE_ALWAYS && disposition != TRUNCATE_EXISTING;
        return folder_open ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    }
    // Folders have already returned, so the name is a plain file or nothing. Either way it ends
    // here, and no file is created from a name that ends in a separator.
    if (path.trailing_separator) return exists ? ERROR_INVALID_NAME : missing_error(path);
    // CREATE_NEW is let through so that open_name reports the file as existing, not as access
    // denied.
    const bool refused = exists && is_read_only(st) && disposition != CREATE_NEW &&
                         changes_file(access, disposition);
    return refused ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

// Share locks need a descriptor open for reading; a write-only open gets a
// second one. When even that cannot be had (an unprivileged caller on a file
// it may not read), the open takes no part in sharing: -1.
int share_descriptor(const ResolvedPath& path, int fd, DWORD access, bool directory, int& extra) {
    extra = -1;
    if (directory || wants_read(access) || !shares_access(access)) return fd;
    extra = ::open(path.local.c_str(), O_RDONLY | O_CLOEXEC);
    return extra;
}

// After the share check: truncation and the read-only attribute of a new file.
DWORD finish_open(int fd, bool created, DWORD disposition, DWORD flags) {
    // A file made by this call is already empty.
    const bool truncate = !created && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
    if (truncate && file_syscalls().ftruncate(fd, 0) != 0) return error_from_errno(errno);
    struct stat st;
    // The mode is read back because the umask has already shaped it: 0644 becomes 0444. The
    // descriptor keeps its write access, so the creator can still fill the file.
    if (created && (flags & FILE_ATTRIBUTE_READONLY) && ::fstat(fd, &st) == 0)
        ::fchmod(fd, st.st_mode & ~0222);
    return ERROR_SUCCESS;
}

}  // namespace

LocalFile::Opened LocalFile::open(const ResolvedPath& path, DWORD access, DWORD share,
                                  DWORD disposition, DWORD flags, mode_t create_mode) {
    Opened result;
    bool directory = false;
    if ((result.error = check_request(path, access, disposition, flags, directory))) return result;
    bool created = false;
    int error = 0;
    const int fd = open_name(path, open_flags(access, flags, directory), disposition, create_mode,
                             created, error);
    if (fd < 0) {
        result.error = open_error(error, path);
        return result;
    }
    int extra = -1;
    const int share_fd = share_descriptor(path, fd, access, directory, extra);
    // From here the object owns both descriptors, so each later return with an error closes them.
    std::shared_ptr<LocalFile> file(new LocalFile(fd, extra, directory, wants_read(access),
                                                  wants_write(access), path.local));
    // Truncating only after the share check: a holder that refused writers keeps its data.
    if (share_fd >= 0) result.error = acquire_share(share_fd, access, share);
    if (!result.error) result.error = finish_open(fd, created, disposition, flags);
    if (result.error) {
        if (created) file_syscalls().unlink(path.local.c_str());
        return result;
    }
    result.existed = !created;
    result.file = std::move(file);
    return result;
}

LocalFile::~LocalFile() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    ::close(fd_);
}

// Repeats short reads until the size is met or the file ends, so TRUE with `done` below `size`
// means end of file. After an error `done` still holds the bytes already read.
BOOL LocalFile::read(void* buffer, DWORD size, DWORD& done, const std::uint64_t* at) {
    done = 0;
    if (!can_read_ || directory_) return fail(ERROR_ACCESS_DENIED);
    auto* out = static_cast<char*>(buffer);
    while (done < size) {
        // The offset follows the progress: starting at 100 with 30 bytes done, the next read is at
        // 130.
        const off_t offset = at ? static_cast<off_t>(*at + done) : -1;
        const ssize_t n = file_syscalls().pread(fd_, out + done, size - done, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno();
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    return TRUE;
}

// Repeats partial writes, so TRUE means everything was written. On failure `done` tells how much
// went out before it.
BOOL LocalFile::write(const void* buffer, DWORD size, DWORD& done, const std::uint64_t* at) {
    done = 0;
    if (!can_write_ || directory_) return fail(ERROR_ACCESS_DENIED);
    const auto* in = static_cast<const char*>(buffer);
    while (done < size) {
        const off_t offset = at ? static_cast<off_t>(*at + done) : -1;
        const ssize_t n = file_syscalls().pwrite(fd_, in + done, size - done, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno();
        // A device that takes nothing would hold the caller here for ever.
        if (n == 0) return fail(ERROR_DISK_FULL);
        done += static_cast<DWORD>(n);
    }
    return TRUE;
}

BOOL LocalFile::seek(LONGLONG distance, DWORD method, LONGLONG& position) {
    // The methods are 0 to 2 and the type is unsigned, so one comparison covers the range.
    if (method > FILE_END) return fail(ERROR_INVALID_PARAMETER);
    const off_t base = method == FILE_BEGIN ? 0 : ::lseek(fd_, 0, method == FILE_CURRENT ? SEEK_CUR : SEEK_END);
    if (base < 0) return fail_errno();
    // Tested before lseek so that the caller gets the specific Windows error. From position 100, a
    // distance of -30 gives 70, while -130 is refused.
    if ((distance < 0 && base + distance < 0)) return fail(ERROR_NEGATIVE_SEEK_VALUE);
    const off_t now = ::lseek(fd_, base + distance, SEEK_SET);
    if (now < 0) return fail_errno();
    position = now;
    return TRUE;
}

BOOL LocalFile::size(LONGLONG& size) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fail_errno();
    size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    return TRUE;
}

// Cuts or extends the file at the current position, so the caller seeks first. An extended part
// reads as zeros.
BOOL LocalFile::set_end() {
    if (!can_write_ || directory_) return fail(ERROR_ACCESS_DENIED);
    const off_t here = ::lseek(fd_, 0, SEEK_CUR);
    if (here < 0 || file_syscalls().ftruncate(fd_, here) != 0) return fail_errno();
    return TRUE;
}

BOOL LocalFile::flush() {
    // A folder may be flushed without write access; fsync on it makes its entries durable.
    if (!can_write_ && !directory_) return fail(ERROR_ACCESS_DENIED);
    return file_syscalls().fsync(fd_) == 0 ? TRUE : fail_errno();
}

BOOL LocalFile::get_times(FILETIME* creation, FILETIME* access, FILETIME* write) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fail_errno();
    if (creation) *creation = to_filetime(st.st_ctim);
    if (access) *access = to_filetime(st.st_atim);
    if (write) *write = to_filetime(st.st_mtim);
    return TRUE;
}

// The descriptor's own link in /proc follows renames; a file with no link
// left has no path to give. While the name it was opened by still leads to
// it, that name is the answer and /proc is not asked (a held log asks before
// each line); the Windows form of the last answer is kept.
BOOL LocalFile::final_path(std::u16string& path) {
    struct stat held, named;
    {
        // Asked again: one look at the opened name, which leads to the held
        // file if it has the held inode (not reused while the file is open).
        std::unique_lock hold(final_name_lock_);
        // Only an answer that came from the opened name takes this short way; one that came from
        // /proc is worked out again.
        if (held_known_ && final_real_ == path_) {
            const dev_t dev = held_dev_;
            const ino_t ino = held_ino_;
            // The lock is released during stat, which may be slow; the device and inode were
            // copied out for that reason.
            hold.unlock();
            if (::stat(path_.c_str(), &named) == 0 && named.st_dev == dev && named.st_ino == ino) {
                hold.lock();
                // Another thread may have stored a different name while the lock was free.
                if (final_real_ == path_) {
                    path = final_windows_;
                    return TRUE;
                }
            }
        }
    }
    if (::fstat(fd_, &held) != 0) return fail_errno();
    // Without this test, /proc would give the old path with a deleted mark added.
    if (held.st_nlink == 0) return fail(ERROR_FILE_NOT_FOUND);
    std::string real = path_;
    // Device and inode together identify a file, so another file now standing at the old name is
    // not mistaken for the held one.
    if (::stat(path_.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
        char link[PATH_MAX];
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        const ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
        if (n < 0) return fail_errno();
        // readlink cuts a long path silently and adds no terminator, so a full buffer is treated
        // as too long.
        if (std::size_t(n) >= sizeof link) return fail(ERROR_FILENAME_EXCED_RANGE);
        real.assign(link, std::size_t(n));
    }
    std::lock_guard hold(final_name_lock_);
    held_known_ = true;
    held_dev_ = held.st_dev;
    held_ino_ = held.st_ino;
    // The conversion is repeated only when the real path has changed.
    if (real != final_real_) {
        final_windows_ = windows_form_of(real);
        // Only a drive path gets the prefix: C:\logs\a.txt becomes \\?\C:\logs\a.txt.
        if (final_windows_.size() >= 2 && final_windows_[1] == u':')
            final_windows_.insert(0, u"\\\\?\\");
        // Moved last, because the conversion above still reads `real`.
        final_real_ = std::move(real);
    }
    path = final_windows_;
    return TRUE;
}

// The creation time is accepted but not applied, since futimens sets only access and modification
// times.
BOOL LocalFile::set_times(const FILETIME*, const FILETIME* access, const FILETIME* write) {
    auto pick = [](const FILETIME* t) {
        struct timespec ts {};
        // UTIME_OMIT makes futimens leave that time alone. Null, all ones and all zeros each
        // select it.
        ts.tv_nsec = UTIME_OMIT;
        const bool keep = !t || (t->dwLowDateTime == 0xFFFFFFFF && t->dwHighDateTime == 0xFFFFFFFF) ||
                          (t->dwLowDateTime == 0 && t->dwHighDateTime == 0);
        return keep ? ts : from_filetime(*t);
    };
    const struct timespec times[2] = {pick(access), pick(write)};
    return ::futimens(fd_, times) == 0 ? TRUE : fail_errno();
}

}  // namespace win32
