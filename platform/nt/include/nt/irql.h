#pragma once
// Per-thread IRQL and spin locks. Every thread starts at PASSIVE_LEVEL; the
// IRQL is a property of the calling thread only. A spin lock records its
// owner so that retaking it on the same thread, or releasing one the thread
// does not hold, is a bug check instead of a hang.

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

namespace nt {
// Bug check DRIVER_IRQL_NOT_LESS_OR_EQUAL above APC_LEVEL.
void paged_code_check(const char* function);
}  // namespace nt

// Pageable code must not run above APC_LEVEL; here that rule is checked in
// every build.
#define PAGED_CODE() ::nt::paged_code_check(__func__)
