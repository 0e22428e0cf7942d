// A full machine disk refuses the host's own file writes too.

#include "host_disk_room.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "win32/file_syscalls.h"

namespace machine {
namespace {

std::atomic<bool> disk_full{false};
ssize_t (*write_with_room)(int, const void*, size_t, off_t) = nullptr;

// When fstat fails, the write still goes on to the saved call, which reports its own error.
ssize_t write_unless_full(int fd, const void* buffer, size_t size, off_t offset) {
    struct stat st{};
    if (disk_full.load(std::memory_order_relaxed) && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        errno = ENOSPC;
        return -1;
    }
    return write_with_room(fd, buffer, size, offset);
}

}  // namespace

void watch_host_disk_room() {
    win32::FileSyscalls& calls = win32::file_syscalls();
    // A second call would save this check as its own successor, and each write with room would
    // then recurse without end.
    if (calls.pwrite == write_unless_full) return;
    // Saved before the check is installed, which calls through this pointer.
    write_with_room = calls.pwrite;
    calls.pwrite = write_unless_full;
}

void set_host_disk_full(bool full) { disk_full.store(full, std::memory_order_relaxed); }

}  // namespace machine
