// Per-thread IRQL and owner-checked spin locks.

#include "nt/irql.h"

#include <atomic>
#include <thread>

#include "kernel_state.h"
#include "nt/bug_check.h"

namespace nt {
namespace {

// A value no other live thread has: the address of this thread's context.
ULONG_PTR owner_token() { return reinterpret_cast<ULONG_PTR>(&thread_context()); }

// The lock word is 0 when free and holds the owner's token when taken. A thread that finds its own
// token would spin forever, so that case is a bug check.
void acquire(PKSPIN_LOCK lock) {
    std::atomic_ref<ULONG_PTR> word(*lock);
    const ULONG_PTR me = owner_token();
    if (word.load() == me) {
        bug_check(SPIN_LOCK_ALREADY_OWNED, reinterpret_cast<ULONG_PTR>(lock), 0, 0, 0,
                  "spin lock taken again by its owner");
    }
    ULONG_PTR expected = 0;
    while (!word.compare_exchange_weak(expected, me, std::memory_order_acquire)) {
        // A failed exchange writes the value it found into expected. Without this reset the next
        // try would match the holder's token and take over a lock still in use.
        expected = 0;
        // A holder that was unwound by halt() never releases; spinners leave too.
        if (Kernel::State* kernel = this_kernel_or_null()) throw_if_halted(*kernel);
        std::this_thread::yield();
    }
    // KeLowerIrql reads this count to refuse a drop below DISPATCH_LEVEL while a lock is held.
    ++thread_context().spin_locks_held;
}

void release(PKSPIN_LOCK lock) {
    std::atomic_ref<ULONG_PTR> word(*lock);
    if (word.load() != owner_token()) {
        bug_check(SPIN_LOCK_NOT_OWNED, reinterpret_cast<ULONG_PTR>(lock), 0, 0, 0,
                  "spin lock released by a thread that does not hold it");
    }
    // Release order pairs with the acquire order of the exchange, so the next owner sees the
    // writes made under the lock.
    word.store(0, std::memory_order_release);
    --thread_context().spin_locks_held;
}

void check_lock(PKSPIN_LOCK lock) {
    if (!lock) bug_check(DRIVER_VERIFIER_DETECTED_VIOLATION, Rule::bad_argument, lock,
                         "null spin lock");
}

}  // namespace

// APC_LEVEL itself passes; DISPATCH_LEVEL and above do not.
void paged_code_check(const char* function) {
    const KIRQL irql = thread_context().irql;
    if (irql > APC_LEVEL) {
        bug_check(DRIVER_IRQL_NOT_LESS_OR_EQUAL, 0, irql, 0, 0,
                  (std::string("pageable code above APC_LEVEL in ") + function).c_str());
    }
}

}  // namespace nt

KIRQL KeGetCurrentIrql() { return nt::thread_context().irql; }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    nt::ThreadContext& context = nt::thread_context();
    // Raising to the current level is allowed.
    if (NewIrql < context.irql || NewIrql > HIGH_LEVEL) {
        nt::bug_check(IRQL_NOT_GREATER_OR_EQUAL, context.irql, NewIrql, 0, 0,
                      "KeRaiseIrql to a lower IRQL");
    }
    if (OldIrql) *OldIrql = context.irql;
    context.irql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql) {
    nt::ThreadContext& context = nt::thread_context();
    if (NewIrql > context.irql) {
        nt::bug_check(IRQL_NOT_LESS_OR_EQUAL, context.irql, NewIrql, 0, 0,
                      "KeLowerIrql to a higher IRQL");
    }
    // With two locks held, releasing the inner one back to DISPATCH_LEVEL passes, while going to
    // PASSIVE_LEVEL at that point is a bug check.
    if (NewIrql < DISPATCH_LEVEL && context.spin_locks_held > 0) {
        nt::bug_check(IRQL_NOT_GREATER_OR_EQUAL, context.irql, NewIrql, 0, 0,
                      "IRQL lowered below DISPATCH_LEVEL while a spin lock is held");
    }
    context.irql = NewIrql;
}

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    nt::check_lock(SpinLock);
    *SpinLock = 0;
}

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    nt::check_lock(SpinLock);
    nt::ThreadContext& context = nt::thread_context();
    if (context.irql > DISPATCH_LEVEL) {
        nt::bug_check(IRQL_NOT_LESS_OR_EQUAL, reinterpret_cast<ULONG_PTR>(SpinLock), context.irql,
                      0, 0, "spin lock taken above DISPATCH_LEVEL");
    }
    const KIRQL previous = context.irql;
    // The IRQL goes up before the spin starts, so the thread waits for the lock at DISPATCH_LEVEL.
    context.irql = DISPATCH_LEVEL;
    nt::acquire(SpinLock);
    // Stored once the lock is owned, so a variable that the lock guards is not overwritten while
    // another thread holds it.
    if (OldIrql) *OldIrql = previous;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    nt::check_lock(SpinLock);
    // Releasing comes first because it lowers the held count that KeLowerIrql checks.
    nt::release(SpinLock);
    KeLowerIrql(NewIrql);
}

// Leaves the IRQL alone, so the caller must already be at DISPATCH_LEVEL or higher, and it pairs
// with the release below that does not lower it.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    nt::check_lock(SpinLock);
    const KIRQL irql = nt::thread_context().irql;
    if (irql < DISPATCH_LEVEL) {
        nt::bug_check(IRQL_NOT_GREATER_OR_EQUAL, reinterpret_cast<ULONG_PTR>(SpinLock), irql, 0,
                      0, "KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
    }
    nt::acquire(SpinLock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    nt::check_lock(SpinLock);
    nt::release(SpinLock);
}
