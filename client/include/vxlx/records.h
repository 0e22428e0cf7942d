#pragma once
// Little-endian field codecs over byte spans for records that reach a disk, a
// file, the registry, a pipe or the driver. Every access is bounds-checked in
// overflow-safe arithmetic: a record that is too short is an error code chosen
// by the caller, never a read or write past the span.

#include "vxlx/error.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vxlx {

namespace detail {

// The position in a borrowed span the reader and the writer share: a field
// past the end, or a seek past it, throws VXLX_error(short_code) and leaves
// the position where it was.
template <class Byte>
class RecordCursor {
public:
    // Moves to an absolute offset; the end itself is allowed.
    void seek(std::size_t offset) {
        if (offset > bytes_.size()) VXLX_throw(short_code_);
        offset_ = offset;
    }

    std::size_t offset() const noexcept { return offset_; }
    std::size_t remaining() const noexcept { return bytes_.size() - offset_; }

protected:
    RecordCursor(std::span<Byte> bytes, std::uint32_t short_code) noexcept
        : bytes_(bytes), short_code_(short_code) {}

    // The next `count` bytes, the position moved past them.
    std::span<Byte> next(std::size_t count) {
        if (count > remaining()) VXLX_throw(short_code_);
        auto field = bytes_.subspan(offset_, count);
        offset_ += count;
        return field;
    }

private:
    std::span<Byte> bytes_;
    std::size_t offset_ = 0;
    std::uint32_t short_code_;
};

}  // namespace detail

// Reads fields in order from a borrowed span. A read past the end throws
// VXLX_error(short_code) and leaves the position where it was.
class RecordReader : public detail::RecordCursor<const std::byte> {
public:
    RecordReader(std::span<const std::byte> bytes, std::uint32_t short_code) noexcept
        : RecordCursor(bytes, short_code) {}
    RecordReader(const void* data, std::size_t size, std::uint32_t short_code) noexcept
        : RecordReader({static_cast<const std::byte*>(data), size}, short_code) {}

    std::uint8_t u8() { return read_le<std::uint8_t>(); }
    std::uint16_t u16() { return read_le<std::uint16_t>(); }
    std::uint32_t u32() { return read_le<std::uint32_t>(); }
    std::uint64_t u64() { return read_le<std::uint64_t>(); }

    // Copies the next `count` bytes.
    void bytes(void* out, std::size_t count) {
        auto field = take(count);
        if (count != 0) std::memcpy(out, field.data(), count);
    }
    // The next `count` bytes, borrowed from the span.
    std::span<const std::byte> take(std::size_t count) { return next(count); }
    void skip(std::size_t count) { take(count); }

private:
    template <class T>
    T read_le() {
        auto field = take(sizeof(T));
        T value = 0;
        for (std::size_t i = sizeof(T); i-- > 0;) {
            value = static_cast<T>((value << 8) | std::to_integer<T>(field[i]));
        }
        return value;
    }
};

// Writes fields in order into a borrowed span. A write past the end throws
// VXLX_error(short_code) and writes nothing of that field.
class RecordWriter : public detail::RecordCursor<std::byte> {
public:
    RecordWriter(std::span<std::byte> bytes, std::uint32_t short_code) noexcept
        : RecordCursor(bytes, short_code) {}
    RecordWriter(void* data, std::size_t size, std::uint32_t short_code) noexcept
        : RecordWriter({static_cast<std::byte*>(data), size}, short_code) {}

    void u8(std::uint8_t value) { write_le(value); }
    void u16(std::uint16_t value) { write_le(value); }
    void u32(std::uint32_t value) { write_le(value); }
    void u64(std::uint64_t value) { write_le(value); }

    void bytes(const void* in, std::size_t count) {
        if (count != 0) std::memcpy(next(count).data(), in, count);
    }
    // Writes `count` zero bytes.
    void zeros(std::size_t count) {
        auto field = next(count);
        std::memset(field.data(), 0, field.size());
    }

private:
    template <class T>
    void write_le(T value) {
        auto field = next(sizeof(T));
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            field[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
        }
    }
};

}  // namespace vxlx
