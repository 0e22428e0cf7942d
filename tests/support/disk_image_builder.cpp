// Lays out MBR and EBR tables, then the test's own bytes, sector by sector.

#include "disk_image_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace test_support {
namespace {

// Collects partitions and byte runs, then renders them into a map from sector number to contents.
// Rendering has a fixed order: the MBR entries, the signature, the EBR chain, and last the raw
// bytes, which therefore overwrite whatever the tables put at the same place. Only touched sectors
// enter the map, and each call to sectors() builds it afresh, so writing an image leaves the
// builder unchanged.
bool is_extended(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

void put_u32(DiskSector& sector, std::size_t at, std::uint32_t value) {
    // Stores the lowest byte first, as MBR fields require: 0x00000800 becomes 00 08 00 00.
    for (int i = 0; i < 4; ++i) sector[at + i] = std::byte(value >> (8 * i));
}

// Finds or creates a table sector. Only a new one is zeroed, so existing contents survive; the 55
// AA mark is set either way.
DiskSector& table(std::map<std::uint64_t, DiskSector>& out, std::uint64_t lba) {
    auto [it, fresh] = out.try_emplace(lba);
    if (fresh) it->second.fill(std::byte{0});
    it->second[510] = std::byte{0x55};
    it->second[511] = std::byte{0xAA};
    return it->second;
}

}  // namespace

DiskImageBuilder& DiskImageBuilder::primary(std::uint8_t type, std::uint64_t first,
                                            std::uint64_t count, bool boot) {
    // The extended partition counts towards the four, because extended() adds its entry through
    // this method.
    if (primaries_.size() == 4) throw std::logic_error("more than four primary entries");
    primaries_.push_back({type, first, count, boot});
    return *this;
}

DiskImageBuilder& DiskImageBuilder::extended(std::uint64_t first, std::uint64_t count,
                                             std::uint8_t type) {
    return primary(type, first, count);
}

DiskImageBuilder& DiskImageBuilder::logical(std::uint8_t type, std::uint64_t first,
                                            std::uint64_t count) {
    logicals_.push_back({type, first, count, false});
    return *this;
}

DiskImageBuilder& DiskImageBuilder::signature(std::array<std::uint8_t, 6> bytes) {
    signature_ = bytes;
    return *this;
}

DiskImageBuilder& DiskImageBuilder::bytes_at(std::uint64_t offset,
                                             std::span<const std::uint8_t> bytes) {
    bytes_.emplace_back(offset, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return *this;
}

void DiskImageBuilder::set_entry(DiskSector& sector, int slot, std::uint8_t type,
                                 std::uint32_t relative, std::uint32_t count, bool boot) {
    // Slot 2 starts at 446 + 32 = 478; slot 3 ends at byte 509, just before the 55 AA mark.
    const std::size_t at = 446 + 16 * static_cast<std::size_t>(slot);
    std::memset(sector.data() + at, 0, 16);
    // Type 0 leaves the slot all zero whatever the other arguments are, which makes it the way to
    // erase an entry.
    if (type == 0) return;
    sector[at] = std::byte(boot ? 0x80 : 0x00);
    sector[at + 1] = std::byte{0xFE};  // CHS fields say "use the LBA fields"
    sector[at + 2] = std::byte{0xFF};
    sector[at + 3] = std::byte{0xFF};
    sector[at + 4] = std::byte(type);
    sector[at + 5] = std::byte{0xFE};
    sector[at + 6] = std::byte{0xFF};
    sector[at + 7] = std::byte{0xFF};
    put_u32(sector, at + 8, relative);
    put_u32(sector, at + 12, count);
}

std::map<std::uint64_t, DiskSector> DiskImageBuilder::sectors() const {
    std::map<std::uint64_t, DiskSector> out;
    DiskSector& mbr = table(out, 0);
    std::uint64_t extended_first = 0;
    for (std::size_t i = 0; i < primaries_.size(); ++i) {
        const Entry& e = primaries_[i];
        if (is_extended(e.type)) extended_first = e.first;
        set_entry(mbr, int(i), e.type, std::uint32_t(e.first), std::uint32_t(e.count), e.boot);
    }
    for (int i = 0; i < 6; ++i) mbr[440 + i] = std::byte(signature_[i]);
    for (std::size_t i = 0; i < logicals_.size(); ++i) {
        const Entry& e = logicals_[i];
        const std::uint64_t ebr = e.first - 1;
        DiskSector& sector = table(out, ebr);
        // The start of a logical counts from its own EBR, which is the sector just before it,
        // hence 1.
        set_entry(sector, 0, e.type, 1, std::uint32_t(e.count));
        if (i + 1 < logicals_.size()) {
            const Entry& next = logicals_[i + 1];
            const std::uint64_t next_ebr = next.first - 1;
            // The link counts from the start of the extended partition, not from this EBR, and its
            // length covers the next EBR and its logical. With the extended partition at 1000 and
            // a next logical at 3001 of 500 sectors, the next EBR is 3000, the link 2000 and the
            // length 501.
            set_entry(sector, 1, 0x05, std::uint32_t(next_ebr - extended_first),
                      std::uint32_t(next.first + next.count - next_ebr));
        }
    }
    for (const auto& [offset, bytes] : bytes_) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Placing byte by byte lets a run cross sectors: four bytes at offset 1022 fill bytes
            // 510 and 511 of sector 1, then 0 and 1 of sector 2.
            const std::uint64_t at = offset + i;
            auto [it, fresh] = out.try_emplace(at / 512);
            if (fresh) it->second.fill(std::byte{0});
            it->second[at % 512] = std::byte(bytes[i]);
        }
    }
    return out;
}

void DiskImageBuilder::write_to(
    const std::function<void(std::uint64_t, std::span<const std::byte>)>& sink) const {
    for (const auto& [lba, sector] : sectors()) sink(lba, sector);
}

void DiskImageBuilder::write_file(const std::filesystem::path& path) const {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    // Setting the full length first makes the sectors that are not written below read as zeros.
    bool ok = ::ftruncate(fd, off_t(sectors_ * 512)) == 0;
    write_to([&](std::uint64_t lba, std::span<const std::byte> data) {
        // The first failed or short write stops the later ones; the error is thrown only after the
        // descriptor is closed.
        ok = ok && ::pwrite(fd, data.data(), data.size(), off_t(lba * 512)) == ssize_t(data.size());
    });
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace test_support
