// BSTR blocks: a u32 byte count, the characters, a terminating NUL. The
// count lets texts hold NULs and gives their length without a scan.

#include "com/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

constexpr std::size_t prefix_size = sizeof(std::uint32_t);

std::uint8_t* block_of(BSTR text) { return reinterpret_cast<std::uint8_t*>(text) - prefix_size; }

std::uint32_t byte_count(BSTR text) {
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, block_of(text), prefix_size);
    return bytes;
}

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    // The byte count must fit its u32 prefix.
    if (length > (std::numeric_limits<std::uint32_t>::max() - 2) / sizeof(OLECHAR)) return nullptr;
    const std::uint32_t bytes = length * sizeof(OLECHAR);
    auto* block = static_cast<std::uint8_t*>(std::malloc(prefix_size + bytes + sizeof(OLECHAR)));
    if (!block) return nullptr;
    std::memcpy(block, &bytes, prefix_size);
    auto* chars = reinterpret_cast<BSTR>(block + prefix_size);
    if (text) std::memcpy(chars, text, bytes);
    else std::memset(chars, 0, bytes);
    chars[length] = 0;
    return chars;
}

BSTR SysAllocString(LPCOLESTR text) {
    if (!text) return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(std::char_traits<OLECHAR>::length(text)));
}

void SysFreeString(BSTR text) {
    if (text) std::free(block_of(text));
}

UINT SysStringLen(BSTR text) { return text ? byte_count(text) / sizeof(OLECHAR) : 0; }

UINT SysStringByteLen(BSTR text) { return text ? byte_count(text) : 0; }
