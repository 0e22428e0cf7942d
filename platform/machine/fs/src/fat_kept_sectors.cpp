// FAT and folder sectors kept between requests, written through, the least
// recently used of a kind going first.

#include "machine/fat_kept_sectors.h"

#include <algorithm>
#include <cstring>

namespace machine {

KeptSectors::KeptSectors(SectorIo& below, std::size_t most_bytes)
    : below_(below), most_each_(std::max<std::size_t>(most_bytes / 2 / fat_sector_bytes, 1)) {}

void KeptSectors::drop(std::unordered_map<std::uint64_t, Slot>::iterator it) {
    order(it->second.kind).erase(it->second.used);
    sectors_.erase(it);
}

void KeptSectors::keep(KeptKind kind, std::uint64_t sector, const std::uint8_t* bytes) {
    auto it = sectors_.find(sector);
    if (it != sectors_.end()) drop(it);
    Order& used = order(kind);
    if (used.size() >= most_each_) drop(sectors_.find(used.back()));
    used.push_front(sector);
    Slot& slot = sectors_[sector];
    std::memcpy(slot.bytes.data(), bytes, fat_sector_bytes);
    slot.kind = kind;
    slot.used = used.begin();
}

NTSTATUS KeptSectors::write(std::uint64_t offset, const void* data, std::uint32_t bytes) {
    // Dropped before the write and again after it: a read that ran beside
    // the write may have seen the sectors either way, and keeps nothing.
    const auto drop_covered = [&] {
        std::lock_guard lock(mutex_);
        ++writes_;
        if (sectors_.empty()) return;
        const std::uint64_t first = offset / fat_sector_bytes;
        const std::uint64_t end = (offset + bytes + fat_sector_bytes - 1) / fat_sector_bytes;
        if (end - first <= sectors_.size()) {
            for (std::uint64_t s = first; s < end; ++s) {
                const auto it = sectors_.find(s);
                if (it != sectors_.end()) drop(it);
            }
        } else {  // a long run of data: fewer kept sectors than written ones
            for (auto it = sectors_.begin(); it != sectors_.end();) {
                const auto next = std::next(it);
                if (it->first >= first && it->first < end) drop(it);
                it = next;
            }
        }
    };
    drop_covered();
    const NTSTATUS status = below_.write(offset, data, bytes);
    drop_covered();
    return status;
}

NTSTATUS KeptSectors::read_kept(KeptKind kind, std::uint64_t offset, void* data,
                                std::uint32_t bytes) {
    if (offset % fat_sector_bytes || bytes % fat_sector_bytes) return read(offset, data, bytes);
    const std::uint64_t first = offset / fat_sector_bytes;
    const std::uint32_t count = bytes / fat_sector_bytes;
    auto* out = static_cast<std::uint8_t*>(data);
    std::uint64_t writes = 0;
    {
        std::lock_guard lock(mutex_);
        std::uint32_t found = 0;
        for (; found < count; ++found) {
            const auto it = sectors_.find(first + found);
            if (it == sectors_.end()) break;
            std::memcpy(out + std::size_t{found} * fat_sector_bytes, it->second.bytes.data(),
                        fat_sector_bytes);
            Order& used = order(it->second.kind);
            used.splice(used.begin(), used, it->second.used);
        }
        if (found == count) return STATUS_SUCCESS;
        writes = writes_;
    }
    const NTSTATUS status = below_.read(offset, data, bytes);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard lock(mutex_);
    if (writes != writes_) return status;  // what was read may be older than a change since
    // A read longer than the bound keeps its last sectors, as the next reads go on from there.
    const std::uint32_t from = count > most_each_ ? count - static_cast<std::uint32_t>(most_each_) : 0;
    for (std::uint32_t i = from; i < count; ++i)
        keep(kind, first + i, out + std::size_t{i} * fat_sector_bytes);
    return status;
}

void KeptSectors::forget_all() {
    std::lock_guard lock(mutex_);
    ++writes_;
    sectors_.clear();
    for (Order& used : orders_) used.clear();
}

std::size_t KeptSectors::kept() const {
    std::lock_guard lock(mutex_);
    return sectors_.size();
}

std::size_t KeptSectors::kept(KeptKind kind) const {
    std::lock_guard lock(mutex_);
    return orders_[kind == KeptKind::folder].size();
}

}  // namespace machine
