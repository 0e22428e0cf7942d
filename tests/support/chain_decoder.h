#pragma once
// An independent reader of chained-sector records in disk images, for tests
// that check what the driver or the library left on disk without using
// their chain code: the 32-byte trailer at byte 480 of each sector, the
// sector's sum (rotate right by one and add over its 128 little-endian
// words, 0 when sealed) and the links from the first sector on.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace test_support {

using SectorBytes = std::array<std::uint8_t, 512>;
// Reads one sector of the image; false when it cannot be read.
using SectorSource = std::function<bool(std::uint64_t sector, SectorBytes& out)>;

struct ChainSector {
    std::uint64_t sector = 0;
    bool magic = false;   // "VXfs" at 480
    bool sealed = false;  // the sector sums to 0
    std::uint8_t type = 0;
    std::uint32_t index = 0;
    std::uint8_t display = 0;
    std::uint16_t length = 0;
    std::uint64_t previous = 0;
    std::uint64_t next = 0;
    SectorBytes bytes{};
};

// The n-byte little-endian value at `at` (n at most 8).
std::uint64_t load_le(const std::uint8_t* at, int n);

ChainSector decode_chain_sector(std::uint64_t sector, const SectorBytes& bytes);

struct DecodedChain {
    std::vector<ChainSector> sectors;
    std::vector<std::uint8_t> data;  // every sector's data bytes in order
    std::string error;               // empty when the chain is sound
};

// Follows the chain of `type` from `first`. Each sector must carry the magic,
// the type, its position as index, a data length of at most 480, a zero sum
// and as previous the sector before it. Stops at next = 0, at the first
// fault, or past `limit` sectors (an error).
DecodedChain decode_chain(const SectorSource& source, std::uint64_t first, std::uint8_t type,
                          std::size_t limit = 64);

}  // namespace test_support
