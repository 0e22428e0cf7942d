/*
 * Result codes are plain signed 32-bit numbers whose sign carries the verdict: zero and positive
 * values count as success, negative ones as failure. NT_SUCCESS reads only that sign, so a caller
 * that must tell one outcome from another compares with the named constant instead. The constants
 * are compile-time values without state, and being inline they can be included in many translation
 * units without clashing at link time.
 */
#pragma once
// NTSTATUS values the kernel layer and the driver exchange. They are the
// platform's interop values; user-mode code that maps a status to a Win32
// error includes this header alone.

#include "win32/types.h"

using NTSTATUS = LONG;

// Success here means "not negative", not "finished": STATUS_PENDING (0x103, 259) passes, while
// STATUS_UNSUCCESSFUL (0xC0000001, which is -1073741823 as a signed value) does not. Code that
// needs a completed result has to test for STATUS_PENDING or STATUS_TIMEOUT separately.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

inline constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
// A wait that ran out of time returns this and still passes NT_SUCCESS; STATUS_IO_TIMEOUT below is
// negative and fails it.
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
inline constexpr NTSTATUS STATUS_REPARSE = 0x00000104;
// Positive, so opening an existing directory with OBJ_OPENIF passes NT_SUCCESS, whereas
// STATUS_OBJECT_NAME_COLLISION for a name in use fails it.
inline constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = 0x40000000;
// From 0x80000000 up the literal is unsigned and exceeds the signed range, hence the cast, which
// keeps the bits and makes the value negative. NT_SUCCESS therefore rejects this status even where
// a call such as ZwQueryValueKey has already written the header and part of the data.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
inline constexpr NTSTATUS STATUS_ACCESS_VIOLATION = static_cast<NTSTATUS>(0xC0000005);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000E);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010);
inline constexpr NTSTATUS STATUS_NONEXISTENT_SECTOR = static_cast<NTSTATUS>(0xC0000015);
// Negative, yet not an error when a completion routine returns it: it stops the completion of the
// IRP there, and the routine's side owns the IRP again.
inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = static_cast<NTSTATUS>(0xC0000016);
inline constexpr NTSTATUS STATUS_CONFLICTING_ADDRESSES = static_cast<NTSTATUS>(0xC0000018);
inline constexpr NTSTATUS STATUS_NOT_MAPPED_VIEW = static_cast<NTSTATUS>(0xC0000019);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);
inline constexpr NTSTATUS STATUS_NOT_LOCKED = static_cast<NTSTATUS>(0xC000002A);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
inline constexpr NTSTATUS STATUS_SHARING_VIOLATION = static_cast<NTSTATUS>(0xC0000043);
inline constexpr NTSTATUS STATUS_SECTION_PROTECTION = static_cast<NTSTATUS>(0xC000004E);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056);
inline constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = static_cast<NTSTATUS>(0xC0000061);
inline constexpr NTSTATUS STATUS_INVALID_IMAGE_FORMAT = static_cast<NTSTATUS>(0xC000007B);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
// Stands out of numeric order, so search by value before adding a code; two equal ones would not
// compile as cases of the same switch.
inline constexpr NTSTATUS STATUS_QUOTA_EXCEEDED = static_cast<NTSTATUS>(0xC0000044);
inline constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = static_cast<NTSTATUS>(0xC000009C);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = static_cast<NTSTATUS>(0xC00000A3);
inline constexpr NTSTATUS STATUS_IO_TIMEOUT = static_cast<NTSTATUS>(0xC00000B5);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
inline constexpr NTSTATUS STATUS_BAD_NETWORK_PATH = static_cast<NTSTATUS>(0xC00000BE);
inline constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120);
inline constexpr NTSTATUS STATUS_REGISTRY_CORRUPT = static_cast<NTSTATUS>(0xC000014C);
inline constexpr NTSTATUS STATUS_UNRECOGNIZED_VOLUME = static_cast<NTSTATUS>(0xC000014F);
inline constexpr NTSTATUS STATUS_VOLUME_DISMOUNTED = static_cast<NTSTATUS>(0xC000026E);
// What file systems answer.
inline constexpr NTSTATUS STATUS_NO_MORE_FILES = static_cast<NTSTATUS>(0x80000006);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004);
inline constexpr NTSTATUS STATUS_NO_SUCH_FILE = static_cast<NTSTATUS>(0xC000000F);
inline constexpr NTSTATUS STATUS_END_OF_FILE = static_cast<NTSTATUS>(0xC0000011);
inline constexpr NTSTATUS STATUS_DISK_FULL = static_cast<NTSTATUS>(0xC000007F);
inline constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = static_cast<NTSTATUS>(0xC00000A2);
inline constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BA);
inline constexpr NTSTATUS STATUS_DIRECTORY_NOT_EMPTY = static_cast<NTSTATUS>(0xC0000101);
inline constexpr NTSTATUS STATUS_FILE_CORRUPT_ERROR = static_cast<NTSTATUS>(0xC0000102);
// Shares its low 16 bits with STATUS_PENDING (0x103), as STATUS_FILE_CORRUPT_ERROR does with
// STATUS_TIMEOUT (0x102), so compare whole values and never a masked code.
inline constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = static_cast<NTSTATUS>(0xC0000103);
inline constexpr NTSTATUS STATUS_CANNOT_DELETE = static_cast<NTSTATUS>(0xC0000121);
