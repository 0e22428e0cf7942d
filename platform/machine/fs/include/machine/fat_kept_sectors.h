#pragma once
// The sectors of a mounted volume's FAT and folders, kept between requests.
// Every change the file system makes passes through here and is written
// through at once, so what is kept is what the volume holds; a write of the
// raw volume, made around the engine, has everything forgotten. File data
// is never kept (files of the VXFS hold keys).

#include <array>
#include <cstdint>
#include <list>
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

// What a kept sector holds. Each kind has its own half of the bound, so a
// walk of a long chain cannot push the folders out, nor a deep listing the FAT.
enum class KeptKind { fat, folder };

// Reads and writes go to the volume below; `read_kept` serves sectors kept
// before and keeps what it reads, the least recently used of its kind going
// first once that kind's half of the bound is full. Safe for readers side by
// side; a write that meets a read in flight keeps that read from being kept.
class KeptSectors : public SectorIo {
public:
    // What a volume keeps at most, both kinds together.
    static constexpr std::size_t default_bytes = 512 * 1024;

    explicit KeptSectors(SectorIo& below, std::size_t most_bytes = default_bytes);

    NTSTATUS read(std::uint64_t offset, void* data, std::uint32_t bytes) override {
        return below_.read(offset, data, bytes);
    }
    NTSTATUS write(std::uint64_t offset, const void* data, std::uint32_t bytes) override;
    NTSTATUS read_kept(KeptKind kind, std::uint64_t offset, void* data, std::uint32_t bytes);
    void forget_all();
    std::size_t kept() const;  // sectors, both kinds
    std::size_t kept(KeptKind kind) const;
    std::size_t most_kept(KeptKind) const { return most_each_; }  // sectors of one kind

private:
    using Sector = std::array<std::uint8_t, fat_sector_bytes>;
    using Order = std::list<std::uint64_t>;  // sector numbers, the most recently used first
    struct Slot {
        Sector bytes;
        KeptKind kind;
        Order::iterator used;
    };

    Order& order(KeptKind kind) { return orders_[kind == KeptKind::folder]; }
    void keep(KeptKind kind, std::uint64_t sector, const std::uint8_t* bytes);
    void drop(std::unordered_map<std::uint64_t, Slot>::iterator it);

    SectorIo& below_;
    const std::size_t most_each_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Slot> sectors_;  // by sector number
    Order orders_[2];
    std::uint64_t writes_ = 0;  // changes so far: a read begun before one keeps nothing
};

}  // namespace machine
