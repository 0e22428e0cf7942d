// Remove locks: removal waits for a holder that releases from a completion
// routine at DISPATCH_LEVEL, and refuses new holders once it began.

#include "nt/remove_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "holding_driver_test.h"
#include "nt/ntddk.h"
#include "support/kernel_fixture.h"

namespace {

struct Filter {
    IO_REMOVE_LOCK lock;
    PDEVICE_OBJECT lower;
    KIRQL released_at;
    KEVENT done;     // the request came back
    KEVENT removed;  // the remover returned from IoReleaseRemoveLockAndWait
};
Filter filter;

// Held from dispatch until completion: the lower device may still use the
// request after IoCallDriver returned STATUS_PENDING.
NTSTATUS release_on_completion(PDEVICE_OBJECT, PIRP irp, PVOID) {
    filter.released_at = KeGetCurrentIrql();
    IoReleaseRemoveLock(&filter.lock, irp);
    KeSetEvent(&filter.done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the request is ours to free
}

NTSTATUS send_holding_lock(PIRP irp) {
    const NTSTATUS status = IoAcquireRemoveLock(&filter.lock, irp);
    if (!NT_SUCCESS(status)) return status;
    IoSetCompletionRoutine(irp, release_on_completion, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(filter.lower, irp);
}

void remover(PVOID) {
    ASSERT_EQ(IoAcquireRemoveLock(&filter.lock, nullptr), STATUS_SUCCESS);
    IoReleaseRemoveLockAndWait(&filter.lock, nullptr);
    KeSetEvent(&filter.removed, IO_NO_INCREMENT, FALSE);
}

using RemoveLock = KernelFixture;

TEST_F(RemoveLock, ReleaseAndWaitReturnsOnlyAfterTheCompletionRoutineReleased) {
    filter = Filter{};
    IoInitializeRemoveLock(&filter.lock, nt::pool_tag("VXDR"), 0, 10);
    KeInitializeEvent(&filter.done, NotificationEvent, FALSE);
    KeInitializeEvent(&filter.removed, NotificationEvent, FALSE);
    filter.lower = nt_test::make_holding_device(true);

    PIRP irp = IoAllocateIrp(filter.lower->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    ASSERT_EQ(send_holding_lock(irp), STATUS_PENDING);

    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, remover,
                                   nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    // Removal has begun once the lock says so; from then on it waits.
    while (!std::atomic_ref<BOOLEAN>(filter.lock.Removed).load()) std::this_thread::yield();
    EXPECT_EQ(IoAcquireRemoveLock(&filter.lock, nullptr), STATUS_DELETE_PENDING);
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(&filter.removed, Executive, KernelMode, FALSE, &poll),
              STATUS_TIMEOUT)
        << "removal did not wait for the request holding the lock";

    nt_test::join(nt_test::complete_held_later(filter.lower, STATUS_SUCCESS));
    KeWaitForSingleObject(&filter.removed, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&filter.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(filter.released_at, DISPATCH_LEVEL);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
    IoFreeIrp(irp);
}

}  // namespace
