// Remove locks: a count of holders plus the lock's own hold, and an event the
// remover waits on until the count reaches zero.

#include "nt/remove_lock.h"

#include <atomic>

#include "nt/bug_check.h"
#include "nt/irp.h"

namespace nt {
namespace {

constexpr ULONG initialised = 0x6B6C6D52;  // "RmLk" in memory

void check(PIO_REMOVE_LOCK lock) {
    if (!lock || lock->Signature != initialised) {
        bug_check(DRIVER_VERIFIER_IOMANAGER_VIOLATION, Rule::remove_lock_uninitialised, lock,
                  "remove lock used before IoInitializeRemoveLock");
    }
}

[[noreturn]] void over_release(PIO_REMOVE_LOCK lock) {
    bug_check(DRIVER_VERIFIER_IOMANAGER_VIOLATION, Rule::remove_lock_over_release, lock,
              "remove lock released more often than it was acquired");
}

// Drops one hold; the last one lets the remover go on.
void drop(PIO_REMOVE_LOCK lock) {
    const LONG left = std::atomic_ref<LONG>(lock->IoCount).fetch_sub(1) - 1;
    const bool removed = std::atomic_ref<BOOLEAN>(lock->Removed).load();
    if (left < 0 || (left == 0 && !removed)) over_release(lock);
    if (left == 0) KeSetEvent(&lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

}  // namespace
}  // namespace nt

void IoInitializeRemoveLock(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                            ULONG HighWatermark) {
    if (!Lock) {
        nt::bug_check(DRIVER_VERIFIER_IOMANAGER_VIOLATION, nt::Rule::bad_argument, Lock,
                      "IoInitializeRemoveLock without a lock");
    }
    *Lock = IO_REMOVE_LOCK{};
    Lock->IoCount = 1;
    KeInitializeEvent(&Lock->RemoveEvent, NotificationEvent, FALSE);
    Lock->Signature = nt::initialised;
    Lock->AllocateTag = AllocateTag;
    Lock->MaxLockedMinutes = MaxLockedMinutes;
    Lock->HighWatermark = HighWatermark;
}

NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID) {
    nt::check(RemoveLock);
    std::atomic_ref<LONG>(RemoveLock->IoCount).fetch_add(1);
    if (std::atomic_ref<BOOLEAN>(RemoveLock->Removed).load()) {
        nt::drop(RemoveLock);
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

void IoReleaseRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID) {
    nt::check(RemoveLock);
    nt::drop(RemoveLock);
}

void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK RemoveLock, PVOID) {
    nt::check(RemoveLock);
    std::atomic_ref<BOOLEAN> removed(RemoveLock->Removed);
    if (removed.exchange(TRUE)) nt::over_release(RemoveLock);
    std::atomic_ref<LONG> count(RemoveLock->IoCount);
    // The caller's own hold, which must exist, then the lock's.
    if (count.fetch_sub(1) - 1 <= 0) nt::over_release(RemoveLock);
    if (count.fetch_sub(1) - 1 > 0) {
        KeWaitForSingleObject(&RemoveLock->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
    }
}
