#pragma once
// The task allocator: blocks COM hands from one side of a call to the other
// (texts from StringFromCLSID, for one) come from here and go back here.

#include <cstddef>

// A block of `size` bytes (a zero size still gives a block), null when out
// of memory.
void* CoTaskMemAlloc(std::size_t size);
// Resizes a block from CoTaskMemAlloc (null: a new block); on failure the
// old block stays valid and null is returned.
void* CoTaskMemRealloc(void* block, std::size_t size);
// Null is allowed and does nothing.
void CoTaskMemFree(void* block);
