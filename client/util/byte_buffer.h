#pragma once
// The growable byte buffer in which pipe requests and other byte messages are
// built. It may carry key records, so every block it lets go of is zeroed
// first: on clear, on destruction and when growing moves the bytes.

#include "win32/types.h"

#include <cstddef>
#include <cstdint>

// Not thread-safe. Addresses returned by reserve() and data() stay valid only
// until the next operation that grows or clears the buffer.
class VXLX_byte_buffer {
public:
    VXLX_byte_buffer() noexcept = default;
    VXLX_byte_buffer(const VXLX_byte_buffer&) = delete;
    VXLX_byte_buffer& operator=(const VXLX_byte_buffer&) = delete;

    // The virtual operations, declared in slot order.
    // 0: zeroes the whole capacity, frees the block, then reset().
    virtual void clear();
    // 1: room for `count` more bytes at the end; returns their address (not
    // initialised). Capacity grows to the next multiple of 1024 at or above
    // length + count. Growth past 4 GiB or a failed allocation throws
    // 0xE0000001 and leaves the buffer as it was.
    virtual std::uint8_t* reserve(std::size_t count);
    // 2: the UTF-16 bytes of `text` without terminator; null appends nothing.
    virtual void append(const WCHAR* text);
    // 3: the bytes of `text` without terminator; null appends nothing.
    virtual void append(const char* text);
    // 4: `length` bytes from `bytes`.
    virtual void append(const void* bytes, std::size_t length);
    // 5: forgets the block without freeing it (no block, length 0, capacity 0);
    // whoever took the block over from data() now owns it.
    virtual void reset();

    // Declared after the slots so that they keep their order in the table.
    virtual ~VXLX_byte_buffer();

    std::uint8_t* data() noexcept { return block_; }
    const std::uint8_t* data() const noexcept { return block_; }
    DWORD length() const noexcept { return length_; }
    DWORD capacity() const noexcept { return capacity_; }

private:
    void grow_to(DWORD capacity);

    std::uint8_t* block_ = nullptr;
    DWORD length_ = 0;
    DWORD capacity_ = 0;
};
