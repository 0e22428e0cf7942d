// The card directory: the tag walk, the chunked reads of the value buffer and
// the records, every stated length checked against the bytes read.

#include "core/card_directory.h"

#include <cstring>
#include <new>
#include <tuple>

#include "vxlx/error.h"

namespace {

// The window is one chunk, so the whole tag walk costs a single READ BUFFER.
constexpr std::size_t tag_window = 32;
constexpr std::size_t directory_header = 7;
// A user body opens with the 128-byte name and a two-byte data length, 130 bytes that must be
// there before either is read.
constexpr std::size_t user_fixed = VXLX_CARD_USER_NAME_SIZE + 2;
constexpr std::size_t item_fixed = 16;
// READ BUFFER addresses bytes with 16 bits.
constexpr std::uint64_t addressable = 0x10000;

std::uint16_t u16(const BYTE* at) { return std::uint16_t(at[0] | at[1] << 8); }

[[noreturn]] void damaged() { VXLX_throw(VXLX_DIRECTORY_E_DAMAGED); }

// Rounds up to whole chunks: 0 bytes need none, 32 need one, 33 need two.
std::size_t chunks_for(std::size_t count) { return (count + VXLX_CARD_CHUNK - 1) / VXLX_CARD_CHUNK; }

// The directory's offset and length in the value buffer, from the tag walk.
std::pair<std::uint64_t, std::uint64_t> find_directory(const BYTE* tags) {
    const std::size_t list_length = u16(tags);
    // The values lie back to back in tag order, so the offset is the sum of the lengths in front.
    // With the entry 01 FF 00 02 (512 bytes) at byte 2, a 0x83 entry at byte 6 gets offset 512.
    std::uint64_t offset = 0;
    for (std::size_t at = 2;;) {
        // The tag, its length byte and a long length's two bytes must be read
        // from the window.
        if (at + 1 >= tag_window) VXLX_throw(VXLX_DIRECTORY_E_TAG_WALK);
        if (tags[at + 1] == 0xFF && at + 3 >= tag_window) VXLX_throw(VXLX_DIRECTORY_E_TAG_WALK);
        std::size_t size = 0;
        const std::size_t length = read_length(tags + at + 1, size);
        if (tags[at] == VXLX_DIRECTORY_TAG) return {offset, length};
        if (at + 1 >= list_length) VXLX_throw(VXLX_DIRECTORY_E_TAG_WALK);
        offset += length;
        at += 1 + size;
    }
}

void add_user(VXLX_card_directory& directory, const BYTE* body, std::size_t body_length) {
    if (body_length < user_fixed) damaged();
    const std::uint16_t data_length = u16(body + VXLX_CARD_USER_NAME_SIZE);
    // The subtraction cannot wrap, because the check above put body_length at 130 or more. Bytes
    // behind the stated data are ignored.
    if (data_length > body_length - user_fixed) damaged();
    VXLX_card_user_record record;
    std::memcpy(record.name.data(), body, record.name.size());
    record.data_length = data_length;
    record.data.assign(body + user_fixed, body + user_fixed + data_length);
    directory.users.push_back(std::move(record));
}

void add_item(VXLX_card_directory& directory, const BYTE* body, std::size_t body_length) {
    if (body_length < item_fixed) damaged();
    VXLX_card_item_record record;
    std::memcpy(record.head.data(), body, record.head.size());
    // The length has no field of its own here: it is whatever follows the head. It fits 16 bits,
    // since a u16 record length leaves a body of at most 65529 bytes.
    record.data_length = std::uint16_t(body_length - item_fixed);
    record.data.assign(body + item_fixed, body + body_length);
    directory.items.push_back(std::move(record));
}

}  // namespace

std::size_t read_length(const BYTE* bytes, std::size_t& size) {
    // One byte holds lengths up to 254; 0xFF is the mark of the long form. The caller must make
    // sure that the two further bytes can be read in that case.
    if (bytes[0] != 0xFF) {
        size = 1;
        return bytes[0];
    }
    size = 3;
    return u16(bytes + 1);
}

void VXLX_card_file_reader::read_chunks(std::size_t count, BYTE* out) {
    const std::uint32_t first = chunks_read_;
    const std::size_t chunks = chunks_for(count);
    // Checked before the first read, since an offset past 16 bits would wrap in the command and
    // fetch the wrong bytes. At most 2048 chunks fit, the last at 0xFFE0.
    if ((std::uint64_t(first) + chunks) * VXLX_CARD_CHUNK > addressable) damaged();
    for (std::size_t k = first; k < first + chunks; ++k) {
        // The returned count is not needed: what a short or refused read leaves out keeps the
        // zeros that ensure_bytes put there.
        card_.read_card_file(DWORD(k * VXLX_CARD_CHUNK), out + (k - first) * VXLX_CARD_CHUNK,
                             DWORD(VXLX_CARD_CHUNK), type_);
    }
    chunks_read_ = std::uint32_t(first + chunks);
}

const BYTE* VXLX_card_file_reader::ensure_bytes(std::size_t count) {
    if (count > buffer_.size()) {
        const std::size_t have = buffer_.size();
        try {
            buffer_.resize(chunks_for(count) * VXLX_CARD_CHUNK, 0);
        } catch (const std::bad_alloc&) {
            VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
        }
        // Only the new tail is read. The resize may move the buffer, so a pointer from an earlier
        // call must not be used after one that grows it.
        read_chunks(buffer_.size() - have, buffer_.data() + have);
    }
    return buffer_.data();
}

VXLX_record_header parse_record_header(const BYTE* bytes) {
    const std::uint16_t length = u16(bytes + 2);
    // L counts everything behind the two-byte type code: itself, the two values (6 bytes together)
    // and the body. Below 6 the body length would wrap.
    if (length < 6) damaged();
    VXLX_record_kind kind = VXLX_record_kind::other;
    if (bytes[0] == 'R') {
        switch (bytes[1]) {
        case 'U':
        case 'u': kind = VXLX_record_kind::user; break;
        case 'C':
        case 'c': kind = VXLX_record_kind::item; break;
        default: kind = VXLX_record_kind::refused; break;
        }
    }
    return {kind, std::size_t(length) - 6, u16(bytes + 4), u16(bytes + 6)};
}

VXLX_card_directory parse_card_directory(VXLX_card_file_source& card) {
    std::uint64_t offset, length;
    {
        VXLX_card_file_reader tags(card, VXLX_BUFFER_TAGS);
        std::tie(offset, length) = find_directory(tags.ensure_bytes(tag_window));
    }
    const std::uint64_t end = offset + length;
    // Both bounds hold before any value is read, so a wrong tag entry costs no card traffic beyond
    // the tag window.
    if (length < directory_header || end > addressable) damaged();

    VXLX_card_file_reader values(card, VXLX_BUFFER_VALUES);
    // The reader works from the buffer's start, so the values in front of the directory are
    // fetched too.
    const BYTE* directory = values.ensure_bytes(std::size_t(end)) + offset;
    VXLX_card_directory parsed;
    parsed.first = u16(directory + 2);
    parsed.second = directory[4];
    parsed.third = directory[5];
    parsed.record_count = directory[6];
    std::uint64_t at = directory_header;
    for (unsigned i = 0; i < parsed.record_count; ++i) {
        if (at + VXLX_record_header::size > length) damaged();
        const VXLX_record_header header = parse_record_header(directory + at);
        // A record takes L + 2 bytes: with L = 16 the body has 10 bytes and the next record starts
        // 18 further on.
        const std::uint64_t next = at + 2 + header.body_length + 6;
        if (next > length) damaged();
        const BYTE* body = directory + at + VXLX_record_header::size;
        try {
            switch (header.kind) {
            case VXLX_record_kind::user: add_user(parsed, body, header.body_length); break;
            case VXLX_record_kind::item: add_item(parsed, body, header.body_length); break;
            case VXLX_record_kind::refused: damaged();
            case VXLX_record_kind::other: break;
            }
        } catch (const std::bad_alloc&) {
            // A record that cannot be kept is skipped; the walk goes on.
        }
        at = next;
    }
    return parsed;
}
