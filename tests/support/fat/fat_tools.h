#pragma once
// The Debian FAT tools as test checks: formatting a partition of an image in
// place (mkfs.fat --offset), checking one without changing it (fsck.fat -n
// on a copy, as fsck.fat takes no offset) and reading a file with mtools.

#include <cstdint>
#include <filesystem>
#include <string>

namespace test_support {

struct FatFormat {
    int bits = 16;                // 12, 16 or 32 (-F)
    int sectors_per_cluster = 4;  // -s
    std::string label = "VXTEST";
    std::uint32_t volume_id = 0x1234ABCD;
};

// Formats sectors [first, first + count) of `image`; false (with the tool's
// output in `log`) when mkfs.fat fails.
bool format_fat(const std::filesystem::path& image, std::uint64_t first, std::uint64_t count,
                const FatFormat& format, std::string* log = nullptr);

struct FsckResult {
    int status = -1;  // fsck.fat's exit status: 0 clean
    std::string output;
};
FsckResult fsck_fat(const std::filesystem::path& image, std::uint64_t first, std::uint64_t count);

// The bytes of `dos_path` ("::/DIR/NAME") through mtype, or nullopt-like
// empty with `ok` false when mtype fails.
std::string mtype(const std::filesystem::path& image, std::uint64_t first_sector,
                  const std::string& dos_path, bool& ok);

// What minfo says of the file system at `first_sector` of `image`; `ok`
// false when minfo fails.
std::string minfo(const std::filesystem::path& image, std::uint64_t first_sector, bool& ok);

}  // namespace test_support
