#pragma once
// Where a Windows path leads. Paths are canonicalised the platform's way
// ('/' is '\', "." and ".." folded, trailing dots and spaces dropped from
// names) and then routed: "\\.\Pipe\..." to the pipe layer, other "\\.\...",
// "\\server\share\..." and "X:\..." to the kernel route, unless a folder of
// machine.ini maps them (longest prefix wins) to a real directory. Absolute
// Linux paths ("\tmp\x") and relative ones are real paths too. On real
// directories each name is matched ignoring case: the exact name if it
// exists, else the first match in ordinal case-insensitive order.

#include <string>
#include <string_view>

#include "win32/types.h"

namespace win32 {

enum class PathRoute { local, kernel, pipe };

enum class PathUse {
    name,     // an ordinary file or folder name
    pattern,  // the last name may hold the wildcards '*' and '?'
};

struct ResolvedPath {
    PathRoute route = PathRoute::local;
    std::u16string windows;  // canonical Windows form, for routes and messages
    std::string local;       // the real path (UTF-8), for PathRoute::local
    bool parent_missing = false;     // a folder on the way does not exist
    bool trailing_separator = false;  // the caller's path ended in '\'
};

// Canonicalises and routes `path`. Returns ERROR_SUCCESS, or
// ERROR_INVALID_NAME (bad character, embedded NUL, empty),
// ERROR_FILENAME_EXCED_RANGE (MAX_PATH characters or more, or a name over
// 255), ERROR_PATH_NOT_FOUND (empty, or a share path without its share).
// Never touches anything outside the mapped real directory it resolves into.
DWORD resolve_path(std::u16string_view path, ResolvedPath& out, PathUse use = PathUse::name);

// The Windows form of a real path: through the longest folder mapping whose
// real directory holds it, else the Linux path with '\' separators.
std::u16string windows_form_of(const std::string& local_path);

// The last name of a canonical path (after the last '\').
std::u16string_view last_name(std::u16string_view path);

// Case-insensitive DOS-style match: '*' any run, '?' one character, "*.*"
// everything (names without a dot too).
bool matches_pattern(std::u16string_view pattern, std::u16string_view name);

}  // namespace win32
