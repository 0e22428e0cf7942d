#pragma once
// The sectors of a mounted volume's FAT and folders, kept between requests.
// Every change the file system makes passes through here and is written
// through at once, so what is kept is what the volume holds; a write of the
// raw volume, made around the engine, has everything forgotten. File data
// is never kept (files of the VXFS hold keys).

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "machine/fat_layout.h"
#include "nt/status.h"

namespace machine {

// The volume below: whole 512-byte sectors at byte offsets from its start.
class SectorIo {
public:
    virtual ~SectorIo() = default;
    virtual NTSTATUS read(std::uint64_t offset, void* data, std::uint32_t bytes) = 0;
    virtual NTSTATUS write(std::uint64_t offset, const void* data, std::uint32_t bytes) = 0;
};

// Reads and writes go to the volume below; `read_kept` serves sectors kept
// before and keeps what it reads. Safe for readers side by side; a write
// that meets a read in flight keeps that read from being kept.
class KeptSectors : public SectorIo {
public:
    // At most this many sectors are kept (512 KB); past it, reads go below.
    static constexpr std::size_t most_kept = 1024;

    explicit KeptSectors(SectorIo& below) : below_(below) {}

    NTSTATUS read(std::uint64_t offset, void* data, std::uint32_t bytes) override {
        return below_.read(offset, data, bytes);
    }
    NTSTATUS write(std::uint64_t offset, const void* data, std::uint32_t bytes) override;
    NTSTATUS read_kept(std::uint64_t offset, void* data, std::uint32_t bytes);
    void forget_all();
    std::size_t kept() const;

private:
    using Sector = std::array<std::uint8_t, fat_sector_bytes>;

    SectorIo& below_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Sector> sectors_;  // by sector number
    std::uint64_t writes_ = 0;  // changes so far: a read begun before one keeps nothing
};

}  // namespace machine
