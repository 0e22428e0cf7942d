// The power switch: halt() ends delays and waits by an unwind the thread
// wrapper catches, joins every system thread, drops requests in flight
// without completing them, and lets a new kernel boot the same driver.

#include <gtest/gtest.h>

#include <atomic>

#include "holding_driver_test.h"
#include "nt/kernel.h"
#include "nt/ntddk.h"
#include "support/kernel_fixture.h"

namespace {

struct Sleepers {
    KEVENT delaying;   // the delay loop has begun
    KEVENT waiting;    // the waiter is about to wait
    KEVENT never;      // nobody sets it
    std::atomic<int> delays;
    std::atomic<bool> returned;  // some thread got past its wait: must not happen
    std::atomic<bool> completed;
};
Sleepers sleepers;

void delay_for_ever(PVOID) {
    KeSetEvent(&sleepers.delaying, IO_NO_INCREMENT, FALSE);
    for (;;) {
        LARGE_INTEGER interval{.QuadPart = -100 * 10000LL};  // 100 ms
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        ++sleepers.delays;
    }
}

void wait_for_ever(PVOID) {
    KeSetEvent(&sleepers.waiting, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&sleepers.never, Executive, KernelMode, FALSE, nullptr);
    sleepers.returned = true;
}

NTSTATUS note_completion(PDEVICE_OBJECT, PIRP, PVOID) {
    sleepers.completed = true;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void start(PKSTART_ROUTINE routine) {
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine,
                                   nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
}

using Halt = KernelFixture;

TEST_F(Halt, StopsThreadsAndRequestsThenANewKernelBoots) {
    sleepers.delays = 0;
    sleepers.returned = false;
    sleepers.completed = false;
    KeInitializeEvent(&sleepers.delaying, NotificationEvent, FALSE);
    KeInitializeEvent(&sleepers.waiting, NotificationEvent, FALSE);
    KeInitializeEvent(&sleepers.never, NotificationEvent, FALSE);
    start(delay_for_ever);
    start(wait_for_ever);
    KeWaitForSingleObject(&sleepers.delaying, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&sleepers.waiting, Executive, KernelMode, FALSE, nullptr);

    PDEVICE_OBJECT holder = nt_test::make_holding_device(true);
    PIRP irp = IoAllocateIrp(holder->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, note_completion, nullptr, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(holder, irp), STATUS_PENDING);
    EXPECT_EQ(kernel().running_threads(), 2u);

    nt::Kernel& old = kernel();
    old.halt();
    EXPECT_EQ(old.running_threads(), 0u);
    EXPECT_FALSE(sleepers.returned);
    EXPECT_EQ(nt::Kernel::current(), nullptr);

    nt::Kernel& fresh = reboot();
    EXPECT_EQ(nt::Kernel::current(), &fresh);

    // A late completion of the dropped request runs nothing, on either boot.
    nt_test::holding(holder).held->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(nt_test::holding(holder).held, IO_NO_INCREMENT);
    EXPECT_FALSE(sleepers.completed);
    EXPECT_FALSE(fresh.bug_check_report());

    PDEVICE_OBJECT again = nt_test::make_holding_device(false);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PIRP read = IoBuildSynchronousFsdRequest(IRP_MJ_READ, again, nullptr, 0, nullptr, &done,
                                             &status);
    EXPECT_EQ(IoCallDriver(again, read), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&done), 1);
}

TEST_F(Halt, SecondKernelCannotBootWhileOneIsLive) {
    EXPECT_THROW(nt::Kernel second, std::logic_error);
}

}  // namespace
