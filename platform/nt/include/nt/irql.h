#pragma once
// Per-thread IRQL and spin locks. Every thread starts at PASSIVE_LEVEL; the
// IRQL is a property of the calling thread only. A spin lock records its
// owner so that retaking it on the same thread, or releasing one the thread
// does not hold, is a bug check instead of a hang.

#include <atomic>

#include "nt/types.h"

using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

KIRQL KeGetCurrentIrql();
// Raising to a lower IRQL, or lowering to a higher one, is a bug check.
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL, stores the previous IRQL in *OldIrql, then spins.
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For callers already at DISPATCH_LEVEL (a lower IRQL is a bug check).
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

// A pause inside a spin-wait, so the waiting processor gives way to its
// sibling and leaves the loop without a pipeline flush.
inline void YieldProcessor() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A ULONG that another processor writes, read without a lock: the reader
// sees everything the writer stored before its release.
inline ULONG ReadULongAcquire(const volatile ULONG* Source) {
    return std::atomic_ref<ULONG>(*const_cast<ULONG*>(Source)).load(std::memory_order_acquire);
}
inline void WriteULongRelease(volatile ULONG* Destination, ULONG Value) {
    std::atomic_ref<ULONG>(*const_cast<ULONG*>(Destination)).store(Value, std::memory_order_release);
}

namespace nt {
// Bug check DRIVER_IRQL_NOT_LESS_OR_EQUAL above APC_LEVEL.
void paged_code_check(const char* function);
}  // namespace nt

// Pageable code must not run above APC_LEVEL; here that rule is checked in
// every build.
#define PAGED_CODE() ::nt::paged_code_check(__func__)
