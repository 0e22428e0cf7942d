#pragma once
// For tests only: the nth create, write, delete or copy of the platform's
// file call table (win32/file_syscalls.h) fails the way a full disk, a bad
// sector or a denied permission would (CI runs as root, so permissions
// cannot be used for that).

#include "win32/file_syscalls.h"

namespace win32 {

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
