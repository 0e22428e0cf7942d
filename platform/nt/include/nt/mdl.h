#pragma once
// Memory descriptor lists. Here an MDL describes a range of the process's
// own address space: locking pins nothing and the system address of a
// range is the range itself; what is kept is the MDL's state (flags, locked,
// mapped) and its failures, which tests inject through Kernel::faults().

#include "nt/types.h"

struct IRP;

struct MDL {
    MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PEPROCESS Process;
    PVOID MappedSystemVa;
    PVOID StartVa;  // page-aligned start of the range
    ULONG ByteCount;
    ULONG ByteOffset;  // of the range's first byte within its page
};
using PMDL = MDL*;

inline constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
inline constexpr CSHORT MDL_PAGES_LOCKED = 0x0002;
inline constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
inline constexpr CSHORT MDL_ALLOCATED_FIXED_SIZE = 0x0008;

enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };
enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1 };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

inline constexpr ULONG PAGE_SIZE = 4096;

// None for a null address, a length of 0, an injected failure (pool tag
// "Mdl "). With an Irp and not SecondaryBuffer the MDL becomes its MdlAddress.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                   BOOLEAN ChargeQuota, IRP* Irp);
// Unlocks nothing: a locked MDL must be unlocked first (else a bug check).
void IoFreeMdl(PMDL Mdl);
// Throws nt::SehException{STATUS_ACCESS_VIOLATION} on an injected failure.
void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                         LOCK_OPERATION Operation);
void MmUnlockPages(PMDL MemoryDescriptorList);
void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// None on an injected failure, unless BugCheckOnFailure (then a bug check).
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority);
// The MDL's mapping when it has one (mapped or non-paged pool), else a new
// mapping that may fail (none).
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);

inline PVOID MmGetMdlVirtualAddress(const MDL* mdl) {
    return static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
}
inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL* mdl) { return mdl->ByteOffset; }
