#pragma once
// The libc calls the platform's file layers make (the Win32 files, the
// event log, the kernel host's log and disk images), behind one table, so a
// test can make one of them fail as a full disk or a bad sector would
// (file_syscalls_test_hooks.h).

#include <sys/types.h>

namespace win32 {

struct FileSyscalls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset);   // offset -1: current
    ssize_t (*pwrite)(int fd, const void* buffer, size_t size, off_t offset);  // -1: current
    int (*unlink)(const char* path);
    int (*rename)(const char* from, const char* to, bool replace);
    int (*mkdir)(const char* path, mode_t mode);
    int (*rmdir)(const char* path);
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, off_t size);
    // Copies the whole of `in` into `out` (both at offset 0).
    int (*copy)(int in, int out);
};

// The live table. Swapping entries is not synchronised with running calls:
// change it only while no other thread uses the file layer.
FileSyscalls& file_syscalls();

}  // namespace win32
