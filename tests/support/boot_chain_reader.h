#pragma once
// Reads the boot image the way the boot record's loader does, without the
// library's or the driver's code: sector 0 must carry the boot record's
// signature, the u64 at its offset 20 names the first sector of a type-4
// chain, and every sector of the chain must pass its trailer checks. What
// the loader would load and print comes back.

#include <cstdint>
#include <string>
#include <vector>

#include "chain_decoder.h"

namespace test_support {

struct BootChain {
    std::uint64_t first = 0;             // offset 20 of sector 0
    std::vector<std::uint64_t> sectors;  // the chain in order
    std::vector<std::uint8_t> image;     // the data bytes laid end to end
    std::string display;                 // each sector's display character, in order
    std::string error;                   // empty when the chain is sound
};

// From sector 0 of `disk`: "Vaultrix " and a NUL at 3, then the chain.
BootChain read_boot_chain(const SectorSource& disk);

// The chain from `first`, at most 1365 sectors.
BootChain read_boot_chain_at(const SectorSource& disk, std::uint64_t first);

}  // namespace test_support
