#pragma once
// The resource blob: what tools/vxrc writes and the resource calls read. A
// module carries it in its ELF section ".vxrsrc" (never loaded into
// memory); a language file (.LNG) is the blob alone. Little-endian:
//
//   header   "VXRS", u16 version (1), u16 0, u32 entry count, u32 blob size
//   entries  u32 type, u32 name, u32 data offset, u32 data size
//   data     each item at an offset that is a multiple of 4, the blob too
//
// A section may hold several blobs one after the other (a module and the
// static libraries it links each bring theirs).
//
// A type or name below 0x10000 is a number; one with bit 31 set is the
// offset of a name: u16 unit count, then that many UTF-16LE units.
// platform/ui/README.md describes the items' own layouts.

#include <bit>
#include <cstring>
#include <span>
#include <string>

#include "win32/types.h"

namespace win32::resource_blob {

inline constexpr char magic[4] = {'V', 'X', 'R', 'S'};
inline constexpr WORD version = 1;
inline constexpr std::size_t header_size = 16;
inline constexpr std::size_t entry_size = 16;
inline constexpr DWORD name_flag = 0x80000000;
inline constexpr const char* section_name = ".vxrsrc";

// Reads little-endian fields and counted strings from a span, never past its
// end: a read that does not fit marks the reader failed and gives zeros.
class Reader {
public:
    explicit Reader(std::span<const std::byte> bytes, std::size_t at = 0)
        : bytes_(bytes), at_(at), ok_(at <= bytes.size()) {}

    bool ok() const { return ok_; }
    std::size_t offset() const { return at_; }
    std::size_t left() const { return ok_ ? bytes_.size() - at_ : 0; }

    template <class T>
    T read() {
        T value{};
        if (take(sizeof value)) std::memcpy(&value, bytes_.data() + at_ - sizeof value, sizeof value);
        return value;
    }
    // A u16 unit count, then the units (unaligned in the blob, so copied).
    std::u16string read_counted() {
        const WORD units = read<WORD>();
        std::u16string text(ok_ ? units : 0, u'\0');
        if (take(std::size_t{units} * 2)) std::memcpy(text.data(), bytes_.data() + at_ - units * 2u, units * 2u);
        return ok_ ? text : std::u16string();
    }
    bool skip(std::size_t count) { return take(count); }

private:
    bool take(std::size_t count) {
        if (!ok_ || count > bytes_.size() - at_) return ok_ = false;
        at_ += count;
        return true;
    }

    std::span<const std::byte> bytes_;
    std::size_t at_;
    bool ok_;
};

static_assert(std::endian::native == std::endian::little, "the blob is read in place");

}  // namespace win32::resource_blob
