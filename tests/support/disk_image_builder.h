#pragma once
// Builds disk images with real MBR partition tables for tests: up to four
// primaries, an extended partition whose logicals are chained through EBRs,
// partition types, boot flags, the signature bytes 440-445 and any bytes a
// test wants in the sectors before the first partition. The result is a set
// of 512-byte sectors, written to a sparse file or handed to a callback.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace test_support {

using DiskSector = std::array<std::byte, 512>;

class DiskImageBuilder {
public:
    explicit DiskImageBuilder(std::uint64_t sectors) : sectors_(sectors) {}

    // Absolute first sector and length; at most four primaries plus extended.
    DiskImageBuilder& primary(std::uint8_t type, std::uint64_t first, std::uint64_t count,
                              bool boot = false);
    // The extended partition (type 0x05 by default); one per disk.
    DiskImageBuilder& extended(std::uint64_t first, std::uint64_t count, std::uint8_t type = 0x05);
    // A logical partition starting at `first`; its EBR is the sector before
    // it, which must lie inside the extended partition after the previous
    // logical. Logicals are chained in the order added.
    DiskImageBuilder& logical(std::uint8_t type, std::uint64_t first, std::uint64_t count);
    // Bytes 440-445 of the MBR.
    DiskImageBuilder& signature(std::array<std::uint8_t, 6> bytes);
    // Arbitrary bytes at a byte offset (before the first partition, say).
    DiskImageBuilder& bytes_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);

    std::uint64_t sector_count() const { return sectors_; }
    // Every sector the image holds that is not zero, by sector number.
    std::map<std::uint64_t, DiskSector> sectors() const;
    void write_to(const std::function<void(std::uint64_t, std::span<const std::byte>)>& sink) const;
    // A sparse file of sector_count() sectors.
    void write_file(const std::filesystem::path& path) const;

    // Sets entry `slot` (0-3) of the table in sector `table` to raw values;
    // for tests of damaged chains (loops, links off the disk).
    static void set_entry(DiskSector& table, int slot, std::uint8_t type, std::uint32_t relative,
                          std::uint32_t count, bool boot = false);

private:
    struct Entry {
        std::uint8_t type;
        std::uint64_t first;
        std::uint64_t count;
        bool boot;
    };
    std::uint64_t sectors_;
    std::vector<Entry> primaries_;
    std::vector<Entry> logicals_;
    std::array<std::uint8_t, 6> signature_{};
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> bytes_;
};

}  // namespace test_support
