// Per-disk fault state and the faulty transfer both disk paths go through.

#include "machine/disk_faults.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace machine {

void DiskFaults::add_bad_sector(std::uint64_t sector, BadFor which) {
    std::lock_guard lock(mutex_);
    bad_[sector] = which;
}

void DiskFaults::set_write_budget(std::uint64_t sectors) {
    std::lock_guard lock(mutex_);
    budget_ = sectors;
    power_lost_ = sectors == 0;
    if (power_lost_ && medium_) lose_cache(*medium_);
}

void DiskFaults::clear_write_budget() {
    std::lock_guard lock(mutex_);
    budget_.reset();
    power_lost_ = false;
}

bool DiskFaults::power_lost() const {
    std::lock_guard lock(mutex_);
    return power_lost_;
}

void DiskFaults::set_write_cache(bool on, std::uint64_t capacity_sectors) {
    std::lock_guard lock(mutex_);
    if (!on && medium_ && !power_lost_) destage(*medium_);
    cache_on_ = on;
    cache_capacity_ = std::max<std::uint64_t>(capacity_sectors, 1);
}

bool DiskFaults::write_cache() const {
    std::lock_guard lock(mutex_);
    return cache_on_;
}

void DiskFaults::set_cut_seed(std::uint64_t seed) {
    std::lock_guard lock(mutex_);
    cut_seed_ = seed;
}

std::size_t DiskFaults::cached_sectors() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

int DiskFaults::add_gate(GatePredicate predicate) {
    std::lock_guard lock(mutex_);
    gates_.emplace(next_gate_, std::move(predicate));
    return next_gate_++;
}

bool DiskFaults::remove_gate(int id) {
    std::lock_guard lock(mutex_);
    return gates_.erase(id) != 0;
}

std::optional<int> DiskFaults::gate_for(const DiskRequest& request) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, predicate] : gates_) {
        if (predicate(request)) return id;
    }
    return std::nullopt;
}

void DiskFaults::set_async_completion(bool on) {
    std::lock_guard lock(mutex_);
    async_ = on;
}

bool DiskFaults::async_completion() const {
    std::lock_guard lock(mutex_);
    return async_;
}

void DiskFaults::fail_control_code(ULONG code, NTSTATUS status) {
    std::lock_guard lock(mutex_);
    if (status == STATUS_SUCCESS) control_failures_.erase(code);
    else control_failures_[code] = status;
}

std::optional<NTSTATUS> DiskFaults::control_failure(ULONG code) const {
    std::lock_guard lock(mutex_);
    auto it = control_failures_.find(code);
    if (it == control_failures_.end()) return std::nullopt;
    return it->second;
}

std::vector<DiskRequest> DiskFaults::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void DiskFaults::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

void DiskFaults::set_logging(bool on) {
    std::lock_guard lock(mutex_);
    logging_ = on;
    if (!on) std::vector<DiskRequest>().swap(log_);
}

void DiskFaults::record(const DiskRequest& request) {
    std::lock_guard lock(mutex_);
    if (logging_) log_.push_back(request);
}

bool DiskFaults::touches_bad(std::uint64_t first, std::uint64_t count, bool writing) const {
    for (auto it = bad_.lower_bound(first); it != bad_.end() && it->first < first + count; ++it) {
        if (it->second == BadFor::both || (it->second == BadFor::write) == writing) return true;
    }
    return false;
}

NTSTATUS DiskFaults::read(SectorStore& store, std::uint64_t first, std::size_t sector_bytes,
                          std::span<std::byte> data) {
    const std::uint64_t count = data.size() / sector_bytes;
    std::unique_lock lock(mutex_);
    if (power_lost_) return STATUS_DEVICE_NOT_READY;
    if (touches_bad(first, count, false)) return STATUS_DEVICE_DATA_ERROR;
    // Without a cache the medium alone answers, and reads run side by side.
    if (cache_.empty()) lock.unlock();
    const NTSTATUS status = store.read(first * (sector_bytes / store_sector_bytes), data);
    if (!lock.owns_lock()) return status;
    if (!NT_SUCCESS(status)) return status;
    // What the disk acknowledged is what it reads back, on the medium or not.
    for (auto it = cache_.lower_bound(first); it != cache_.end() && it->first < first + count; ++it)
        std::memcpy(data.data() + (it->first - first) * sector_bytes, it->second.data.data(), sector_bytes);
    return status;
}

// The budget is spent under the lock so that concurrent writes persist no
// more than it allows in total.
NTSTATUS DiskFaults::write(SectorStore& store, std::uint64_t first, std::size_t sector_bytes,
                           std::span<const std::byte> data, bool write_through) {
    const std::uint64_t count = data.size() / sector_bytes;
    const std::uint64_t ratio = sector_bytes / store_sector_bytes;
    std::lock_guard lock(mutex_);
    if (power_lost_) return STATUS_DEVICE_NOT_READY;
    if (touches_bad(first, count, true)) return STATUS_DEVICE_DATA_ERROR;
    std::uint64_t persist = count;
    if (budget_) persist = std::min(count, *budget_);
    NTSTATUS status = STATUS_SUCCESS;
    // A write larger than the whole cache passes it, as a disk streams one.
    if (cache_on_ && !write_through && persist <= cache_capacity_) {
        medium_ = &store;
        if (cache_.size() + persist > cache_capacity_) status = destage(store);
        for (std::uint64_t i = 0; NT_SUCCESS(status) && i < persist; ++i) {
            const std::byte* sector = data.data() + i * sector_bytes;
            cache_[first + i] = CachedSector{ratio, {sector, sector + sector_bytes}};
        }
    } else if (persist) {
        status = to_medium(store, first * ratio, data.first(persist * sector_bytes));
        // The medium now holds newer data than the cache for these sectors.
        if (NT_SUCCESS(status))
            cache_.erase(cache_.lower_bound(first), cache_.lower_bound(first + persist));
    }
    if (budget_) {
        *budget_ -= persist;
        if (*budget_ == 0) {
            power_lost_ = true;
            lose_cache(store);
        }
        if (persist < count) return STATUS_DEVICE_NOT_READY;
    }
    return status;
}

NTSTATUS DiskFaults::flush(SectorStore& store) {
    std::lock_guard lock(mutex_);
    if (power_lost_) return STATUS_DEVICE_NOT_READY;
    const NTSTATUS status = destage(store);
    return NT_SUCCESS(status) ? store.flush() : status;
}

void DiskFaults::power_off(SectorStore& store) {
    std::lock_guard lock(mutex_);
    lose_cache(store);
}

void DiskFaults::set_no_room(bool on) {
    std::lock_guard lock(mutex_);
    no_room_ = on;
    if (!on) refused_for_room_ = false;
}

// Not the outcome of the last write: on a sparse image a full file system
// still takes writes into blocks the image holds, so the store keeps the
// refusal until it sees room.
bool DiskFaults::medium_full(SectorStore& store) {
    {
        std::lock_guard lock(mutex_);
        if (refused_for_room_) return true;
    }
    return store.out_of_room();
}

NTSTATUS DiskFaults::to_medium(SectorStore& store, std::uint64_t first, std::span<const std::byte> data) {
    if (!no_room_) return store.write(first, data);
    refused_for_room_ = true;
    return STATUS_DISK_FULL;
}

NTSTATUS DiskFaults::destage(SectorStore& store) {
    for (auto it = cache_.begin(); it != cache_.end(); it = cache_.erase(it)) {
        const NTSTATUS status = to_medium(store, it->first * it->second.ratio, it->second.data);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// Each cached sector independently reaches the medium or not, so what
// survives need not be any prefix of the order the writes came in.
void DiskFaults::lose_cache(SectorStore& store) {
    std::mt19937_64 choice(cut_seed_);
    for (const auto& [sector, cached] : cache_)
        if (choice() & 1) to_medium(store, sector * cached.ratio, cached.data);
    cache_.clear();
}

}  // namespace machine
