#pragma once
// What the I/O manager asks of a handle before a user-mode caller's device
// or file-system control request reaches any driver or file system: the
// access the code names in its bits 14-15 (FILE_READ_ACCESS needs
// FILE_READ_DATA granted, FILE_WRITE_ACCESS FILE_WRITE_DATA, both both), and
// no request meant for kernel callers alone (answers that hold kernel
// addresses or routines). Locking, unlocking and dismounting a volume also
// need a handle opened to read or write it, as the file systems require:
// a volume opened only for its attributes is not theirs to take.

#include "nt/types.h"

namespace nt {

// STATUS_ACCESS_DENIED or STATUS_SUCCESS; a KernelMode request always passes.
NTSTATUS check_control_access(ULONG code, ACCESS_MASK granted, KPROCESSOR_MODE mode);

}  // namespace nt
