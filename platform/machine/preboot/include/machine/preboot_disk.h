#pragma once
// What the pre-boot code reads off the raw boot disk before any file system
// exists, written from the on-disk formats alone (never the library's or the
// driver's chain code, so tests can use it as an independent reader too):
// the chained sectors' trailers, the boot image chain the boot record names,
// the disk information record and the VXFS sector map it names.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace machine::preboot {

using SectorBytes = std::array<std::uint8_t, 512>;
// Reads one sector of the disk; false when it cannot be read.
using SectorSource = std::function<bool(std::uint64_t sector, SectorBytes& out)>;

// The n-byte little-endian value at `at` (n at most 8).
std::uint64_t load_le(const std::uint8_t* at, int n);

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

ChainSector decode_chain_sector(std::uint64_t sector, const SectorBytes& bytes);

struct DecodedChain {
    std::vector<ChainSector> sectors;
    std::vector<std::uint8_t> data;  // every sector's data bytes in order
    std::string error;               // empty when the chain is sound
};

// Follows the chain of `type` from `first`. Each sector must carry the magic,
// the type, its position as index, a data length of at most 480, a zero sum
// and as previous the sector before it. Stops at next = 0, at the first
// fault, or past `limit` sectors (an error), so a looping chain ends.
DecodedChain decode_chain(const SectorSource& source, std::uint64_t first, std::uint8_t type,
                          std::size_t limit = 64);

struct BootChain {
    std::uint64_t first = 0;             // offset 20 of sector 0
    std::vector<std::uint64_t> sectors;  // the chain in order
    std::vector<std::uint8_t> image;     // the data bytes laid end to end
    std::string display;                 // each sector's display character, in order
    std::string error;                   // empty when the chain is sound
};

inline constexpr std::size_t boot_chain_limit = 1365;

// From sector 0 of `disk`: "Vaultrix " and a NUL at 3, then the chain.
BootChain read_boot_chain(const SectorSource& disk);
// The chain from `first`, at most 1365 sectors.
BootChain read_boot_chain_at(const SectorSource& disk, std::uint64_t first);

// Sector 0 as the pre-boot loader reads it.
struct BootRecordFields {
    bool present = false;  // the signature with its NUL at 3
    std::uint8_t major = 0, minor = 0, build = 0;
    std::uint64_t chain = 0;        // offset 20
    std::uint64_t info_sector = 0;  // offset 28
};
BootRecordFields read_boot_record(const SectorBytes& sector0);

// The 68-byte disk information inside the driver's type-1 record.
struct DiskInformation {
    std::uint32_t algorithm_id = 0;
    std::uint64_t map_sector = 0;
    std::uint16_t map_count = 0;
    std::uint64_t key_check = 0;
    std::string error;  // empty when the record was read
};
DiskInformation read_disk_information(const SectorSource& disk, std::uint64_t info_sector);

struct VxfsRun {
    std::uint32_t image_sector = 0;
    std::uint64_t disk_sector = 0;
    std::uint32_t count = 0;
};

struct VxfsMap {
    std::vector<std::uint64_t> chain;  // the map chain's sectors
    std::vector<VxfsRun> runs;         // in order, tiling the image from sector 0
    std::uint64_t image_sectors = 0;   // sum of the runs' counts
    std::string error;                 // empty when the map is sound
};

// The type-3 map chain (at most 128 sectors) of `count` entries from
// `map_sector`; the runs must tile the image from sector 0 without gaps.
VxfsMap read_vxfs_map(const SectorSource& disk, std::uint64_t map_sector, std::uint16_t count);

struct ExtractedVxfs {
    std::uint64_t map_sector = 0;        // the map chain's first sector
    std::vector<std::uint64_t> chain;    // the map chain's sectors
    std::vector<VxfsRun> runs;           // the map, as recorded
    std::uint64_t image_sectors = 0;     // sum of the runs' counts
    std::string error;                   // empty when the image was written
};

// Reads the disk information record (type-1 chain) at `info_sector`, walks
// the map it names and writes the VXFS image (its FAT volume starts at
// sector 64) to `out`.
ExtractedVxfs extract_vxfs(const SectorSource& disk, std::uint64_t info_sector,
                           const std::filesystem::path& out);

// A read-only source over a raw disk image file.
SectorSource image_file_source(const std::filesystem::path& image);

}  // namespace machine::preboot
