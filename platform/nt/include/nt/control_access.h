#pragma once
// What the I/O manager asks of a handle before a user-mode caller's request
// reaches any driver or file system. A device or file-system control: the
// access the code names in its bits 14-15 (FILE_READ_ACCESS needs
// FILE_READ_DATA granted, FILE_WRITE_ACCESS FILE_WRITE_DATA, both both), and
// no request meant for kernel callers alone (answers that hold kernel
// addresses or routines). Locking, unlocking and dismounting a volume are
// the file system's to judge on a handle it opened (a file's handle is no
// volume's, whatever its access); on a device opened directly, which no file
// system sees (a volume opened only for its attributes), they need a handle
// opened to read or write, so such a handle takes no volume. A read,
// write, listing or information request: the access its kind names
// (check_request_access below).

#include "nt/types.h"

namespace nt {

// STATUS_ACCESS_DENIED or STATUS_SUCCESS; a KernelMode request always passes.
// `file_system_open`: the handle's open went to a file system (the file
// object has a VPB).
NTSTATUS check_control_access(ULONG code, ACCESS_MASK granted, KPROCESSOR_MODE mode,
                              bool file_system_open);

// A request of `major` (with its information class where it has one): a
// read needs FILE_READ_DATA, a write or flush FILE_WRITE_DATA or
// FILE_APPEND_DATA, a listing FILE_LIST_DIRECTORY; a file's times and
// attributes FILE_READ_ATTRIBUTES to read and FILE_WRITE_ATTRIBUTES to set, a
// rename or delete DELETE, its size FILE_WRITE_DATA; the other classes and
// the volume's information nothing. STATUS_ACCESS_DENIED or STATUS_SUCCESS;
// a KernelMode request always passes.
NTSTATUS check_request_access(UCHAR major, ULONG information_class, ACCESS_MASK granted,
                              KPROCESSOR_MODE mode);

}  // namespace nt
