#pragma once
// Faults a test switches on per simulated disk: bad sectors, a write budget
// (the power cut), gates that hold matching requests pending, completion
// from a worker at DISPATCH_LEVEL, a failing control code, and the log of
// every request the disk saw. Thread-safe; sector numbers are the disk's.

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

    // Matching requests are held pending until the gate is released
    // (SimDisk::release_gate) or the disk is removed. Predicates run under
    // this object's lock, on the thread that sends the request: they must
    // not call back into it.
    int add_gate(GatePredicate predicate);
    void set_async_completion(bool on);
    bool async_completion() const;
    // The control code fails with `status` (0 clears it).
    void fail_control_code(ULONG code, NTSTATUS status);

    std::vector<DiskRequest> log() const;
    void clear_log();

    // ---- for the disk device --------------------------------------------
    void record(const DiskRequest& request);
    std::optional<int> gate_for(const DiskRequest& request) const;
    bool remove_gate(int id);
    std::optional<NTSTATUS> control_failure(ULONG code) const;
    // Transfers `data` (whole disk sectors of `sector_bytes`) applying the
    // faults above.
    NTSTATUS read(SectorStore& store, std::uint64_t first, std::size_t sector_bytes,
                  std::span<std::byte> data);
    NTSTATUS write(SectorStore& store, std::uint64_t first, std::size_t sector_bytes,
                   std::span<const std::byte> data);

private:
    bool touches_bad(std::uint64_t first, std::uint64_t count, bool writing) const;

    mutable std::mutex mutex_;
    std::map<std::uint64_t, BadFor> bad_;
    std::optional<std::uint64_t> budget_;
    bool power_lost_ = false;
    std::map<int, GatePredicate> gates_;
    int next_gate_ = 1;
    bool async_ = false;
    std::map<ULONG, NTSTATUS> control_failures_;
    std::vector<DiskRequest> log_;
};

}  // namespace machine
