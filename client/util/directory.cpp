// directory_exists and file_exists over the platform's folder search.

#include "util/directory.h"

#include <optional>

#include "win32/find.h"

namespace {

// The attributes of the first entry the search finds, if any.
std::optional<DWORD> first_match_attributes(const WCHAR* path) {
    if (!path) return std::nullopt;
    WIN32_FIND_DATAW data;
    const HANDLE search = FindFirstFileW(path, &data);
    if (search == INVALID_HANDLE_VALUE) return std::nullopt;
    FindClose(search);
    return data.dwFileAttributes;
}

}  // namespace

bool directory_exists(const WCHAR* path) {
    const std::optional<DWORD> attributes = first_match_attributes(path);
    return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool file_exists(const WCHAR* path) {
    const std::optional<DWORD> attributes = first_match_attributes(path);
    return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}
