// The libc calls of the file layer, behind one table tests may swap.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "win32/file_syscalls_test_hooks.h"

namespace win32 {
namespace {

// Wraps the libc file calls in a table of function pointers that callers reach through
// `file_syscalls()`. `FailNthCall` replaces the entries for one kind of call with wrappers that
// count calls, fail the chosen ones with a set `errno`, and pass the others to the table saved
// beforehand. Its destructor puts the earlier table back. The table and the fault state are
// global, so a fault reaches every user of the table while it is active.
int sys_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

ssize_t sys_pread(int fd, void* buffer, size_t size, off_t offset) {
    // A negative offset means the descriptor's own position, which the call then advances; zero or
    // more leaves that position alone.
    return offset < 0 ? ::read(fd, buffer, size) : ::pread(fd, buffer, size, offset);
}

ssize_t sys_pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    return offset < 0 ? ::write(fd, buffer, size) : ::pwrite(fd, buffer, size, offset);
}

int sys_rename(const char* from, const char* to, bool replace) {
    // `RENAME_NOREPLACE` makes the existence check and the rename one atomic step, failing with
    // `EEXIST` if the target is there.
    return replace ? ::rename(from, to) : ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

// Copies with explicit offsets from byte 0, so neither descriptor's position matters or moves.
// Returns 0 at end of input, or -1 with `errno` set, possibly after part of the data was written.
int sys_copy(int in, int out) {
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(in, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) return 0;
        // A write may take fewer bytes than asked, so the rest is retried from where it stopped.
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = ::pwrite(out, buffer + put, got - put, offset + put);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            // A write that makes no progress would loop forever, so it is turned into an error.
            if (n == 0) {
                errno = ENOSPC;
                return -1;
            }
            put += n;
        }
        offset += got;
    }
}

// Filled by position, so the order must match the members of `FileSyscalls`.
FileSyscalls live{sys_open, sys_pread, sys_pwrite, ::unlink, sys_rename, ::mkdir,
                  ::rmdir,  ::fsync,   ::ftruncate, sys_copy};

// State of the one active fault; tests run their faults one at a time.
struct Fault {
    FileFault kind;
    unsigned nth;
    int error;
    FaultPersistence persistence;
    std::atomic<unsigned> calls{0};
    FileSyscalls original;
};
Fault fault;

// Counts calls of the active kind and decides whether this one fails. With `nth` 2, call 1 passes
// and call 2 fails; call 3 fails only under `from_then_on`.
bool strike(FileFault kind) {
    if (fault.kind != kind) return false;
    const unsigned call = ++fault.calls;
    const bool hit = call == fault.nth ||
                     (fault.persistence == FaultPersistence::from_then_on && call > fault.nth);
    if (hit) errno = fault.error;
    return hit;
}

int faulty_open(const char* path, int flags, mode_t mode) {
    // The flag is tested first, so opens that cannot create a file are not counted.
    if ((flags & O_CREAT) && strike(FileFault::create)) return -1;
    return fault.original.open(path, flags, mode);
}
ssize_t faulty_pread(int fd, void* buffer, size_t size, off_t offset) {
    if (strike(FileFault::read)) return -1;
    return fault.original.pread(fd, buffer, size, offset);
}
ssize_t faulty_pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    if (strike(FileFault::write)) return -1;
    return fault.original.pwrite(fd, buffer, size, offset);
}
int faulty_unlink(const char* path) {
    if (strike(FileFault::remove)) return -1;
    return fault.original.unlink(path);
}
// Shares its count with `faulty_unlink`: with `nth` 2, one unlink followed by one rmdir makes the
// rmdir fail.
int faulty_rmdir(const char* path) {
    if (strike(FileFault::remove)) return -1;
    return fault.original.rmdir(path);
}
int faulty_copy(int in, int out) {
    if (strike(FileFault::copy)) return -1;
    return fault.original.copy(in, out);
}

}  // namespace

FileSyscalls& file_syscalls() { return live; }

FailNthCall::FailNthCall(FileFault kind, unsigned nth, int error, FaultPersistence persistence)
    : saved_(live) {
    fault.kind = kind;
    fault.nth = nth;
    fault.error = error;
    fault.persistence = persistence;
    fault.calls = 0;
    // Must be copied before the entries below are swapped, or a wrapper would end up calling
    // itself.
    fault.original = live;
    switch (kind) {
    case FileFault::create: live.open = faulty_open; break;
    case FileFault::read: live.pread = faulty_pread; break;
    case FileFault::write: live.pwrite = faulty_pwrite; break;
    case FileFault::remove:
        live.unlink = faulty_unlink;
        live.rmdir = faulty_rmdir;
        break;
    case FileFault::copy: live.copy = faulty_copy; break;
    }
}

FailNthCall::~FailNthCall() { live = saved_; }

}  // namespace win32
