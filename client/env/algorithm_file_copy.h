#pragma once
// Copying an algorithm module file into a target installation (the VXFS
// volume the pre-boot environment reads, or another folder).

#include "win32/types.h"

inline constexpr DWORD VXLX_ALGORITHM_COPY_PIECE = 65536;

// Copies `source` (opened for reading, shared read) over `target` (created
// always, not shared) in pieces of at most 64 KiB. Any failure to open,
// create, read or write, or a short read or write, throws 0xE0060002; both
// files are closed on every path. A failed copy may leave part of the
// target behind.
void copy_algorithm_file(const WCHAR* source, const WCHAR* target);
