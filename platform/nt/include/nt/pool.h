#pragma once
// Tagged pool. Every allocation is accounted to its four-byte tag, so a test
// can ask which tags still hold memory (the leak report) and make the nth
// allocation of a tag fail. Pool memory is not zeroed.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <string>
#include <vector>

#include "nt/types.h"

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };

// None for a size of 0, a size above the pool's limit, an injected failure,
// or a call above DISPATCH_LEVEL.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// Freeing none is ignored; freeing an address the pool does not hold (double
// free) is BAD_POOL_CALLER 0x7, a tag other than the allocation's 0xA.
void ExFreePool(PVOID P);
void ExFreePoolWithTag(PVOID P, ULONG Tag);

namespace nt {

// The tag whose bytes in memory are the four characters, e.g. "Ddk ".
constexpr ULONG pool_tag(const char (&text)[5]) {
    return ULONG(UCHAR(text[0])) | ULONG(UCHAR(text[1])) << 8 | ULONG(UCHAR(text[2])) << 16 |
           ULONG(UCHAR(text[3])) << 24;
}
std::string pool_tag_text(ULONG tag);

// Sizes above this are refused as absurd.
inline constexpr std::size_t pool_size_limit = std::size_t(1) << 30;

struct PoolTagUsage {
    ULONG tag;
    std::size_t allocations;
    std::size_t bytes;
};

// The pool of one Kernel. Thread-safe. Whatever is still held when it is
// destroyed is released then.
class Pool {
public:
    Pool() = default;
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    PVOID allocate(SIZE_T bytes, ULONG tag);
    // Frees nothing and tells why when `p` is not held or the tag differs
    // (the caller bug checks); `tag` 0 matches any.
    enum class FreeResult { freed, not_held, wrong_tag };
    FreeResult free(PVOID p, ULONG tag);

    // Outstanding allocations per tag, sorted by tag.
    std::vector<PoolTagUsage> usage() const;
    // "" when nothing is outstanding, else one line per tag:
    // "pool tag 'Ddk ': 2 allocations, 1024 bytes outstanding".
    std::string leak_report() const;

    // The nth allocation of `tag` from now (1 = the next one) returns none;
    // with `from_then_on` every later one does too. 0 clears the fault.
    void fail_nth(ULONG tag, std::size_t n, bool from_then_on = false);

    // Allocations made from now on are reported; those outstanding now are
    // not (state a driver keeps for the life of the boot).
    void set_baseline();

private:
    struct Block {
        ULONG tag;
        std::size_t bytes;
        std::uint64_t serial;
    };
    struct Fault {
        ULONG tag;
        std::size_t countdown;  // allocations of the tag until the first failure
        bool from_then_on;
    };
    bool should_fail(ULONG tag);

    mutable std::mutex mutex_;
    std::unordered_map<void*, Block> blocks_;
    std::vector<Fault> faults_;
    std::uint64_t serial_ = 0;
    std::uint64_t baseline_ = 0;
};

}  // namespace nt
