#pragma once
// Little-endian loads and stores for the driver protocol's packed records.
// The fixed-extent forms check at compile time that a field lies inside its
// record, so a codec cannot read or write past the bytes it was given.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace vxproto {

// Raw forms: the caller guarantees sizeof(T) readable or writable bytes at p.
template <class T>
constexpr T le_load(const std::uint8_t* p) noexcept {
    static_assert(std::is_unsigned_v<T>);
    T value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
        value = static_cast<T>((value << 8) | T{p[i]});
    }
    return value;
}

template <class T>
constexpr void le_store(std::uint8_t* p, T value) noexcept {
    static_assert(std::is_unsigned_v<T>);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The field of type T at Offset inside a record of N bytes.
template <class T, std::size_t Offset, class Byte, std::size_t N>
constexpr T le_get(std::span<Byte, N> bytes) noexcept {
    static_assert(N != std::dynamic_extent && Offset + sizeof(T) <= N);
    return le_load<T>(bytes.data() + Offset);
}

template <class T, std::size_t Offset, std::size_t N>
constexpr void le_put(std::span<std::uint8_t, N> bytes, T value) noexcept {
    static_assert(N != std::dynamic_extent && Offset + sizeof(T) <= N);
    le_store<T>(bytes.data() + Offset, value);
}

// The Size bytes at Offset inside a record of N bytes, as a fixed extent.
template <std::size_t Offset, std::size_t Size, class Byte, std::size_t N>
constexpr std::span<Byte, Size> le_field(std::span<Byte, N> bytes) noexcept {
    static_assert(N != std::dynamic_extent && Offset + Size <= N);
    return bytes.template subspan<Offset, Size>();
}

}  // namespace vxproto
