// Reading, writing, walking and formatting whole chained-sector records over
// a one-sector device and a borrowed scratch sector. Every size is checked in
// 64-bit arithmetic before a sector is touched.

#include "vaultrix/chain_records.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Bytes the listed sectors hold, saturated so it never wraps.
std::uint64_t capacity(std::span<const std::uint64_t> sectors) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max() / VXLX_CHAIN_DATA_SIZE;
    // The list length is capped before the multiplication, so the product stays within 64 bits.
    return std::min<std::uint64_t>(sectors.size(), most) * VXLX_CHAIN_DATA_SIZE;
}

// Sectors the data needs: the list's length for a list_end write.
std::size_t sectors_to_write(std::size_t count, std::size_t bytes, VXLX_chain_end end) {
    if (end == VXLX_chain_end::list_end) return count;
    // Rounds up without adding to bytes first, which could wrap. 1000 bytes give 2 full sectors
    // plus 1 for the remaining 40, and 0 bytes give no sector.
    return bytes / VXLX_CHAIN_DATA_SIZE + (bytes % VXLX_CHAIN_DATA_SIZE != 0 ? 1 : 0);
}

// Builds sector i of a chain of `last + 1` sectors in the scratch sector.
void build_sector(const VXLX_chain_access& access, std::uint8_t type,
                  std::span<const std::uint64_t> sectors, std::size_t i, std::size_t last,
                  std::span<const std::uint8_t> piece, const char* text) {
    // The scratch sector still holds the sector handled before. Clearing it keeps old data out of
    // the padding after a short piece.
    std::memset(access.scratch.data(), 0, access.scratch.size());
    if (!piece.empty()) std::memcpy(access.scratch.data(), piece.data(), piece.size());
    // 0 marks a missing neighbour at either end. The test on last also keeps sectors[i + 1] inside
    // the list.
    const std::uint64_t previous = i == 0 ? 0 : sectors[i - 1];
    const std::uint64_t next = i == last ? 0 : sectors[i + 1];
    chain_set_trailer(access.scratch, type, static_cast<std::uint32_t>(i),
                      chain_display_char(text, static_cast<std::uint32_t>(i)),
                      static_cast<std::uint16_t>(piece.size()), previous, next);
}

// Reads listed sector i into the scratch sector and checks it.
std::uint32_t read_checked(const VXLX_chain_access& access, std::uint8_t type,
                           std::span<const std::uint64_t> sectors, std::size_t i) {
    // The position in the list is the index expected in the trailer, so a list in the wrong order
    // is refused even when each sector is sound. A device failure is passed on unchanged.
    const std::uint32_t status = access.device.read_sector(sectors[i], access.scratch);
    if (status != VXLX_CHAIN_OK) return status;
    return chain_verify_sector(access.scratch, type, static_cast<std::uint32_t>(i));
}

// Returns a decoded copy, so the links stay usable after the scratch sector is overwritten by the
// next read.
VXLX_chain_trailer trailer_of(VXLX_const_chain_sector sector) {
    VXLX_chain_trailer trailer;
    vxproto::decode(sector.subspan<VXLX_chain_trailer::offset, VXLX_chain_trailer::size>(),
                    trailer);
    return trailer;
}

}  // namespace

// Sectors go out one at a time in list order. When the device fails partway, the call stops at
// once and the sectors before that point are already written.
std::uint32_t chain_write(const VXLX_chain_access& access, std::uint8_t type,
                          std::span<const std::uint64_t> sectors,
                          std::span<const std::uint8_t> data, const char* display_text,
                          VXLX_chain_end end) noexcept {
    if (data.size() > capacity(sectors)) return VXLX_CHAIN_TOO_LONG;
    const std::size_t count = sectors_to_write(sectors.size(), data.size(), end);
    for (std::size_t i = 0; i < count; ++i) {
        // A list_end write goes on after the data runs out. With 1000 bytes, sector 3 would start
        // at 1440; the clamp moves it to 1000 and leaves an empty piece.
        const std::size_t at = std::min(data.size(), i * VXLX_CHAIN_DATA_SIZE);
        const auto piece = data.subspan(at, std::min(VXLX_CHAIN_DATA_SIZE, data.size() - at));
        // The last index comes from count, not from the list, so a data_end write does not link to
        // listed sectors it leaves unwritten. With a count of 0 the loop body does not run and
        // count - 1 is not evaluated.
        build_sector(access, type, sectors, i, count - 1, piece, display_text);
        // The sector was just sealed; a failure here is a fault of this code.
        const std::uint32_t check =
            chain_verify_sector(access.scratch, type, static_cast<std::uint32_t>(i));
        if (check != VXLX_CHAIN_OK) return check;
        const std::uint32_t status = access.device.write_sector(sectors[i], access.scratch);
        if (status != VXLX_CHAIN_OK) return status;
    }
    return VXLX_CHAIN_OK;
}

std::uint32_t chain_read(const VXLX_chain_access& access, std::uint8_t type,
                         std::span<const std::uint64_t> sectors,
                         std::span<std::uint8_t> data) noexcept {
    // The size of data decides how much is read. The length in the trailers is not consulted, so
    // the caller has to know the record's size, for example from the total of chain_walk.
    return chain_read_part(access, type, sectors, data, 0);
}

std::uint32_t chain_transfer(const VXLX_chain_access& access, std::uint8_t type, int read,
                             std::span<const std::uint64_t> sectors, std::span<std::uint8_t> data,
                             const char* display_text) noexcept {
    if (read != 0) return chain_read(access, type, sectors, data);
    // Writes here stop at the last data byte, so spare sectors at the end of the list keep their
    // contents.
    return chain_write(access, type, sectors, data, display_text, VXLX_chain_end::data_end);
}

std::uint32_t chain_read_part(const VXLX_chain_access& access, std::uint8_t type,
                              std::span<const std::uint64_t> sectors,
                              std::span<std::uint8_t> data, std::uint64_t offset) noexcept {
    const std::uint64_t room = capacity(sectors);
    // Comparing with room - offset avoids the sum offset + size, which could wrap for a huge
    // offset. The first test guarantees that the subtraction does not go below 0.
    if (offset > room || data.size() > room - offset) return VXLX_CHAIN_TOO_LONG;
    // Reading starts at the sector holding the offset and skips the ones before it, which are not
    // verified. Offset 475 with 10 bytes takes 5 bytes from sector 0 and 5 from sector 1.
    std::size_t i = static_cast<std::size_t>(offset / VXLX_CHAIN_DATA_SIZE);
    std::size_t in_sector = static_cast<std::size_t>(offset % VXLX_CHAIN_DATA_SIZE);
    std::size_t done = 0;
    while (done < data.size()) {
        const std::uint32_t status = read_checked(access, type, sectors, i);
        if (status != VXLX_CHAIN_OK) return status;
        const std::size_t n = std::min(data.size() - done, VXLX_CHAIN_DATA_SIZE - in_sector);
        std::memcpy(data.data() + done, access.scratch.data() + in_sector, n);
        done += n;
        // Only the first sector can start partway in; the following ones are copied from their
        // first byte.
        in_sector = 0;
        ++i;
    }
    return VXLX_CHAIN_OK;
}

// Follows the next links from first and lists the sectors it passes. On failure, count and total
// still describe the sectors accepted before the bad one, so callers can tell where the chain
// broke.
std::uint32_t chain_walk(const VXLX_chain_access& access, std::uint64_t first,
                         std::uint8_t type, std::span<std::uint64_t> sectors,
                         std::uint32_t& count, std::uint32_t& total) noexcept {
    // Past this many sectors the total would not fit its 32 bits.
    constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max() / VXLX_CHAIN_DATA_SIZE;
    const std::size_t room = std::min(sectors.size(), most);
    count = 0;
    total = 0;
    std::uint64_t sector = first;
    for (;;) {
        // Tested before the read, so nothing is stored past the room. A chain that exactly fills
        // it has already returned on its 0 link.
        if (count == room) return VXLX_CHAIN_BAD_MAGIC;  // longer than the room
        std::uint32_t status = access.device.read_sector(sector, access.scratch);
        // The running count is the expected index. A link back to a sector already passed
        // therefore fails the index check instead of looping.
        if (status == VXLX_CHAIN_OK) status = chain_verify_sector(access.scratch, type, count);
        if (status != VXLX_CHAIN_OK) return status;
        const VXLX_chain_trailer trailer = trailer_of(access.scratch);
        sectors[count++] = sector;
        total += trailer.length;  // at most 480: the check refused more
        if (trailer.next == 0) return VXLX_CHAIN_OK;
        sector = trailer.next;
    }
}

std::uint32_t chain_format(const VXLX_chain_access& access, std::uint8_t type,
                           std::span<const std::uint64_t> sectors,
                           const char* display_text) noexcept {
    // With no data and a list_end write, each listed sector gets zeroed data, length 0 and its
    // links, which makes a chain that chain_walk can follow.
    return chain_write(access, type, sectors, {}, display_text, VXLX_chain_end::list_end);
}
