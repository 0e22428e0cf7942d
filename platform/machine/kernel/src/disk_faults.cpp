// Per-disk fault state and the faulty transfer both disk paths go through.

#include "machine/disk_faults.h"

namespace machine {

void DiskFaults::add_bad_sector(std::uint64_t sector, BadFor which) {
    std::lock_guard lock(mutex_);
    bad_[sector] = which;
}

void DiskFaults::set_write_budget(std::uint64_t sectors) {
    std::lock_guard lock(mutex_);
    budget_ = sectors;
    power_lost_ = sectors == 0;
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

void DiskFaults::record(const DiskRequest& request) {
    std::lock_guard lock(mutex_);
    log_.push_back(request);
}

bool DiskFaults::touches_bad(std::uint64_t first, std::uint64_t count, bool writing) const {
    for (auto it = bad_.lower_bound(first); it != bad_.end() && it->first < first + count; ++it) {
        if (it->second == BadFor::both || (it->second == BadFor::write) == writing) return true;
    }
    return false;
}

NTSTATUS DiskFaults::read(SectorStore& store, std::uint64_t first, std::size_t sector_bytes,
                          std::span<std::byte> data) {
    {
        std::lock_guard lock(mutex_);
        if (power_lost_) return STATUS_DEVICE_NOT_READY;
        if (touches_bad(first, data.size() / sector_bytes, false)) return STATUS_DEVICE_DATA_ERROR;
    }
    return store.read(first * (sector_bytes / store_sector_bytes), data);
}

// The budget is spent under the lock so that concurrent writes persist no
// more than it allows in total.
NTSTATUS DiskFaults::write(SectorStore& store, std::uint64_t first, std::size_t sector_bytes,
                           std::span<const std::byte> data) {
    const std::uint64_t count = data.size() / sector_bytes;
    const std::uint64_t ratio = sector_bytes / store_sector_bytes;
    std::lock_guard lock(mutex_);
    if (power_lost_) return STATUS_DEVICE_NOT_READY;
    if (touches_bad(first, count, true)) return STATUS_DEVICE_DATA_ERROR;
    std::uint64_t persist = count;
    if (budget_) persist = std::min(count, *budget_);
    NTSTATUS status = persist ? store.write(first * ratio, data.first(persist * sector_bytes))
                              : STATUS_SUCCESS;
    if (budget_) {
        *budget_ -= persist;
        if (*budget_ == 0) power_lost_ = true;
        if (persist < count) return STATUS_DEVICE_NOT_READY;
    }
    return status;
}

}  // namespace machine
