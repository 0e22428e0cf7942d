#pragma once
// Shared steps of the file front: turning a caller's path into a resolved
// one and finding the route that serves a path outside real directories.

#include <memory>

#include "win32/file_route.h"
#include "win32/paths.h"

namespace win32 {

// Resolves a terminated path; null gives ERROR_PATH_NOT_FOUND.
DWORD resolve_name(LPCWSTR path, ResolvedPath& out, PathUse use = PathUse::name);

// The route serving a kernel or pipe path, or null with the error a machine
// without that route gives (a device or pipe: 2, a drive or share: 3).
std::shared_ptr<FileRoute> route_of(const ResolvedPath& path, DWORD& error);

}  // namespace win32
