#pragma once
// Wiping secrets: secure_zero for memory we do not own the lifetime of, and a
// byte buffer whose every block (including ones left behind when it grows) is
// cleansed before it returns to the heap.

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vxlx {

// Zeroes the bytes in a way the optimiser may not drop.
inline void secure_zero(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) {
        OPENSSL_cleanse(data, size);
    }
}

inline void secure_zero(std::span<std::byte> bytes) noexcept {
    secure_zero(bytes.data(), bytes.size());
}

// Standard allocator that cleanses each block before freeing it.
template <class T>
struct CleansingAllocator {
    using value_type = T;

    CleansingAllocator() noexcept = default;
    template <class U>
    CleansingAllocator(const CleansingAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) { return std::allocator<T>{}.allocate(count); }
    void deallocate(T* block, std::size_t count) noexcept {
        secure_zero(block, count * sizeof(T));
        std::allocator<T>{}.deallocate(block, count);
    }

    template <class U>
    bool operator==(const CleansingAllocator<U>&) const noexcept { return true; }
};

// Self-cleansing byte buffer for keys, passwords and decrypted records.
// Growth moves the bytes to a new block and cleanses the old one.
using SecureBytes = std::vector<std::uint8_t, CleansingAllocator<std::uint8_t>>;

}  // namespace vxlx
