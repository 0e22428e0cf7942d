#pragma once
// Wiping secrets, a service of the platform as its own zeroing call is:
// secure_zero for memory we do not own the lifetime of, and a byte buffer
// whose every block (including ones left behind when it grows) is cleansed
// before it returns to the heap. Every floor above includes it from here.

#include <openssl/crypto.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vxlx {

// Zeroes the bytes in a way the optimiser may not drop: the C library's
// call, which zeroes at the speed of its memset (the kernel host wipes every
// request's buffers, up to megabytes a second).
inline void secure_zero(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) {
        ::explicit_bzero(data, size);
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

// Self-cleansing UTF-16 text for passwords. The characters always live in a
// heap block of the cleansing allocator (never in the string object's own
// short-text buffer, which no allocator sees), and the block is cleansed
// when the text dies, so no copy is left behind when it grows or ends.
class SecureU16String {
public:
    SecureU16String() { keep_on_heap(); }
    explicit SecureU16String(std::u16string_view text) { assign(text); }
    SecureU16String(const SecureU16String& other) { assign(other.view()); }
    SecureU16String(SecureU16String&& other) noexcept : text_(std::move(other.text_)) {}
    SecureU16String& operator=(const SecureU16String& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    SecureU16String& operator=(SecureU16String&& other) noexcept {
        text_.swap(other.text_);
        return *this;
    }
    ~SecureU16String() { wipe(); }

    void assign(std::u16string_view text) {
        wipe();
        keep_on_heap(text.size());
        text_.assign(text);
    }
    void clear() {
        wipe();
        text_.clear();
    }
    // `size` characters (new ones are 0) for a caller that fills data().
    void resize(std::size_t size) {
        keep_on_heap(size);
        text_.resize(size);
    }

    const char16_t* c_str() const noexcept { return text_.c_str(); }
    char16_t* data() noexcept { return text_.data(); }
    std::size_t size() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }
    std::u16string_view view() const noexcept { return text_; }
    bool operator==(std::u16string_view other) const noexcept { return view() == other; }

private:
    using Text = std::basic_string<char16_t, std::char_traits<char16_t>, CleansingAllocator<char16_t>>;

    // Past any short-text buffer, so the characters never sit in the object.
    void keep_on_heap(std::size_t size = 0) {
        constexpr std::size_t inline_room = 32;
        const std::size_t wanted = size < inline_room ? inline_room : size;
        if (text_.capacity() < wanted) text_.reserve(wanted);
    }
    void wipe() noexcept { secure_zero(text_.data(), text_.capacity() * sizeof(char16_t)); }

    Text text_;
};

}  // namespace vxlx
