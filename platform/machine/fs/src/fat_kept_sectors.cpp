// FAT and folder sectors kept between requests, written through.

#include "machine/fat_kept_sectors.h"

#include <cstring>

namespace machine {

NTSTATUS KeptSectors::write(std::uint64_t offset, const void* data, std::uint32_t bytes) {
    // Dropped before the write and again after it: a read that ran beside
    // the write may have seen the sectors either way, and keeps nothing.
    const auto drop = [&] {
        std::lock_guard lock(mutex_);
        ++writes_;
        if (sectors_.empty()) return;
        const std::uint64_t first = offset / fat_sector_bytes;
        const std::uint64_t end = (offset + bytes + fat_sector_bytes - 1) / fat_sector_bytes;
        if (end - first <= sectors_.size()) {
            for (std::uint64_t s = first; s < end; ++s) sectors_.erase(s);
        } else {  // a long run of data: fewer kept sectors than written ones
            std::erase_if(sectors_, [&](const auto& kept) {
                return kept.first >= first && kept.first < end;
            });
        }
    };
    drop();
    const NTSTATUS status = below_.write(offset, data, bytes);
    drop();
    return status;
}

NTSTATUS KeptSectors::read_kept(std::uint64_t offset, void* data, std::uint32_t bytes) {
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
            std::memcpy(out + std::size_t{found} * fat_sector_bytes, it->second.data(),
                        fat_sector_bytes);
        }
        if (found == count) return STATUS_SUCCESS;
        writes = writes_;
    }
    const NTSTATUS status = below_.read(offset, data, bytes);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard lock(mutex_);
    if (writes != writes_) return status;  // what was read may be older than a change since
    for (std::uint32_t i = 0; i < count && sectors_.size() < most_kept; ++i) {
        Sector& kept = sectors_[first + i];
        std::memcpy(kept.data(), out + std::size_t{i} * fat_sector_bytes, fat_sector_bytes);
    }
    return status;
}

void KeptSectors::forget_all() {
    std::lock_guard lock(mutex_);
    ++writes_;
    sectors_.clear();
}

std::size_t KeptSectors::kept() const {
    std::lock_guard lock(mutex_);
    return sectors_.size();
}

}  // namespace machine
