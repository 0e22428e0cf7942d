#pragma once
// Checks that code holding secrets zeroes a heap block before freeing it. The
// address sanitizer calls a hook as each block is released, while it can still
// be read; other builds have no such hook, and available() says so.

#include <cstddef>

// Watches one block at a time, process-wide; not for concurrent use.
class FreedBlockWatch {
public:
    static bool available();

    // Starts watching the `size` bytes at `block`; the next release of exactly
    // that address is checked.
    FreedBlockWatch(const void* block, std::size_t size);
    ~FreedBlockWatch();
    FreedBlockWatch(const FreedBlockWatch&) = delete;
    FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;

    bool freed() const;
    // Freed, and every watched byte was zero at that moment.
    bool freed_zeroed() const;
};
