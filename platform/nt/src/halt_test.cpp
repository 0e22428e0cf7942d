// The power switch: halt() ends delays and waits by an unwind the thread
// wrapper catches, joins every system thread, drops requests in flight
// without completing them, and lets a new kernel boot the same driver.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

// A host's request thread inside the boot when the power goes off: its wait
// unwinds, what it releases on the way out releases (no "no kernel running"
// thrown from a destructor), and halt() returns only after it left.
TEST_F(Halt, ARequestThreadStayingInTheBootUnwindsAndHaltWaitsForIt) {
    const std::uint64_t boot = nt::Kernel::current_boot();
    ASSERT_NE(boot, 0u);
    static KEVENT held, inside;
    KeInitializeEvent(&held, SynchronizationEvent, FALSE);
    KeInitializeEvent(&inside, NotificationEvent, FALSE);
    struct Release {
        ~Release() { KeSetEvent(&held, IO_NO_INCREMENT, FALSE); }
    };
    std::atomic<bool> unwound{false}, left{false};
    std::thread request([&] {
        const nt::KernelStay stay(boot);
        ASSERT_TRUE(stay);
        try {
            const Release release;
            KeSetEvent(&inside, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr);
        } catch (const nt::HaltUnwind&) {
            unwound = true;
        }
        // Still inside the halted boot: a release after the unwind works too.
        KeSetEvent(&held, IO_NO_INCREMENT, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = true;
    });
    KeWaitForSingleObject(&inside, Executive, KernelMode, FALSE, nullptr);
    kernel().halt();
    EXPECT_TRUE(unwound);
    EXPECT_TRUE(left) << "halt() returned while a request was still inside the boot";
    request.join();

    // No stay begins in a halted boot, nor in an earlier one once another runs.
    EXPECT_EQ(nt::Kernel::current_boot(), 0u);
    EXPECT_FALSE(nt::KernelStay(boot));
    reboot();
    const std::uint64_t next = nt::Kernel::current_boot();
    EXPECT_GT(next, boot);
    std::thread late([&] {
        EXPECT_FALSE(nt::KernelStay(boot));
        EXPECT_TRUE(nt::KernelStay(next));
    });
    late.join();
}

TEST_F(Halt, SecondKernelCannotBootWhileOneIsLive) {
    EXPECT_THROW(nt::Kernel second, std::logic_error);
}

}  // namespace
