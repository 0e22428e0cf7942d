// MDLs over the process's own memory: their state, and the failures tests
// inject into probing and mapping.

#include "nt/mdl.h"

#include "kernel_state.h"
#include "nt/bug_check.h"
#include "nt/irp.h"
#include "nt/pool.h"
#include "nt/seh.h"

namespace nt {
namespace {

// Keeps MDLs as pool blocks whose addresses are also recorded in the kernel's `mdls` set, under
// `io_mutex`. The routines that free, lock, unlock, build or map an MDL look it up in that set
// first and bug-check on a stranger. No memory is really pinned or remapped: locking is a flag,
// and the mapped address is the buffer's own. The flags enforce the order of calls: allocate, lock
// (or declare nonpaged pool), map, unlock, free.
constexpr ULONG mdl_tag = pool_tag("Mdl ");
constexpr ULONG NO_MORE_SYSTEM_PTES = 0x3F;

// Compares only the pointer's value, so a freed or foreign pointer is not read here. The bug check
// waits until `io_mutex` is released.
void check_mdl(PMDL mdl, const char* what) {
    Kernel::State& kernel = this_kernel();
    bool known;
    {
        std::lock_guard lock(kernel.io_mutex);
        known = mdl && kernel.mdls.contains(mdl);
    }
    if (!known) bug_check(DRIVER_VERIFIER_DETECTED_VIOLATION, Rule::mdl_misuse, mdl, what);
}

[[noreturn]] void misuse(PMDL mdl, const char* what) {
    bug_check(DRIVER_VERIFIER_DETECTED_VIOLATION, Rule::mdl_misuse, mdl, what);
}

}  // namespace
}  // namespace nt

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN,
                   IRP* Irp) {
    if (!VirtualAddress || Length == 0) return nullptr;
    nt::Kernel::State& kernel = nt::this_kernel();
    if (kernel.faults.allocate_mdl.hit()) return nullptr;
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), nt::mdl_tag));
    if (!mdl) return nullptr;
    const auto address = reinterpret_cast<ULONG_PTR>(VirtualAddress);
    *mdl = MDL{};
    mdl->Size = sizeof(MDL);
    // With 4096-byte pages, address 0x12345 becomes StartVa 0x12000 and ByteOffset 0x345, and
    // their sum gives the address back.
    mdl->StartVa = reinterpret_cast<PVOID>(address & ~ULONG_PTR(PAGE_SIZE - 1));
    mdl->ByteOffset = static_cast<ULONG>(address & (PAGE_SIZE - 1));
    mdl->ByteCount = Length;
    {
        std::lock_guard lock(kernel.io_mutex);
        kernel.mdls.insert(mdl);
    }
    if (Irp && !SecondaryBuffer) {
        Irp->MdlAddress = mdl;
    } else if (Irp) {
        // `last` points at the link to fill rather than at an MDL, so an empty chain needs no case
        // of its own.
        PMDL* last = &Irp->MdlAddress;
        while (*last) last = &(*last)->Next;
        *last = mdl;
    }
    return mdl;
}

void IoFreeMdl(PMDL Mdl) {
    nt::check_mdl(Mdl, "IoFreeMdl of something that is not an MDL (freed twice?)");
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED) nt::misuse(Mdl, "IoFreeMdl of a locked MDL");
    nt::Kernel::State& kernel = nt::this_kernel();
    {
        std::lock_guard lock(kernel.io_mutex);
        // Erased before the pool gets the block back: otherwise another thread could be given the
        // same address and insert it, and this would drop the new MDL.
        kernel.mdls.erase(Mdl);
    }
    ExFreePoolWithTag(Mdl, nt::mdl_tag);
}

void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE, LOCK_OPERATION) {
    nt::check_mdl(MemoryDescriptorList, "MmProbeAndLockPages of something that is not an MDL");
    if (MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED) {
        nt::misuse(MemoryDescriptorList, "MmProbeAndLockPages of a locked MDL");
    }
    // The raise comes before the flag is set, so the caller's handler frees the MDL without
    // unlocking it.
    if (nt::this_kernel().faults.probe_and_lock.hit()) {
        throw nt::SehException{STATUS_ACCESS_VIOLATION};
    }
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
}

void MmUnlockPages(PMDL MemoryDescriptorList) {
    nt::check_mdl(MemoryDescriptorList, "MmUnlockPages of something that is not an MDL");
    PMDL mdl = MemoryDescriptorList;
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) nt::misuse(mdl, "MmUnlockPages of an unlocked MDL");
    // Unlocking ends the mapping too, so the caller need not unmap first.
    if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
        mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
        mdl->MappedSystemVa = nullptr;
    }
    mdl->MdlFlags &= ~MDL_PAGES_LOCKED;
}

void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    nt::check_mdl(MemoryDescriptorList, "MmBuildMdlForNonPagedPool of something that is not an MDL");
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE, PVOID, ULONG BugCheckOnFailure, ULONG) {
    nt::check_mdl(MemoryDescriptorList, "mapping something that is not an MDL");
    PMDL mdl = MemoryDescriptorList;
    if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))) {
        nt::misuse(mdl, "mapping an MDL whose pages are not locked");
    }
    // Only kernel-mode mappings are provided; another mode gets null once the state checks have
    // passed.
    if (AccessMode != KernelMode) return nullptr;
    if (nt::this_kernel().faults.map_locked_pages.hit()) {
        if (BugCheckOnFailure) {
            nt::bug_check(nt::NO_MORE_SYSTEM_PTES, reinterpret_cast<ULONG_PTR>(mdl), 0, 0, 0,
                          "no system address for an MDL");
        }
        return nullptr;
    }
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
    // A null MDL falls through to the mapping call, whose check stops it. FALSE for
    // BugCheckOnFailure makes an injected failure come back as null.
    if (Mdl && (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))) {
        return Mdl->MappedSystemVa;
    }
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE, Priority);
}
