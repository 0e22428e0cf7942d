#pragma once
// Takes a VXFS image out of a disk without the library's or the driver's
// code: the disk information record at its first sector gives the map's
// chain, the chain gives the runs, and the runs' sectors, read below the
// filter, become an image file that fsck.fat and mtools can check (its FAT
// volume starts at sector 64).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "chain_decoder.h"

namespace test_support {

struct VxfsRun {
    std::uint32_t image_sector = 0;
    std::uint64_t disk_sector = 0;
    std::uint32_t count = 0;
};

struct ExtractedVxfs {
    std::uint64_t map_sector = 0;        // the map chain's first sector
    std::vector<std::uint64_t> chain;    // the map chain's sectors
    std::vector<VxfsRun> runs;           // the map, as recorded
    std::uint64_t image_sectors = 0;     // sum of the runs' counts
    std::string error;                   // empty when the image was written
};

// Reads the disk information record (type-1 chain) at `info_sector`, walks
// the type-3 map chain it names (at most 128 sectors) and writes the image
// to `out`. The runs must tile the image from sector 0 without gaps.
ExtractedVxfs extract_vxfs(const SectorSource& disk, std::uint64_t info_sector,
                           const std::filesystem::path& out);

// fsck.fat's lines on an extracted image other than its banner, its
// summary and its note that the two labels differ (the boot sector's
// "VXFS DISK" and the root folder's "VAULTIX FS", both as the volume is
// written): empty for a sound image.
std::string vxfs_fsck_findings(const std::string& fsck_output);

// A source over a raw disk image file.
SectorSource image_file_source(const std::filesystem::path& image);

}  // namespace test_support
