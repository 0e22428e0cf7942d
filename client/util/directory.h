#pragma once
// The library's folder and file tests, answered by the platform's folder
// search so they see routed volumes and mapped folders as the rest of the
// library does.

#include "win32/types.h"

// True when the first entry FindFirstFileW finds for `path` is a folder.
// A null path, a missing name or a pattern matching a file first: false.
bool directory_exists(const WCHAR* path);
// True when that first entry is a file (not a folder); a null path, a
// missing name or a pattern matching a folder first: false.
bool file_exists(const WCHAR* path);
