#pragma once
// The library's folder test, answered by the platform's folder search so it
// sees routed volumes and mapped folders as the rest of the library does.

#include "win32/types.h"

// True when the first entry FindFirstFileW finds for `path` is a folder.
// A null path, a missing name or a pattern matching a file first: false.
bool directory_exists(const WCHAR* path);
