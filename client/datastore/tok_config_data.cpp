// VXUSER_tok_config_data: the numbered configuration items of a user in one
// buffer. The buffer comes from a datastore file, so every entry length is
// distrusted: bounds are summed in 64 bits, where offset + 8 + length cannot
// wrap, and a buffer that does not end exactly with its last entry is refused.

#include "vxlx/tok_config.h"

#include "vxlx/error.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace {

constexpr std::uint64_t header_size = sizeof(VXUSER_TCD_HDR);
// The length is kept in a DWORD, so no buffer may grow past this.
constexpr std::uint64_t max_buffer = std::numeric_limits<DWORD>::max();

// Copied out because entries follow each other without padding: after one with 3 data bytes the
// next header starts at offset 11, which isn't aligned for a DWORD.
VXUSER_TCD_HDR header_at(const BYTE* buffer, std::uint64_t offset) {
    VXUSER_TCD_HDR header;
    std::memcpy(&header, buffer + offset, sizeof header);
    return header;
}

// The offset just past the entry at `offset`, or 0 when its header or data
// reach past `length`.
std::uint64_t entry_end(const BYTE* buffer, std::uint64_t length, std::uint64_t offset) {
    // The header must fit before its length may be read.
    if (offset + header_size > length) return 0;
    // At offset 0 a length of 0xFFFFFFF8 gives 0x100000000 here, which is past any buffer; in 32
    // bits it would have come out as 0. A real end is at least 8, so 0 is free to mean failure.
    const std::uint64_t end = offset + header_size + header_at(buffer, offset).length;
    return end <= length ? end : 0;
}

bool is_valid(const BYTE* buffer, std::uint64_t length) {
    if (buffer == nullptr || length < header_size) return false;
    std::uint64_t offset = 0;
    // Each step moves on by at least a header, so the loop ends, and entry_end never passes
    // `length`, so it ends exactly there. Keys aren't compared: a buffer with duplicate keys is
    // accepted, and get_entry finds the first.
    while (offset < length) {
        offset = entry_end(buffer, length, offset);
        if (offset == 0) return false;
    }
    return true;
}

}  // namespace

VXUSER_tok_config_data::VXUSER_tok_config_data() noexcept : buffer_(nullptr), length_(0) {}

VXUSER_tok_config_data::~VXUSER_tok_config_data() {
    close();
}

// Starts out empty, so a failed allocation leaves nothing to free.
VXUSER_tok_config_data::VXUSER_tok_config_data(const VXUSER_tok_config_data& other)
    : VXUSER_tok_config_data() {
    if (other.buffer_ == nullptr) return;
    buffer_ = static_cast<BYTE*>(alloc_buffer(other.length_));
    std::memcpy(buffer_, other.buffer_, other.length_);
    length_ = other.length_;
}

// The source is left empty, so its destructor has nothing to free.
VXUSER_tok_config_data::VXUSER_tok_config_data(VXUSER_tok_config_data&& other) noexcept
    : buffer_(std::exchange(other.buffer_, nullptr)), length_(std::exchange(other.length_, 0)) {}

VXUSER_tok_config_data& VXUSER_tok_config_data::operator=(const VXUSER_tok_config_data& other) {
    if (this != &other) {
        // The copy is made first; if its allocation throws, this object still holds its old
        // buffer.
        VXUSER_tok_config_data copy(other);
        *this = std::move(copy);
    }
    return *this;
}

VXUSER_tok_config_data& VXUSER_tok_config_data::operator=(VXUSER_tok_config_data&& other) noexcept {
    if (this != &other) {
        close();
        buffer_ = std::exchange(other.buffer_, nullptr);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

void* VXUSER_tok_config_data::alloc_buffer(DWORD size) {
    // Asks for at least one byte, since calloc may return null for zero and null has to mean out
    // of memory.
    void* block = std::calloc(size == 0 ? 1 : size, 1);
    if (block == nullptr) VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    return block;
}

void VXUSER_tok_config_data::free_buffer(void* buffer) noexcept {
    std::free(buffer);
}

// Takes ownership whatever the result: a refused buffer is freed here, so the caller must not use
// or free it afterwards. It has to come from alloc_buffer, because close() releases it with free.
bool VXUSER_tok_config_data::set_buffer(void* buffer, DWORD length) noexcept {
    // Taking back the buffer already held must not free it first.
    if (buffer != buffer_) close();
    buffer_ = static_cast<BYTE*>(buffer);
    length_ = length;
    if (is_valid(buffer_, length_)) return true;
    close();
    return false;
}

// The object keeps ownership. The pointer is good until the buffer is replaced or closed.
const void* VXUSER_tok_config_data::get_buffer(DWORD* length) const noexcept {
    if (length != nullptr) *length = length_;
    return buffer_;
}

void VXUSER_tok_config_data::close() noexcept {
    // Freeing null does nothing, so closing twice is harmless.
    free_buffer(buffer_);
    buffer_ = nullptr;
    length_ = 0;
}

// Walks the entries from the start. The result points into the buffer, so it dangles once
// replace_entry or close has run.
const VXUSER_TCD_HDR* VXUSER_tok_config_data::get_entry(DWORD key) const noexcept {
    if (buffer_ == nullptr) return nullptr;
    std::uint64_t offset = 0;
    while (offset < length_) {
        const std::uint64_t end = entry_end(buffer_, length_, offset);
        if (end == 0) return nullptr;
        if (header_at(buffer_, offset).key == key) {
            return reinterpret_cast<const VXUSER_TCD_HDR*>(buffer_ + offset);
        }
        offset = end;
    }
    return nullptr;
}

// 0 stands for a missing item and for an empty one; get_config_data tells them apart, being null
// only for the missing one.
DWORD VXUSER_tok_config_data::get_config_data_size(DWORD key) const noexcept {
    const VXUSER_TCD_HDR* entry = get_entry(key);
    return entry == nullptr ? 0 : entry->length;
}

const void* VXUSER_tok_config_data::get_config_data(DWORD key) const noexcept {
    const VXUSER_TCD_HDR* entry = get_entry(key);
    return entry == nullptr ? nullptr : entry + 1;
}

void VXUSER_tok_config_data::set_config_data(DWORD key, const void* data, DWORD length) {
    const VXUSER_TCD_HDR* entry = get_entry(key);
    const bool adding = data != nullptr && length != 0;
    // With the length unchanged the entry keeps its place, and pointers into the buffer stay good.
    if (adding && entry != nullptr && entry->length == length) {
        auto* in_place = const_cast<BYTE*>(reinterpret_cast<const BYTE*>(entry + 1));
        // `data` may overlap the entry itself, hence memmove.
        std::memmove(in_place, data, length);
        return;
    }
    if (entry == nullptr && !adding) return;
    replace_entry(entry, key, adding ? data : nullptr, adding ? length : 0);
}

// Builds the new buffer whole before letting go of the old one, so a failure
// changes nothing and `data` may still point into the old buffer.
void VXUSER_tok_config_data::replace_entry(const VXUSER_TCD_HDR* removed, DWORD key,
                                           const void* data, DWORD length) {
    // With nothing to remove, the offset is the end of the buffer: the first copy then takes
    // everything and the tail is empty.
    const std::uint64_t removed_offset =
        removed == nullptr ? length_ : reinterpret_cast<const BYTE*>(removed) - buffer_;
    const std::uint64_t removed_size = removed == nullptr ? 0 : header_size + removed->length;
    const std::uint64_t added_size = data == nullptr ? 0 : header_size + length;
    // Example: items of 3 bytes each under keys 1 and 2 take 22 bytes. Giving key 1 four bytes
    // makes 22 - 11 + 12 = 23; the tail of 11 bytes moves to the front and the new entry starts at
    // offset 11.
    const std::uint64_t new_length = std::uint64_t(length_) - removed_size + added_size;
    // Has to come before the casts to DWORD, which would cut the length short.
    if (new_length > max_buffer) VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    // Removing the last entry leaves a null buffer, since one of length 0 would not be valid.
    if (new_length == 0) {
        close();
        return;
    }
    auto* fresh = static_cast<BYTE*>(alloc_buffer(static_cast<DWORD>(new_length)));
    const std::uint64_t tail = length_ - removed_offset - removed_size;
    if (removed_offset != 0) std::memcpy(fresh, buffer_, removed_offset);
    if (tail != 0) std::memcpy(fresh + removed_offset, buffer_ + removed_offset + removed_size, tail);
    if (data != nullptr) {
        const VXUSER_TCD_HDR header{key, length};
        BYTE* end = fresh + removed_offset + tail;
        std::memcpy(end, &header, sizeof header);
        std::memcpy(end + header_size, data, length);
    }
    // `removed`, and `data` if it came from the old buffer, dangle from here on.
    free_buffer(buffer_);
    buffer_ = fresh;
    length_ = static_cast<DWORD>(new_length);
}
