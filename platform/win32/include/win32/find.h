#pragma once
// Searching a folder by pattern. Every backend answers in the same order:
// "." and ".." first (where the folder has them), then the names in ordinal
// case-insensitive order, because the system takes the first match found.
// Patterns match case-insensitively with '*' and '?'; "*.*" matches names
// without a dot too. A search is a snapshot taken at FindFirstFileW.

#include "win32/files.h"

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
static_assert(sizeof(WIN32_FIND_DATAW) == 592);
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// The first match, or INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND (no
// match, or a pattern ending in '\'), ERROR_PATH_NOT_FOUND (no such folder)
// or a path error.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
// FALSE with ERROR_NO_MORE_FILES after the last match.
BOOL FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE search);
