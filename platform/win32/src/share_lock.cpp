// Share-mode locks on reserved bytes (see share_lock.h).

#include "share_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "win32/errors.h"
#include "win32/files.h"

namespace win32 {
namespace {

// Far beyond any file this system writes, below the largest offset.
constexpr off_t kLockBase = 0x7FFFFFFF00000000LL;
constexpr int kKinds = 3;  // read, write, delete

// Each open locks bytes in two groups: base+0 to base+2 for the kinds it uses, base+8 to base+10
// for the kinds it refuses others.
off_t holds_byte(int kind) { return kLockBase + kind; }
off_t refuses_byte(int kind) { return kLockBase + 8 + kind; }

unsigned access_kinds(DWORD access) {
    unsigned kinds = 0;
    if (access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA | FILE_EXECUTE))
        kinds |= 1;
    if (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) kinds |= 2;
    if (access & (GENERIC_ALL | DELETE)) kinds |= 4;
    return kinds;
}

unsigned share_kinds(DWORD share) {
    return (share & FILE_SHARE_READ ? 1 : 0) | (share & FILE_SHARE_WRITE ? 2 : 0) |
           (share & FILE_SHARE_DELETE ? 4 : 0);
}

// Does another open description hold a lock on the byte?
bool taken(int fd, off_t byte, bool& failed) {
    struct flock lock {};
    // Holders take read locks, which a read probe wouldn't conflict with; a write probe meets
    // them. F_OFD_GETLK reports F_UNLCK when the lock would be granted.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) {
        failed = true;
        return false;
    }
    return lock.l_type != F_UNLCK;
}

bool take(int fd, off_t byte) {
    struct flock lock {};
    // Read locks let several openers hold the same byte at once. They belong to the open file
    // description and go when it is closed.
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Makes the checks and the locking in acquire_share() one step; without it two openers could both
// find the bytes free and both take them.
class Gate {
public:
    explicit Gate(int fd) : fd_(fd) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~Gate() { ::flock(fd_, LOCK_UN); }

private:
    int fd_;
};

}  // namespace

bool shares_access(DWORD access) { return access_kinds(access) != 0; }

DWORD acquire_share(int fd, DWORD access, DWORD share) {
    const unsigned mine = access_kinds(access);
    if (!mine) return ERROR_SUCCESS;
    // Reading with FILE_SHARE_READ gives mine 1 and refused 6, so it locks base+0, base+9 and
    // base+10. A later writer finds base+9 taken and gets the sharing violation.
    const unsigned refused = ~share_kinds(share) & 7u;
    Gate gate(fd);
    bool failed = false;
    for (int k = 0; k < kKinds; ++k) {
        const unsigned bit = 1u << k;
        if ((mine & bit) && taken(fd, refuses_byte(k), failed)) return ERROR_SHARING_VIOLATION;
        if ((refused & bit) && taken(fd, holds_byte(k), failed)) return ERROR_SHARING_VIOLATION;
    }
    if (failed) return error_from_errno(errno);
    for (int k = 0; k < kKinds; ++k) {
        const unsigned bit = 1u << k;
        if ((mine & bit) && !take(fd, holds_byte(k))) return error_from_errno(errno);
        if ((refused & bit) && !take(fd, refuses_byte(k))) return error_from_errno(errno);
    }
    return ERROR_SUCCESS;
}

}  // namespace win32
