// The tagged pool: per-tag accounting, the leak report and injected
// allocation failures.

#include "nt/pool.h"

#include <cstdlib>
#include <map>

#include "kernel_state.h"

namespace nt {

// Records each live pool block by address with its tag, size and a rising serial number, under one
// mutex. The Ex routines at the end pass driver calls to the pool of the current kernel and turn a
// refused free into a bug check. Allocation consults the planned faults before it takes memory,
// and the usage figures behind the leak report count only blocks whose serial lies above the
// baseline.
std::string pool_tag_text(ULONG tag) {
    std::string text(4, '?');
    for (int i = 0; i < 4; ++i) {
        // The first character sits in the lowest byte: 0x6B61654C reads "Leak". Unprintable bytes
        // stay '?'.
        const auto c = static_cast<unsigned char>(tag >> (8 * i));
        if (c >= 0x20 && c < 0x7F) text[i] = static_cast<char>(c);
    }
    return text;
}

Pool::~Pool() {
    for (auto& [address, block] : blocks_) std::free(address);
}

// Runs with mutex_ held by allocate(). With a countdown of 2, the first call lowers it to 1 and
// passes, and the second fails.
bool Pool::should_fail(ULONG tag) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->tag != tag) continue;
        if (it->countdown > 1) {
            --it->countdown;
            return false;
        }
        // A lasting fault stays in the list at countdown 1, so later calls fail too.
        if (!it->from_then_on) faults_.erase(it);
        return true;
    }
    return false;
}

PVOID Pool::allocate(SIZE_T bytes, ULONG tag) {
    // Refused sizes return before should_fail() and so do not use up a countdown.
    if (bytes == 0 || bytes > pool_size_limit) return nullptr;
    std::lock_guard lock(mutex_);
    if (should_fail(tag)) return nullptr;
    void* address = std::malloc(bytes);
    if (!address) return nullptr;
    blocks_[address] = Block{tag, bytes, ++serial_};
    return address;
}

Pool::FreeResult Pool::free(PVOID p, ULONG tag) {
    {
        std::lock_guard lock(mutex_);
        auto it = blocks_.find(p);
        if (it == blocks_.end()) return FreeResult::not_held;
        // Tag 0 matches a block of any tag. On a mismatch the block stays recorded.
        if (tag != 0 && it->second.tag != tag) return FreeResult::wrong_tag;
        // The record must go before the memory does: after std::free another thread could be given
        // the same address, and its new record would be erased.
        blocks_.erase(it);
    }
    std::free(p);
    return FreeResult::freed;
}

std::vector<PoolTagUsage> Pool::usage() const {
    std::map<ULONG, PoolTagUsage> by_tag;
    {
        std::lock_guard lock(mutex_);
        for (auto& [address, block] : blocks_) {
            if (block.serial <= baseline_) continue;
            PoolTagUsage& usage = by_tag.try_emplace(block.tag, PoolTagUsage{block.tag, 0, 0})
                                      .first->second;
            ++usage.allocations;
            usage.bytes += block.bytes;
        }
    }
    std::vector<PoolTagUsage> list;
    for (auto& [tag, usage] : by_tag) list.push_back(usage);
    return list;
}

std::string Pool::leak_report() const {
    std::string report;
    for (const PoolTagUsage& usage : this->usage()) {
        report += "pool tag '" + pool_tag_text(usage.tag) + "': " +
                  std::to_string(usage.allocations) + " allocations, " +
                  std::to_string(usage.bytes) + " bytes outstanding\n";
    }
    return report;
}

void Pool::fail_nth(ULONG tag, std::size_t n, bool from_then_on) {
    std::lock_guard lock(mutex_);
    // A tag has at most one fault, so a new plan replaces the old one and n of 0 just clears it.
    std::erase_if(faults_, [tag](const Fault& fault) { return fault.tag == tag; });
    if (n > 0) faults_.push_back(Fault{tag, n, from_then_on});
}

void Pool::set_baseline() {
    std::lock_guard lock(mutex_);
    baseline_ = serial_;
}

}  // namespace nt

PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T NumberOfBytes, ULONG Tag) {
    // Above DISPATCH_LEVEL the pool is never asked, so no countdown moves.
    if (nt::thread_context().irql > DISPATCH_LEVEL) return nullptr;
    return nt::this_kernel().pool.allocate(NumberOfBytes, Tag);
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) {
    if (!P) return;
    switch (nt::this_kernel().pool.free(P, Tag)) {
    case nt::Pool::FreeResult::freed: return;
    case nt::Pool::FreeResult::not_held:
        nt::bug_check(BAD_POOL_CALLER, BAD_POOL_FREE_OF_FREED, reinterpret_cast<ULONG_PTR>(P), 0,
                      0, "freeing pool that is not allocated (double free?)");
    case nt::Pool::FreeResult::wrong_tag:
        nt::bug_check(BAD_POOL_CALLER, BAD_POOL_WRONG_TAG, reinterpret_cast<ULONG_PTR>(P), Tag, 0,
                      "freeing pool with another tag");
    }
}

void ExFreePool(PVOID P) { ExFreePoolWithTag(P, 0); }
