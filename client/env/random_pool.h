#pragma once
// The process's random pool behind the environments' get_random and
// add_entropy. OpenSSL keeps the pool; its draws and additions are
// serialised by one unnamed mutex made on first use, so several
// environments or threads never interleave inside it. Pool and mutex live
// for the process: an environment that goes must not take them from the
// others still using them.

#include <cstddef>

// Fills `length` bytes; throws 0xE0000001 when the pool cannot (the buffer
// is then wiped, never handed back half-random), or when the mutex cannot be
// made or taken (0xDB000019 for a failed wait); a null buffer throws 87.
void random_pool_draw(void* buffer, std::size_t length);

// Mixes `length` bytes into the pool without claiming any entropy for them.
void random_pool_add(const void* data, std::size_t length);
