// Building the compact hook record and leaving it as the INT 13h hook would.

#include "machine/preboot_writer.h"

#include <algorithm>
#include <cstring>

#include "vaultrix/handover_constants.h"

namespace machine::preboot {

namespace {

// Builds a fixed-size record of eight payloads from HookValues and places it in one of three kinds
// of memory. The layout row for the version supplies each field's offset, and an offset of 0 means
// the layout has no such field. The placing functions treat the record as plain bytes: two find
// their target by marker content, the third goes by a KB offset. All three report a missing or too
// small target as false.
constexpr std::size_t record_size = 8 * VXHO_PAYLOAD_SIZE;

// A row with major 0 ends the table, so a version with major 0 is not found either.
const VXHO_layout* layout_of(std::uint8_t major, std::uint8_t minor) {
    for (const VXHO_layout* row = VXHO_LAYOUTS; row->major != 0; ++row)
        if (row->major == major && row->minor == minor) return row;
    return nullptr;
}

// Skips absent fields, which is why no field can start at record byte 0. The shift is by 8 * i,
// low byte first, so size may be at most 4.
void put(std::vector<std::uint8_t>& r, std::uint32_t at, std::uint32_t value, std::size_t size) {
    if (!at) return;
    for (std::size_t i = 0; i < size; ++i) r[at + i] = static_cast<std::uint8_t>(value >> 8 * i);
}

// A shorter input leaves the rest of the field as it was. The length byte is a separate field and
// is not compared with the number of bytes copied here.
void put_bytes(std::vector<std::uint8_t>& r, std::uint32_t at,
               const std::vector<std::uint8_t>& bytes) {
    if (!at) return;
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 128), r.begin() + at);
}

// An entry takes nine bytes: the packed numbers, then first and end as u32. Thirteen entries make
// 117 bytes.
void put_ept(std::vector<std::uint8_t>& r, std::uint32_t at, const std::vector<EptEntry>& ept) {
    if (!at) return;
    for (std::size_t i = 0; i < std::min<std::size_t>(ept.size(), 13); ++i) {
        std::uint32_t e = at + static_cast<std::uint32_t>(i * 9);
        // Key number in the high four bits, disk number in the low four: key 1 on disk 2 gives
        // 0x12. Higher bits of either are dropped.
        r[e] = static_cast<std::uint8_t>(ept[i].key_number << 4 | (ept[i].disk_number & 0xF));
        put(r, e + 1, ept[i].first, 4);
        put(r, e + 5, ept[i].end, 4);
    }
}

// Checks neither the mark in the first four bytes nor the target in the last two; the caller
// handles both.
bool matches_words(const std::uint8_t* block) {
    for (std::size_t i = 0; i < VXHO_GENERATOR_WORDS; ++i)
        if ((block[4 + 2 * i] | block[5 + 2 * i] << 8) != VXHO_GENERATOR[i]) return false;
    return true;
}

}  // namespace

std::vector<std::uint8_t> build_record(const HookValues& v) {
    const VXHO_layout* row = layout_of(v.major, v.minor);
    if (!row) return {};
    std::vector<std::uint8_t> r(record_size, 0);
    std::memcpy(&r[VXHO_SIGNATURE_OFFSET], VXHO_SIGNATURE, sizeof VXHO_SIGNATURE);
    put(r, row->tag, VXHO_TAG[0] | VXHO_TAG[1] << 8, 2);
    put(r, row->major_at, v.major, 1);
    put(r, row->minor_at, v.minor, 1);
    // Fields written so that a later one wins where rows overlap, as the
    // driver reads them in this order too.
    put(r, row->algorithm_id, v.algorithm_id, 1);
    put_bytes(r, row->boot_key, v.key);
    put(r, row->key_length, v.key_length, 1);
    put_bytes(r, row->handover_block, v.handover_block);
    put(r, row->handover_length, v.handover_length, 1);
    put(r, row->value1, v.value1, 4);
    put(r, row->value2, v.value2, 4);
    put(r, row->byte_value, v.byte_value, 1);
    put_ept(r, row->ept, v.ept);
    put(r, row->boot_flags_word, v.boot_flags_word, 2);
    put(r, row->boot_flags_byte, v.boot_flags_byte, 1);
    // The version bytes last: on the 2.x rows other fields share no byte with them.
    put(r, row->tag, VXHO_TAG[0] | VXHO_TAG[1] << 8, 2);
    put(r, row->major_at, v.major, 1);
    put(r, row->minor_at, v.minor, 1);
    return r;
}

bool write_image_form(std::span<std::byte> area, std::span<const std::uint8_t> record) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(area.data());
    auto* first = std::search(bytes, bytes + area.size(), VXHO_MARKERS[0].begin(),
                              VXHO_MARKERS[0].end());
    std::size_t at = static_cast<std::size_t>(first - bytes);
    // When the first marker is not found, `at` equals the area's size and this test fails as well.
    // It also keeps the loops below inside the area.
    if (at + VXHO_BLOCK_COUNT * VXHO_BLOCK_SIZE > area.size()) return false;
    // All markers are compared before anything is written, so a false result leaves the area
    // unchanged.
    for (std::size_t b = 0; b < VXHO_BLOCK_COUNT; ++b)
        if (!std::equal(VXHO_MARKERS[b].begin(), VXHO_MARKERS[b].end(), bytes + at + b * VXHO_BLOCK_SIZE))
            return false;
    // Block 0 has no part in the copy; record bytes 384 to 767 go to block 2, behind its marker. A
    // short record leaves the remaining payloads alone.
    for (std::size_t q = 0, b = 1; q < record.size() && b < VXHO_BLOCK_COUNT; q += VXHO_PAYLOAD_SIZE, ++b) {
        std::size_t n = std::min(VXHO_PAYLOAD_SIZE, record.size() - q);
        std::memcpy(bytes + at + b * VXHO_BLOCK_SIZE + VXHO_MARKER_SIZE, record.data() + q, n);
    }
    return true;
}

bool write_low_memory_form(std::span<std::byte> low, std::size_t kb,
                           std::span<const std::uint8_t> record) {
    std::size_t at = kb * 1024;
    // `at` is tested first so that the subtraction cannot wrap.
    if (at > low.size() || record.size() > low.size() - at) return false;
    std::memcpy(low.data() + at, record.data(), record.size());
    return true;
}

bool write_int13data_form(std::span<std::uint8_t> value, std::span<const std::uint8_t> record) {
    bool found = false;
    // Looks only at the first block of each slot; a tail shorter than a slot is skipped.
    for (std::size_t at = 0; at + VXHO_INT13DATA_SLOT_SIZE <= value.size(); at += VXHO_INT13DATA_SLOT_SIZE) {
        std::uint8_t* block = value.data() + at;
        std::uint32_t mark = block[0] | block[1] << 8 | block[2] << 16 | std::uint32_t(block[3]) << 24;
        if (mark != VXHO_INT13DATA_BLOCK_MARK || !matches_words(block)) continue;
        found = true;
        // The target has to be read before the memset below clears it.
        std::size_t target = block[126] | block[127] << 8;
        // Such a slot stays untouched but still counts as found, so true does not mean that each
        // marked slot was filled.
        if (target > VXHO_INT13DATA_MAX_TARGET || target >= record.size()) continue;
        std::memset(block, 0, VXHO_INT13DATA_RECORD_SIZE);
        // This replaces the block mark, so a filled slot no longer matches in a later call.
        std::memset(block, 0x5c, 4);
        // The last piece is cut at the record's end: target 3024 in a 3072-byte record leaves 48
        // bytes, and the rest of the slot's data stays zero.
        std::size_t n = std::min(VXHO_INT13DATA_RECORD_BYTES, record.size() - target);
        std::memcpy(block + 4, record.data() + target, n);
        block[382] = static_cast<std::uint8_t>(target);
        block[383] = static_cast<std::uint8_t>(target >> 8);
    }
    return found;
}

}  // namespace machine::preboot
