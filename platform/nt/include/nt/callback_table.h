#pragma once
// Handles for kernel routines handed across a 32-bit field. A driver that
// gives another kernel component a routine through a fixed record registers
// it and hands out the handle; the receiver resolves the handle, which only
// kernel-mode callers may do. Handles last for the life of the process
// (code addresses do not change between boots).

#include "nt/types.h"

namespace nt {

// The handle of `routine` (the same one every time it is registered), or 0
// for a null routine or a full table (4096 routines).
ULONG register_callback(PVOID routine);

// The routine behind `handle`, or none for 0, an unknown handle or a caller
// whose mode is not KernelMode.
PVOID resolve_callback(ULONG handle, KPROCESSOR_MODE mode);

}  // namespace nt
