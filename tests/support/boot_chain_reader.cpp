// The boot image as the loader sees it: sector 0's chain field, then the
// type-4 chain with every trailer checked.

#include "boot_chain_reader.h"

#include <cstring>

namespace test_support {

namespace {

// Locates the boot image's chain, either through sector 0 or from a sector the caller names, and
// repacks what decode_chain finds as a BootChain. Failures come back as text in chain.error.
constexpr std::uint8_t kBootImageType = 4;
constexpr std::size_t kMaxSectors = 1365;
constexpr char kSignature[10] = {'V', 'a', 'u', 'l', 't', 'r', 'i', 'x', ' ', '\0'};

}  // namespace

BootChain read_boot_chain(const SectorSource& disk) {
    SectorBytes sector0{};
    BootChain chain;
    if (!disk(0, sector0)) {
        chain.error = "sector 0 unreadable";
        return chain;
    }
    // Compares ten bytes from offset 3, the signature's trailing space and NUL included.
    if (std::memcmp(sector0.data() + 3, kSignature, sizeof kSignature) != 0) {
        chain.error = "sector 0 holds no boot record";
        return chain;
    }
    return read_boot_chain_at(disk, load_le(sector0.data() + 20, 8));
}

BootChain read_boot_chain_at(const SectorSource& disk, std::uint64_t first) {
    BootChain chain;
    chain.first = first;
    // Zero cannot be a chain's start, as sector 0 holds the boot record.
    if (first == 0) {
        chain.error = "no chain";
        return chain;
    }
    const DecodedChain decoded = decode_chain(disk, first, kBootImageType, kMaxSectors);
    chain.error = decoded.error;
    chain.image = decoded.data;
    for (const ChainSector& s : decoded.sectors) {
        chain.sectors.push_back(s.sector);
        // One character per sector, in chain order.
        chain.display += char(s.display);
    }
    return chain;
}

}  // namespace test_support
