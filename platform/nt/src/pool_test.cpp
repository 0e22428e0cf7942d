// Pool accounting: the leak report names what a driver left behind, and
// injected failures hit exactly the allocation they were aimed at.

#include "nt/pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "nt/kernel.h"
#include "support/kernel_fixture.h"

namespace {

// Allocates and frees through the driver-facing pool calls, then reads the effect from the
// kernel's pool object. The baseline and the planned faults are state of that pool, so the tests
// set them just before the allocations they concern. Two tags are used so that one can show that
// the other is left alone.
constexpr ULONG leak = nt::pool_tag("Leak");
constexpr ULONG ddk = nt::pool_tag("Ddk ");

using PoolAccounting = KernelFixture;

TEST_F(PoolAccounting, ReportNamesTheTagAndCountOfWhatIsLeft) {
    // Allocated before the baseline, so it must not show up in the report though it is still held.
    PVOID kept_for_boot = ExAllocatePoolWithTag(NonPagedPool, 64, ddk);
    set_pool_baseline();
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 100, leak);
    PVOID b = ExAllocatePoolWithTag(NonPagedPool, 28, leak);
    PVOID c = ExAllocatePoolWithTag(NonPagedPool, 10, ddk);
    ExFreePoolWithTag(c, ddk);

    // The two 'Leak' blocks add up to 100 + 28 = 128 bytes, and the freed 'Ddk ' block leaves no
    // line.
    EXPECT_EQ(kernel().pool().leak_report(), "pool tag 'Leak': 2 allocations, 128 bytes outstanding\n");
    ExFreePool(a);
    ExFreePool(b);
    EXPECT_EQ(kernel().pool().leak_report(), "");
    ExFreePool(kept_for_boot);
}

TEST_F(PoolAccounting, NthAllocationOfATagFails) {
    struct Case {
        const char* name;
        std::size_t n;
        bool from_then_on;
        std::vector<bool> succeeds;  // four allocations of the tag in a row
    };
    const Case cases[] = {
        {"second fails once", 2, false, {true, false, true, true}},
        {"second and every later one fail", 2, true, {true, false, false, false}},
        {"next one fails", 1, false, {false, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kernel().pool().fail_nth(ddk, c.n, c.from_then_on);
        // An allocation of the other tag must neither fail nor advance the countdown for ddk.
        PVOID other = ExAllocatePoolWithTag(NonPagedPool, 8, leak);
        EXPECT_NE(other, nullptr) << "another tag was hit";
        ExFreePool(other);
        for (std::size_t i = 0; i < c.succeeds.size(); ++i) {
            PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, ddk);
            EXPECT_EQ(p != nullptr, c.succeeds[i]) << "allocation " << i + 1;
            // A failed allocation leaves p null, which ExFreePool ignores.
            ExFreePool(p);
        }
        // Clears the fault that would otherwise go on failing.
        kernel().pool().fail_nth(ddk, 0);
    }
}

TEST_F(PoolAccounting, ZeroAndAbsurdSizesGetNone) {
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 0, ddk), nullptr);
    // One byte over the limit, then the largest value SIZE_T can hold.
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, nt::pool_size_limit + 1, ddk), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, SIZE_T(-1), ddk), nullptr);
    ExFreePool(nullptr);
}

}  // namespace
