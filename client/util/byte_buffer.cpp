// Growth copies into a fresh block and cleanses the old one instead of
// reallocating in place: realloc would free the old bytes uncleansed.

#include "util/byte_buffer.h"

#include "vxlx/error.h"
#include "vxlx/secure.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Appends bytes to one heap block that grows in steps of 1024 and is zeroed before it is freed.
// The append overloads all get their space from reserve(), which checks the limit, calls grow_to()
// when the capacity is too small and then advances the length. Capacity and length are DWORDs, so
// the limit keeps both from being cut off.
constexpr std::size_t growth_step = 1024;
constexpr std::size_t max_capacity = std::numeric_limits<DWORD>::max();

// The next multiple of the step at or above `needed` (needed > 0).
std::size_t rounded_capacity(std::size_t needed) {
    // Subtracting 1 first keeps exact multiples unchanged: 1 and 1024 give 1024, 1025 gives 2048.
    return (needed - 1) / growth_step * growth_step + growth_step;
}

}  // namespace

VXLX_byte_buffer::~VXLX_byte_buffer() {
    clear();
}

void VXLX_byte_buffer::clear() {
    if (block_ != nullptr) {
        vxlx::secure_zero(block_, capacity_);
        std::free(block_);
    }
    reset();
}

std::uint8_t* VXLX_byte_buffer::reserve(std::size_t count) {
    // Comparing with the space left, rather than adding first, keeps a huge count from wrapping
    // around to a small sum.
    if (count > max_capacity - length_) VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    const std::size_t needed = length_ + count;
    if (needed > capacity_) {
        const std::size_t capacity = rounded_capacity(needed);
        // A needed size just under the limit can still round up to 4294967296, which a DWORD would
        // store as 0.
        if (capacity > max_capacity) VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
        grow_to(static_cast<DWORD>(capacity));
    }
    std::uint8_t* added = block_ + length_;
    length_ = static_cast<DWORD>(needed);
    return added;
}

void VXLX_byte_buffer::grow_to(DWORD capacity) {
    // The new block is obtained before the old one is touched, so a failed allocation leaves the
    // buffer unchanged.
    auto* grown = static_cast<std::uint8_t*>(std::malloc(capacity));
    if (grown == nullptr) VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    if (block_ != nullptr) {
        std::memcpy(grown, block_, length_);
        vxlx::secure_zero(block_, capacity_);
        std::free(block_);
    }
    block_ = grown;
    capacity_ = capacity;
}

void VXLX_byte_buffer::append(const WCHAR* text) {
    if (text == nullptr) return;
    std::size_t count = 0;
    while (text[count] != 0) ++count;
    std::uint8_t* out = reserve(count * sizeof(WCHAR));
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
        out[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
}

void VXLX_byte_buffer::append(const char* text) {
    if (text == nullptr) return;
    append(text, std::strlen(text));
}

void VXLX_byte_buffer::append(const void* bytes, std::size_t length) {
    std::uint8_t* out = reserve(length);
    if (length != 0) std::memcpy(out, bytes, length);
}

void VXLX_byte_buffer::reset() {
    block_ = nullptr;
    length_ = 0;
    capacity_ = 0;
}
