// The test-side chain reader; written from the on-disk format alone.

#include "chain_decoder.h"

namespace test_support {

namespace {

std::uint64_t le(const SectorBytes& b, std::size_t at, int n) {
    return load_le(b.data() + at, n);
}

// Adds the sector's 128 little-endian words, rotating the sum right by one bit before each, so the
// words' order counts: a sum of 1 becomes 0x80000000 before the next word. An all-zero sector also
// sums to 0, so a zero sum alone doesn't prove a record.
std::uint32_t sum_of(const SectorBytes& b) {
    std::uint32_t sum = 0;
    for (std::size_t w = 0; w < 128; ++w) {
        sum = (sum >> 1 | sum << 31) + static_cast<std::uint32_t>(le(b, w * 4, 4));
    }
    return sum;
}

}  // namespace

// Starts at the highest byte and shifts down: bytes 34 12 with n = 2 give 0x1234. At most 8 bytes
// fit.
std::uint64_t load_le(const std::uint8_t* at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | at[i];
    return v;
}

// Only splits the fields and judges nothing; decode_chain() does the checking. Data fills bytes 0
// to 479, the fields follow from 480.
ChainSector decode_chain_sector(std::uint64_t sector, const SectorBytes& bytes) {
    ChainSector s;
    s.sector = sector;
    s.bytes = bytes;
    s.magic = bytes[480] == 'V' && bytes[481] == 'X' && bytes[482] == 'f' && bytes[483] == 's';
    s.sealed = sum_of(bytes) == 0;
    s.type = bytes[484];
    s.index = static_cast<std::uint32_t>(le(bytes, 485, 4));
    s.display = bytes[489];
    s.length = static_cast<std::uint16_t>(le(bytes, 490, 2));
    s.previous = le(bytes, 492, 8);
    s.next = le(bytes, 500, 8);
    return s;
}

DecodedChain decode_chain(const SectorSource& source, std::uint64_t first, std::uint8_t type,
                          std::size_t limit) {
    DecodedChain chain;
    std::uint64_t sector = first, previous = 0;
    for (;;) {
        const std::string where = "sector " + std::to_string(sector) + ": ";
        // Checked before the read, so a chain of exactly `limit` sectors still passes.
        if (chain.sectors.size() == limit) {
            chain.error = "longer than " + std::to_string(limit) + " sectors";
            return chain;
        }
        SectorBytes bytes{};
        if (!source(sector, bytes)) {
            chain.error = where + "unreadable";
            return chain;
        }
        ChainSector s = decode_chain_sector(sector, bytes);
        // The first failed check names the error. A link back to an earlier sector fails on the
        // index, since that sector keeps its old one.
        if (!s.magic) chain.error = where + "no magic";
        else if (s.type != type) chain.error = where + "type " + std::to_string(s.type);
        else if (s.index != chain.sectors.size()) chain.error = where + "index " + std::to_string(s.index);
        else if (s.length > 480) chain.error = where + "length " + std::to_string(s.length);
        else if (!s.sealed) chain.error = where + "sum not 0";
        else if (s.previous != previous) chain.error = where + "previous " + std::to_string(s.previous);
        if (!chain.error.empty()) return chain;
        // The length check above keeps this within the 480 data bytes. On a later error, the data
        // gathered so far stays in the result.
        chain.data.insert(chain.data.end(), bytes.begin(), bytes.begin() + s.length);
        chain.sectors.push_back(s);
        if (s.next == 0) return chain;
        previous = sector;
        sector = s.next;
    }
}

}  // namespace test_support
