// MDLs: the locked-buffer pattern drivers use, with the failures tests
// inject into allocating, probing and mapping.

#include "nt/mdl.h"

#include <gtest/gtest.h>

#include <vector>

#include "nt/kernel.h"
#include "nt/ntddk.h"
#include "support/kernel_fixture.h"

namespace {

// What a driver does for a locked, mapped pool buffer; none on any failure,
// with everything it made released.
PVOID lock_and_map(PVOID buffer, ULONG length, PMDL* out) {
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, nullptr);
    if (!mdl) return nullptr;
    try {
        MmProbeAndLockPages(mdl, KernelMode, IoModifyAccess);
    } catch (const nt::SehException&) {
        // The probe raised before anything was locked, so unlocking here would itself be a bug
        // check.
        IoFreeMdl(mdl);
        return nullptr;
    }
    PVOID address = MmGetSystemAddressForMdlSafe(mdl, HighPagePriority);
    if (!address) {
        // Unlock must come before free, because IoFreeMdl bug-checks on a locked MDL.
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        return nullptr;
    }
    *out = mdl;
    return address;
}

using Mdl = KernelFixture;

TEST_F(Mdl, InjectedFailuresLeaveNothingBehind) {
    struct Case {
        const char* name;
        // A pointer to member, so the one loop below can arm a different counter in the fixture's
        // kernel for each case.
        nt::NthFault nt::Faults::*fault;  // none: no failure
    };
    const Case cases[] = {
        {"no failure", nullptr},
        {"allocation", &nt::Faults::allocate_mdl},
        {"probe raises", &nt::Faults::probe_and_lock},
        {"mapping", &nt::Faults::map_locked_pages},
    };
    std::vector<char> buffer(6000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) (kernel().faults().*c.fault).fail_nth(1);
        PMDL mdl = nullptr;
        // The 5000 bytes start at offset 100 and end at 5100, inside the 6000-byte buffer.
        PVOID address = lock_and_map(buffer.data() + 100, 5000, &mdl);
        if (c.fault) {
            EXPECT_EQ(address, nullptr);
            // The MDL is a pool block itself, so one that `lock_and_map` failed to free would
            // still be allocated here.
            EXPECT_EQ(kernel().pool().leak_report(), "");
            continue;
        }
        ASSERT_EQ(address, buffer.data() + 100);
        EXPECT_EQ(MmGetMdlByteCount(mdl), 5000u);
        EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buffer.data() + 100);
        EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
}

TEST_F(Mdl, NonPagedPoolNeedsNoMapping) {
    std::vector<char> buffer(512);
    PMDL mdl = IoAllocateMdl(buffer.data(), 512, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    // Arms the mapping failure as a trap: the address can come back only if
    // MmGetSystemAddressForMdlSafe uses what MmBuildMdlForNonPagedPool stored and does not map.
    kernel().faults().map_locked_pages.fail_nth(1, true);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer.data());
    // The pages were never locked, so there is no unlock to make first.
    IoFreeMdl(mdl);
}

}  // namespace
