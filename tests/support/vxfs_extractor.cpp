// The test-side VXFS extractor; written from the on-disk formats alone: the
// driver's 480-byte information record holds the 68-byte disk information at
// byte 39, whose map sector and count sit at 28 and 36.

#include "vxfs_extractor.h"

#include <fstream>
#include <memory>
#include <sstream>

namespace test_support {

namespace {

constexpr std::size_t kMapSectorAt = 39 + 28;
constexpr std::size_t kMapCountAt = 39 + 36;
constexpr std::size_t kEntry = 16;

std::string read_map(const SectorSource& disk, std::uint64_t info_sector, ExtractedVxfs& x) {
    const DecodedChain info = decode_chain(disk, info_sector, 1, 1);
    if (!info.error.empty()) return "disk information: " + info.error;
    if (info.data.size() < kMapCountAt + 2) return "disk information too short";
    x.map_sector = load_le(info.data.data() + kMapSectorAt, 8);
    const std::size_t count = load_le(info.data.data() + kMapCountAt, 2);
    if (x.map_sector == 0 || count == 0) return "no map recorded";
    const DecodedChain map = decode_chain(disk, x.map_sector, 3, 128);
    if (!map.error.empty()) return "map chain: " + map.error;
    for (const ChainSector& s : map.sectors) x.chain.push_back(s.sector);
    if (map.data.size() < count * kEntry) return "map chain shorter than its count";
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = map.data.data() + i * kEntry;
        x.runs.push_back(
            {std::uint32_t(load_le(e, 4)), load_le(e + 4, 8), std::uint32_t(load_le(e + 12, 4))});
    }
    return {};
}

std::string copy_runs(const SectorSource& disk, ExtractedVxfs& x, const std::filesystem::path& out) {
    std::ofstream image(out, std::ios::binary | std::ios::trunc);
    if (!image) return "cannot write " + out.string();
    for (const VxfsRun& run : x.runs) {
        if (run.image_sector != x.image_sectors) return "runs do not tile the image";
        for (std::uint32_t i = 0; i < run.count; ++i) {
            SectorBytes bytes{};
            if (!disk(run.disk_sector + i, bytes)) return "unreadable disk sector";
            image.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        x.image_sectors += run.count;
    }
    return image ? std::string() : "write failed";
}

}  // namespace

ExtractedVxfs extract_vxfs(const SectorSource& disk, std::uint64_t info_sector,
                           const std::filesystem::path& out) {
    ExtractedVxfs x;
    x.error = read_map(disk, info_sector, x);
    if (x.error.empty()) x.error = copy_runs(disk, x, out);
    return x;
}

std::string vxfs_fsck_findings(const std::string& fsck_output) {
    std::string findings, line;
    std::istringstream lines(fsck_output);
    while (std::getline(lines, line)) {
        const bool expected =
            line.rfind("fsck.fat ", 0) == 0 || line == "Leaving filesystem unchanged." ||
            line.find(" files, ") != std::string::npos || line.empty() ||
            line == "Volume label 'VAULTIX FS' stored in root directory and label 'VXFS DISK' "
                    "stored in boot sector and different." ||
            line == "  Auto-copying volume label from root directory to boot sector.";
        if (!expected) findings += line + "\n";
    }
    return findings;
}

SectorSource image_file_source(const std::filesystem::path& image) {
    auto file = std::make_shared<std::ifstream>(image, std::ios::binary);
    return [file](std::uint64_t sector, SectorBytes& out) {
        file->clear();
        file->seekg(std::streamoff(sector * out.size()));
        return bool(file->read(reinterpret_cast<char*>(out.data()), out.size()));
    };
}

}  // namespace test_support
