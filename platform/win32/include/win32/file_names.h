#pragma once
// Operations on names rather than open files: delete, move, copy, folders,
// attributes and temporary names. They honour share modes (a name held
// open without FILE_SHARE_DELETE cannot be deleted, moved or replaced:
// ERROR_SHARING_VIOLATION) and the read-only attribute (deleting or
// replacing a read-only file: ERROR_ACCESS_DENIED), on every route.
// Thread-safe; each call sets the last error on failure.

#include "win32/files.h"

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

BOOL DeleteFileW(LPCWSTR file_name);

// Fails with ERROR_ALREADY_EXISTS when the new name exists.
BOOL MoveFileW(LPCWSTR existing, LPCWSTR new_name);

// With MOVEFILE_REPLACE_EXISTING an existing file is replaced in one step:
// a reader of the new name sees the old file or the new one, never neither.
// MOVEFILE_COPY_ALLOWED lets a move across file systems copy and delete.
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR new_name, DWORD flags);

// Keeps the source's last write time and read-only attribute. With
// fail_if_exists an existing target gives ERROR_FILE_EXISTS; a read-only
// target is never overwritten (ERROR_ACCESS_DENIED).
BOOL CopyFileW(LPCWSTR existing, LPCWSTR new_name, BOOL fail_if_exists);

// An existing name gives ERROR_ALREADY_EXISTS; a missing parent
// ERROR_PATH_NOT_FOUND.
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);
// A folder that is not empty gives ERROR_DIR_NOT_EMPTY.
BOOL RemoveDirectoryW(LPCWSTR path);

// FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_READONLY, or
// FILE_ATTRIBUTE_NORMAL; INVALID_FILE_ATTRIBUTES on failure. Only the
// read-only attribute is kept on real files; the others are accepted and
// not stored.
DWORD GetFileAttributesW(LPCWSTR path);
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);

// `path`\<up to 3 prefix characters><hex>.TMP. With unique 0 a new empty
// file of a free name is created and its number returned; otherwise only
// the name is formed from `unique`. 0 on failure (ERROR_BUFFER_OVERFLOW when
// the name would not fit in MAX_PATH). `temp_file_name` holds MAX_PATH.
UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR temp_file_name);
