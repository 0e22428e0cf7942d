#pragma once
// For tests only: the libc calls the file layer makes go through one table,
// so a test can make the nth create, write, delete or copy fail the way a
// full disk, a bad sector or a denied permission would (CI runs as root, so permissions
// cannot be used for that).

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

enum class FileFault { create, read, write, remove, copy };
enum class FaultPersistence { once, from_then_on };

// While alive, the `nth` (1-based) call of the kind fails with `error`
// (errno), once or from then on. "create" counts opens that may create,
// "remove" counts unlinks and rmdirs. Restores the table when destroyed.
class FailNthCall {
public:
    FailNthCall(FileFault kind, unsigned nth, int error,
                FaultPersistence persistence = FaultPersistence::once);
    ~FailNthCall();
    FailNthCall(const FailNthCall&) = delete;
    FailNthCall& operator=(const FailNthCall&) = delete;

private:
    FileSyscalls saved_;
};

}  // namespace win32
