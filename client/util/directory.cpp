// directory_exists over the platform's folder search.

#include "util/directory.h"

#include "win32/find.h"

bool directory_exists(const WCHAR* path) {
    if (!path) return false;
    WIN32_FIND_DATAW data;
    const HANDLE search = FindFirstFileW(path, &data);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
