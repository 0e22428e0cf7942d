// One chained sector: its trailer, the checksum that seals it, the checks a
// reader makes, and the character the pre-boot loader shows for it.

#include "vaultrix/chain_records.h"
#include "vaultrix/le_bytes.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vxproto {

void encode(const VXLX_chain_trailer& t,
            std::span<std::uint8_t, VXLX_chain_trailer::size> out) noexcept {
    namespace at = VXLX_chain_trailer_at;
    std::ranges::copy(t.magic, le_field<at::magic, 4>(out).begin());
    le_put<std::uint8_t, at::type>(out, t.type);
    le_put<std::uint32_t, at::index>(out, t.index);
    le_put<std::uint8_t, at::display>(out, t.display);
    le_put<std::uint16_t, at::length>(out, t.length);
    le_put<std::uint64_t, at::previous>(out, t.previous);
    le_put<std::uint64_t, at::next>(out, t.next);
    le_put<std::uint32_t, at::checksum>(out, t.checksum);
}

void decode(std::span<const std::uint8_t, VXLX_chain_trailer::size> in,
            VXLX_chain_trailer& t) noexcept {
    namespace at = VXLX_chain_trailer_at;
    std::ranges::copy(le_field<at::magic, 4>(in), t.magic.begin());
    t.type = le_get<std::uint8_t, at::type>(in);
    t.index = le_get<std::uint32_t, at::index>(in);
    t.display = le_get<std::uint8_t, at::display>(in);
    t.length = le_get<std::uint16_t, at::length>(in);
    t.previous = le_get<std::uint64_t, at::previous>(in);
    t.next = le_get<std::uint64_t, at::next>(in);
    t.checksum = le_get<std::uint32_t, at::checksum>(in);
}

}  // namespace vxproto

namespace {

constexpr std::uint8_t chain_magic[4] = {'V', 'X', 'f', 's'};
// Each backspace puts the cursor back on the stroke just shown, so the next stroke replaces it and
// the bar seems to turn.
constexpr char spinner[8] = {'-', '\b', '\\', '\b', '|', '\b', '/', '\b'};

VXLX_chain_trailer read_trailer(VXLX_const_chain_sector sector) {
    VXLX_chain_trailer trailer;
    vxproto::decode(sector.subspan<VXLX_chain_trailer::offset, VXLX_chain_trailer::size>(),
                    trailer);
    return trailer;
}

}  // namespace

std::uint32_t chain_checksum(VXLX_const_chain_sector sector) noexcept {
    std::uint32_t sum = 0;
    for (std::size_t at = 0; at < sector.size(); at += 4) {
        // Rotating before each addition makes the result depend on the order of the words, not
        // just on their values.
        sum = std::rotr(sum, 1) + vxproto::le_load<std::uint32_t>(sector.data() + at);
    }
    return sum;
}

// The data must already be in the sector, because the checksum covers all of it. A later change to
// any byte calls for sealing again.
void chain_set_trailer(VXLX_chain_sector sector, std::uint8_t type, std::uint32_t index,
                       std::uint8_t display, std::uint16_t length, std::uint64_t previous,
                       std::uint64_t next) noexcept {
    // The magic is not set below, so the default value of the trailer has to be the one
    // chain_verify_sector compares with.
    VXLX_chain_trailer trailer;
    trailer.type = type;
    trailer.index = index;
    trailer.display = display;
    trailer.length = length;
    trailer.previous = previous;
    trailer.next = next;
    auto field = sector.subspan<VXLX_chain_trailer::offset, VXLX_chain_trailer::size>();
    // The checksum field must go in as 0 here, since the sum that follows covers it too. A sum of
    // 2 then stores 0xFFFFFFFE, which brings the total to 0.
    vxproto::encode(trailer, field);
    // The checksum word is the last one added: its negation of the sum so far
    // brings the whole sum to 0.
    const std::uint32_t sum = chain_checksum(sector);
    vxproto::le_store<std::uint32_t>(field.data() + VXLX_chain_trailer_at::checksum, 0u - sum);
}

std::uint32_t chain_verify_sector(VXLX_const_chain_sector sector, std::uint8_t type,
                                  std::uint32_t index) noexcept {
    const VXLX_chain_trailer trailer = read_trailer(sector);
    // Comes first because a sector of zeros also sums to 0 and would pass the checksum test.
    if (std::memcmp(trailer.magic.data(), chain_magic, sizeof chain_magic) != 0) {
        return VXLX_CHAIN_BAD_MAGIC;
    }
    if (trailer.type != type) return VXLX_CHAIN_BAD_TYPE;
    if (trailer.index != index) return VXLX_CHAIN_BAD_INDEX;
    if (chain_checksum(sector) != 0) return VXLX_CHAIN_BAD_CHECKSUM;
    // A sector can be sealed correctly and still claim too many bytes. Refusing it here lets
    // chain_walk add up the lengths without a check of its own.
    if (trailer.length > VXLX_CHAIN_DATA_SIZE) return VXLX_CHAIN_BAD_MAGIC;
    return VXLX_CHAIN_OK;
}

std::uint8_t chain_display_char(const char* text, std::uint32_t n) noexcept {
    if (text == nullptr) return ' ';
    const std::size_t length = std::strlen(text);
    if (n < length) return static_cast<std::uint8_t>(text[n]);
    // Sector numbers past the text run through the spinner again and again. For a text of 2
    // characters, n = 2 gives the dash, n = 3 the backspace and n = 10 the dash again.
    return static_cast<std::uint8_t>(spinner[(n - length) % sizeof spinner]);
}
