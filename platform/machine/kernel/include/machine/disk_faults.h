#pragma once
// Faults a test switches on per simulated disk: bad sectors, a write budget
// (the power cut), a volatile write cache, gates that hold matching requests
// pending, completion from a worker at DISPATCH_LEVEL, a failing control
// code, and the log of every request the disk saw. Thread-safe; sector
// numbers are the disk's.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "machine/sector_store.h"
#include "nt/device.h"

namespace machine {

enum class DiskOp { read, write, flush, shutdown, control, pnp, power, other };

struct DiskRequest {
    DiskOp op = DiskOp::other;
    std::uint64_t first = 0;  // read and write: first sector and sector count
    std::uint64_t count = 0;
    PDEVICE_OBJECT device = nullptr;
    ULONG code = 0;  // control code, or the minor of PnP and power
    bool write_through = false;  // a write whose stack location asked for it
};

enum class BadFor { read, write, both };

using GatePredicate = std::function<bool(const DiskRequest&)>;

class DiskFaults {
public:
    void add_bad_sector(std::uint64_t sector, BadFor which = BadFor::both);
    // After `sectors` more persisted sectors nothing persists and every
    // transfer, flush and control request fails with STATUS_DEVICE_NOT_READY; a multi-sector write
    // persists in order up to the budget. A write that persisted whole
    // succeeds even when it used the budget up.
    void set_write_budget(std::uint64_t sectors);
    void clear_write_budget();
    bool power_lost() const;

    // The volatile write cache, off by default. While it is on, a write is
    // acknowledged from the cache; a flush, a write-through write (of those
    // sectors) or a full cache puts cached writes on the medium, and reads
    // see the cache. When the power goes (the budget runs out, or the disk
    // is dropped without a cut), each cached sector not yet on the medium
    // is kept or lost by a choice drawn from the cut seed. The budget counts
    // acknowledged sectors, cached or not. Switching the cache off flushes it.
    static constexpr std::uint64_t default_cache_sectors = 4096;
    void set_write_cache(bool on, std::uint64_t capacity_sectors = default_cache_sectors);
    bool write_cache() const;
    void set_cut_seed(std::uint64_t seed);
    // Sectors acknowledged but not yet on the medium.
    std::size_t cached_sectors() const;

    // The file system the medium lies on has no room (the host's disk is
    // full): while on, every write that would reach the medium answers
    // STATUS_DISK_FULL, as an image store does when its file cannot grow.
    // Off: the fault's refusals are forgotten (the disk has room again).
    void set_no_room(bool on);
    // The medium is full: this fault refused a write while on, or `store`
    // (the disk's medium) is out of room (SectorStore::out_of_room).
    bool medium_full(SectorStore& store);

    // Matching requests are held pending until the gate is released
    // (SimDisk::release_gate) or the disk is removed. Predicates run under
    // this object's lock, on the thread that sends the request: they must
    // not call back into it.
    int add_gate(GatePredicate predicate);
    void set_async_completion(bool on);
    bool async_completion() const;
    // The control code fails with `status` (0 clears it).
    void fail_control_code(ULONG code, NTSTATUS status);

    // The requests the disk got, in order, while logging is on (it is by
    // default).
    std::vector<DiskRequest> log() const;
    void clear_log();
    void set_logging(bool on);

    // ---- for the disk device --------------------------------------------
    void record(const DiskRequest& request);
    std::optional<int> gate_for(const DiskRequest& request) const;
    bool remove_gate(int id);
    std::optional<NTSTATUS> control_failure(ULONG code) const;
    // Transfers `data` (whole disk sectors of `sector_bytes`) applying the
    // faults above. `store` is the disk's medium, the same on every call.
    NTSTATUS read(SectorStore& store, std::uint64_t first, std::size_t sector_bytes,
                  std::span<std::byte> data);
    NTSTATUS write(SectorStore& store, std::uint64_t first, std::size_t sector_bytes,
                   std::span<const std::byte> data, bool write_through = false);
    // A flush or shutdown request: every cached write goes on the medium.
    NTSTATUS flush(SectorStore& store);
    // The disk goes away without a cut: the cache is lost as at one.
    void power_off(SectorStore& store);

private:
    bool touches_bad(std::uint64_t first, std::uint64_t count, bool writing) const;
    NTSTATUS destage(SectorStore& store);
    // Every write that reaches the medium, under the lock.
    NTSTATUS to_medium(SectorStore& store, std::uint64_t first, std::span<const std::byte> data);
    void lose_cache(SectorStore& store);

    struct CachedSector {
        std::uint64_t ratio;  // store sectors per disk sector
        std::vector<std::byte> data;
    };

    mutable std::mutex mutex_;
    std::map<std::uint64_t, BadFor> bad_;
    std::optional<std::uint64_t> budget_;
    bool power_lost_ = false;
    bool no_room_ = false;
    bool refused_for_room_ = false;  // by the no-room fault, since it went on
    bool cache_on_ = false;
    std::uint64_t cache_capacity_ = default_cache_sectors;
    std::uint64_t cut_seed_ = 0;
    SectorStore* medium_ = nullptr;  // the store the cache was filled for
    std::map<std::uint64_t, CachedSector> cache_;  // by disk sector: the newest data
    std::map<int, GatePredicate> gates_;
    int next_gate_ = 1;
    bool async_ = false;
    std::map<ULONG, NTSTATUS> control_failures_;
    bool logging_ = true;
    std::vector<DiskRequest> log_;
};

}  // namespace machine
