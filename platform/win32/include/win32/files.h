#pragma once
// Opening files and reading, writing, sizing and timing open files: one
// front for every backend. Real directories are served here; the kernel and
// pipe routes (file_route.h) serve the rest with the same calls. Share modes
// hold across threads and processes; a read-only file (see
// SetFileAttributesW) refuses writing opens with ERROR_ACCESS_DENIED even
// for root. All calls are thread-safe and set the last error on failure.

#include "win32/handles.h"
#include "win32/time.h"
#include "win32/types.h"

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;
inline constexpr DWORD FILE_READ_EA = 0x0008;
inline constexpr DWORD FILE_WRITE_EA = 0x0010;
inline constexpr DWORD FILE_EXECUTE = 0x0020;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;

inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Dispositions: CREATE_NEW fails with ERROR_FILE_EXISTS on an existing
// name; CREATE_ALWAYS and OPEN_ALWAYS succeed on one with last error
// ERROR_ALREADY_EXISTS (else 0); OPEN_EXISTING and TRUNCATE_EXISTING fail
// with ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND when a folder on the way is
// missing). Folders open only with FILE_FLAG_BACKUP_SEMANTICS. An open whose
// access the holders do not share, or whose share excludes a holder's
// access, fails with ERROR_SHARING_VIOLATION. Security attributes and the
// template are ignored.
HANDLE CreateFileW(LPCWSTR file_name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);

// With an OVERLAPPED the transfer happens at its offset (the handle's position
// is left alone) and completes before returning. A read at or past the end
// succeeds with 0 bytes; a short count is not an error.
// The one exception: a read with an OVERLAPPED on a pipe opened with
// FILE_FLAG_OVERLAPPED that finds no message waiting stays pending (FALSE
// with ERROR_IO_PENDING; the OVERLAPPED's event, which such a read must
// have, else ERROR_INVALID_PARAMETER, is reset) and completes when a message
// or the server's end comes: the OVERLAPPED filled and its event set. A read
// that completes at once sets the event too. One read may be pending on a
// handle at a time; closing the handle cancels it.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written,
               LPOVERLAPPED overlapped);
// The outcome of a transfer made with `overlapped`: TRUE with the count, or
// FALSE with its error (and the count of ERROR_MORE_DATA). Still pending:
// FALSE with ERROR_IO_INCOMPLETE, or with `wait` blocks on its event first.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);
// Ends the transfers the calling thread left pending on the handle: each
// completes with ERROR_OPERATION_ABORTED, its buffer no longer written (one
// that was completing keeps its outcome). The handle stays usable.
BOOL CancelIo(HANDLE file);
// The same for the transfers any thread left pending on the handle (all of
// them: `overlapped` is not looked at). Nothing pending is fine.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distance_high, DWORD method);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position,
                      DWORD method);
DWORD GetFileSize(HANDLE file, LPDWORD size_high);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* last_access, FILETIME* last_write);
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* last_access,
                 const FILETIME* last_write);

inline constexpr DWORD FILE_NAME_NORMALIZED = 0x0;
inline constexpr DWORD VOLUME_NAME_DOS = 0x0;

// The path an open file has now: it follows a rename, and a file deleted
// since it was opened (no name left) fails with ERROR_FILE_NOT_FOUND. Files
// in real directories only (ERROR_INVALID_FUNCTION elsewhere), in the form
// "\\?\" + the Windows path of the folder mapping that holds the file (a
// real path outside every mapping keeps its Linux form with '\'). Only
// FILE_NAME_NORMALIZED | VOLUME_NAME_DOS (0) is known. Returns the length
// without the terminator; when `size` is too small, the size needed with it.
DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR path, DWORD size, DWORD flags);
