// The pre-boot reader of the raw boot disk; written from the on-disk
// formats alone: the 32-byte trailer at byte 480 of each chained sector, the
// sector's sum (rotate right by one and add over its 128 little-endian
// words, 0 when sealed), the boot record's fields, and the driver's 480-byte
// information record that holds the 68-byte disk information at byte 39.

#include "machine/preboot_disk.h"

#include <cstring>
#include <fstream>
#include <memory>

namespace machine::preboot {

namespace {

// Reads linked, sealed sectors from a raw disk through a sector callback and turns them into a
// boot image, the disk information or a sector map. The three chained formats share decode_chain,
// which checks a sector before its payload is used. extract_vxfs joins the steps: the information
// sector names the map chain, and the map's runs are then copied to a file in image order.
// Failures come back as text in the result's error field, and an empty error means success.
constexpr std::uint8_t kDiskInfoType = 1;
constexpr std::uint8_t kVxfsMapType = 3;
constexpr std::uint8_t kBootImageType = 4;
// With at most 480 payload bytes per sector, 128 sectors hold no more than 61440 / 16 = 3840 map
// entries, so a larger recorded count ends in an error.
constexpr std::size_t kMapChainLimit = 128;
constexpr char kSignature[10] = {'V', 'a', 'u', 'l', 't', 'r', 'i', 'x', ' ', '\0'};
constexpr std::size_t kDiskInfoAt = 39;
// One map entry is a u32 image sector, a u64 disk sector and a u32 count: 4 + 8 + 4 bytes.
constexpr std::size_t kMapEntry = 16;

std::uint64_t le(const SectorBytes& b, std::size_t at, int n) { return load_le(b.data() + at, n); }

// The rotation makes the result depend on word order: a running sum of 1 becomes 0x80000000 before
// the next word is added. A sector of zeros also sums to 0, so the sum alone does not prove a
// chain sector and decode_chain tests the magic too.
std::uint32_t sum_of(const SectorBytes& b) {
    std::uint32_t sum = 0;
    for (std::size_t w = 0; w < 128; ++w)
        sum = (sum >> 1 | sum << 31) + static_cast<std::uint32_t>(le(b, w * 4, 4));
    return sum;
}

}  // namespace

// Starts at the highest byte so that each shift moves the earlier ones up: bytes 34 12 with n = 2
// give 0x12, then 0x1234. The caller must have n readable bytes, and n may not exceed 8.
std::uint64_t load_le(const std::uint8_t* at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | at[i];
    return v;
}

// Only splits the sector into fields; a wrong magic or sum is kept as a flag and nothing is
// refused here. decode_chain does the judging.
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

// Collects payloads by following the next links. On an error the sectors accepted before it stay
// in the result, so callers have to look at error before they trust the data to be complete.
DecodedChain decode_chain(const SectorSource& source, std::uint64_t first, std::uint8_t type,
                          std::size_t limit) {
    DecodedChain chain;
    // With previous at 0, the first sector must itself carry a back link of 0.
    std::uint64_t sector = first, previous = 0;
    for (;;) {
        const std::string where = "sector " + std::to_string(sector) + ": ";
        // Tested before the read, so a chain of exactly `limit` sectors still ends normally. With
        // a limit of 1, a nonzero next link in the first sector is an error.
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
        // The first failed test names the error. The index must equal the number of sectors
        // already taken, which also stops a link back into the chain. The length bound must hold
        // before the insert below, because the trailer starts at byte 480.
        if (!s.magic) chain.error = where + "no magic";
        else if (s.type != type) chain.error = where + "type " + std::to_string(s.type);
        else if (s.index != chain.sectors.size()) chain.error = where + "index " + std::to_string(s.index);
        else if (s.length > 480) chain.error = where + "length " + std::to_string(s.length);
        else if (!s.sealed) chain.error = where + "sum not 0";
        else if (s.previous != previous) chain.error = where + "previous " + std::to_string(s.previous);
        if (!chain.error.empty()) return chain;
        chain.data.insert(chain.data.end(), bytes.begin(), bytes.begin() + s.length);
        chain.sectors.push_back(s);
        if (s.next == 0) return chain;
        previous = sector;
        sector = s.next;
    }
}

BootRecordFields read_boot_record(const SectorBytes& sector0) {
    BootRecordFields f;
    // The comparison covers all ten bytes, the trailing space and NUL included, so the signature
    // fills bytes 3 to 12, right before the version. Without it the other fields keep their
    // defaults.
    f.present = std::memcmp(sector0.data() + 3, kSignature, sizeof kSignature) == 0;
    if (!f.present) return f;
    f.major = sector0[13];
    f.minor = sector0[14];
    f.build = sector0[15];
    f.chain = le(sector0, 20, 8);
    f.info_sector = le(sector0, 28, 8);
    return f;
}

BootChain read_boot_chain(const SectorSource& disk) {
    SectorBytes sector0{};
    BootChain chain;
    if (!disk(0, sector0)) {
        chain.error = "sector 0 unreadable";
        return chain;
    }
    const BootRecordFields record = read_boot_record(sector0);
    if (!record.present) {
        chain.error = "sector 0 holds no boot record";
        return chain;
    }
    return read_boot_chain_at(disk, record.chain);
}

BootChain read_boot_chain_at(const SectorSource& disk, std::uint64_t first) {
    BootChain chain;
    chain.first = first;
    if (first == 0) {
        chain.error = "no chain";
        return chain;
    }
    const DecodedChain decoded = decode_chain(disk, first, kBootImageType, boot_chain_limit);
    // Error and data are both copied, so after a failure the result still shows the sectors that
    // were accepted before it.
    chain.error = decoded.error;
    chain.image = decoded.data;
    for (const ChainSector& s : decoded.sectors) {
        chain.sectors.push_back(s.sector);
        // One character per sector, in chain order, so display and sectors stay the same length.
        chain.display += char(s.display);
    }
    return chain;
}

DiskInformation read_disk_information(const SectorSource& disk, std::uint64_t info_sector) {
    DiskInformation info;
    if (info_sector == 0) {
        info.error = "no disk information recorded";
        return info;
    }
    // The limit of 1 requires the information to fit in a single sector with no successor.
    const DecodedChain chain = decode_chain(disk, info_sector, kDiskInfoType, 1);
    if (!chain.error.empty()) {
        info.error = "disk information: " + chain.error;
        return info;
    }
    // The structure ends at payload byte 39 + 68 = 107; a shorter payload would put the reads
    // below past the end of the data.
    if (chain.data.size() < kDiskInfoAt + 68) {
        info.error = "disk information too short";
        return info;
    }
    const std::uint8_t* d = chain.data.data() + kDiskInfoAt;
    info.algorithm_id = std::uint32_t(load_le(d + 16, 4));
    info.map_sector = load_le(d + 28, 8);
    info.map_count = std::uint16_t(load_le(d + 36, 2));
    info.key_check = load_le(d + 38, 8);
    return info;
}

VxfsMap read_vxfs_map(const SectorSource& disk, std::uint64_t map_sector, std::uint16_t count) {
    VxfsMap map;
    if (map_sector == 0 || count == 0) {
        map.error = "no map recorded";
        return map;
    }
    const DecodedChain chain = decode_chain(disk, map_sector, kVxfsMapType, kMapChainLimit);
    if (!chain.error.empty()) {
        map.error = "map chain: " + chain.error;
        return map;
    }
    for (const ChainSector& s : chain.sectors) map.chain.push_back(s.sector);
    // The count comes from the disk information, not from the chain. Payload beyond count entries
    // is ignored, while a shortfall is an error.
    if (chain.data.size() < std::size_t(count) * kMapEntry) {
        map.error = "map chain shorter than its count";
        return map;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = chain.data.data() + i * kMapEntry;
        const VxfsRun run{std::uint32_t(load_le(e, 4)), load_le(e + 4, 8),
                          std::uint32_t(load_le(e + 12, 4))};
        // Each run must begin where the one before it ended: after a run of 8 sectors at image
        // sector 0, the next must name image sector 8. Empty runs and runs whose disk range wraps
        // past 64 bits are refused as well.
        if (run.image_sector != map.image_sectors || run.count == 0 ||
            run.disk_sector + run.count < run.disk_sector) {
            map.error = "runs do not tile the image";
            return map;
        }
        map.runs.push_back(run);
        map.image_sectors += run.count;
    }
    return map;
}

ExtractedVxfs extract_vxfs(const SectorSource& disk, std::uint64_t info_sector,
                           const std::filesystem::path& out) {
    ExtractedVxfs x;
    const DiskInformation info = read_disk_information(disk, info_sector);
    if (!info.error.empty()) {
        x.error = info.error;
        return x;
    }
    x.map_sector = info.map_sector;
    const VxfsMap map = read_vxfs_map(disk, info.map_sector, info.map_count);
    x.chain = map.chain;
    x.runs = map.runs;
    if (!map.error.empty()) {
        x.error = map.error;
        return x;
    }
    // Opened only once the whole map has been checked, because trunc would otherwise empty an
    // existing file for a disk that cannot be read.
    std::ofstream image(out, std::ios::binary | std::ios::trunc);
    if (!image) {
        x.error = "cannot write " + out.string();
        return x;
    }
    for (const VxfsRun& run : x.runs) {
        for (std::uint32_t i = 0; i < run.count; ++i) {
            SectorBytes bytes{};
            if (!disk(run.disk_sector + i, bytes)) {
                x.error = "unreadable disk sector";
                return x;
            }
            image.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        // Added after the run's last sector has been read, so a run that breaks off is not
        // counted.
        x.image_sectors += run.count;
    }
    if (!image) x.error = "write failed";
    return x;
}

// The stream cannot be copied, so copies of the returned callable share it and its position; calls
// must not overlap. A file that did not open shows up as a failed read.
SectorSource image_file_source(const std::filesystem::path& image) {
    auto file = std::make_shared<std::ifstream>(image, std::ios::binary);
    return [file](std::uint64_t sector, SectorBytes& out) {
        if (sector > (std::uint64_t(1) << 54)) return false;
        // A read past the end leaves the stream in a failed state, which would make later reads of
        // valid sectors fail too.
        file->clear();
        file->seekg(std::streamoff(sector * out.size()));
        return bool(file->read(reinterpret_cast<char*>(out.data()), out.size()));
    };
}

}  // namespace machine::preboot
