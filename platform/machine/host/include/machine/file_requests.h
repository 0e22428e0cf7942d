#pragma once
// Requests on an open kernel file handle, built as the I/O manager builds
// them for NtReadFile, NtQueryInformationFile and friends, sent to the
// device the file object belongs to and waited for. Buffers are the
// caller's: reads and writes, directory queries and METHOD_NEITHER FSCTLs
// use them in place (UserBuffer), information requests through
// AssociatedIrp.SystemBuffer. Volume information travels in the
// QueryFile parameters (length and class). Calls run at PASSIVE_LEVEL on
// the live kernel; `done` is the request's Information.

#include <cstdint>
#include <string_view>

#include "nt/file_information.h"
#include "nt/file_object.h"

namespace machine {

NTSTATUS read_file(HANDLE file, std::uint64_t offset, void* data, ULONG bytes, ULONG_PTR& done);
NTSTATUS write_file(HANDLE file, std::uint64_t offset, const void* data, ULONG bytes,
                    ULONG_PTR& done);
NTSTATUS query_file(HANDLE file, FILE_INFORMATION_CLASS what, void* out, ULONG length,
                    ULONG_PTR& done);
NTSTATUS set_file(HANDLE file, FILE_INFORMATION_CLASS what, const void* in, ULONG length,
                  bool replace_if_exists = false);
NTSTATUS query_volume(HANDLE file, FS_INFORMATION_CLASS what, void* out, ULONG length,
                      ULONG_PTR& done);
// FileBothDirectoryInformation entries; the pattern is taken at the first
// call or with `restart`.
NTSTATUS query_directory(HANDLE folder, std::u16string_view pattern, bool restart, void* out,
                         ULONG length, ULONG_PTR& done);
NTSTATUS flush_file(HANDLE file);
// IRP_MJ_FILE_SYSTEM_CONTROL (user request) with the buffers of its method.
NTSTATUS fs_control(HANDLE file, ULONG code, const void* in, ULONG in_length, void* out,
                    ULONG out_length, ULONG_PTR& done);
// IRP_MJ_DEVICE_CONTROL to the file's device stack.
NTSTATUS device_control(HANDLE file, ULONG code, const void* in, ULONG in_length, void* out,
                        ULONG out_length, ULONG_PTR& done);

}  // namespace machine
