// Rule checks: each kind of driver misuse, on its own boot, ends in its bug
// check code instead of undefined behaviour; the lawful neighbour of a rule
// does not.

#include "nt/bug_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "holding_driver_test.h"
#include "nt/kernel.h"
#include "nt/ntddk.h"

namespace {

// Runs small driver scenarios, each a free function that commits one misuse or its permitted
// neighbour, against a fresh kernel. The table in the test pairs every scenario with the code it
// must end in and, where one is given, the first parameter. The loop catches HaltUnwind and then
// reads the report from the kernel object. Scenarios that expect a stop do no cleanup after the
// offending call, since control does not come back from it.
void raise_to_dispatch() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
}

void wait_with_timeout_at_dispatch() {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    raise_to_dispatch();
    // A negative time is relative, in units of 100 ns, so this asks to block for one microsecond.
    // Being non-zero is what makes the wait unlawful at this level.
    LARGE_INTEGER timeout{.QuadPart = -10};
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
}

void poll_at_dispatch() {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    raise_to_dispatch();
    // Zero only polls the event. It was initialised unsignalled, so the answer is STATUS_TIMEOUT
    // without blocking.
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    // This scenario returns normally, so it has to restore the level that it raised.
    KeLowerIrql(PASSIVE_LEVEL);
}

void retake_spin_lock() {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL first, second;
    KeAcquireSpinLock(&lock, &first);
    // The same thread already holds the lock, so this second acquire is the misuse.
    KeAcquireSpinLock(&lock, &second);
}

void release_unheld_spin_lock() {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The level is raised first so that missing ownership is the only rule the release breaks.
    raise_to_dispatch();
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
}

void paged_code_at_dispatch() {
    raise_to_dispatch();
    PAGED_CODE();
}

void complete_twice() {
    PIRP irp = IoAllocateIrp(1, FALSE);
    // The first completion is made lawful, leaving the second one as the only misuse.
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void complete_freed_irp() {
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoFreeIrp(irp);
    // The stale pointer is used on purpose: the kernel must recognise it and stop with the same
    // code as for a double completion.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// As a driver that passes a request down without a location for the lower one.
void no_stack_location_left() {
    PDEVICE_OBJECT device = nt_test::make_holding_device(true);
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    // The IRP has one stack location and this call uses it up, so the second call finds none left.
    IoCallDriver(device, irp);
    IoCallDriver(device, irp);
}

void forward_without_room() {
    PDEVICE_OBJECT device = nt_test::make_holding_device(true);
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoCallDriver(device, irp);
    // After the call the only location is the current one, so there is no next location to copy
    // into.
    IoCopyCurrentIrpStackLocationToNext(irp);
}

void free_irp_in_flight() {
    PDEVICE_OBJECT device = nt_test::make_holding_device(true);
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoCallDriver(device, irp);
    // The device still holds the request after IoCallDriver returns, which is what makes this free
    // unlawful.
    IoFreeIrp(irp);
}

NTSTATUS free_in_routine(PDEVICE_OBJECT, PIRP irp, PVOID) {
    IoFreeIrp(irp);
    // This status ends completion processing at once, so the I/O manager does not touch the IRP
    // that was just freed.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void irp_freed_by_its_routine() {
    PDEVICE_OBJECT device = nt_test::make_holding_device(false);
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    // The three TRUE values call the routine on success, error and cancel alike.
    IoSetCompletionRoutine(irp, free_in_routine, nullptr, TRUE, TRUE, TRUE);
    // The result comes from the return value, because the IRP no longer exists at this point.
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
}

void double_pool_free() {
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, nt::pool_tag("Test"));
    ExFreePool(p);
    ExFreePool(p);
}

void free_with_another_tag() {
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, nt::pool_tag("Test"));
    // The pointer is valid and freed once; only the tag differs from the one given at allocation.
    ExFreePoolWithTag(p, nt::pool_tag("Ddk "));
}

void extra_remove_lock_release() {
    IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, 0, 0, 0);
    IoAcquireRemoveLock(&lock, nullptr);
    IoReleaseRemoveLock(&lock, nullptr);
    // One acquire allows one release, so this second release is the excess one.
    IoReleaseRemoveLock(&lock, nullptr);
}

void uninitialised_remove_lock() {
    // Zeroed memory stands in for a lock on which IoInitializeRemoveLock was not called.
    IO_REMOVE_LOCK lock{};
    IoAcquireRemoveLock(&lock, nullptr);
}

void call_deleted_device() {
    PDEVICE_OBJECT device = nt_test::make_holding_device(false);
    IoDeleteDevice(device);
    PIRP irp = IoAllocateIrp(1, FALSE);
    // No major function is set, because the call is expected to stop on the device before the
    // request matters.
    IoCallDriver(device, irp);
}

void call_null_device() {
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoCallDriver(nullptr, irp);
}

void release_mutex_not_owned() {
    KMUTEX mutex;
    // A newly initialised mutex is free, so the current thread does not own it when it releases
    // it.
    KeInitializeMutex(&mutex, 0);
    KeReleaseMutex(&mutex, FALSE);
}

void bug_check_on_system_thread() {
    HANDLE handle;
    // The stop is raised on the new thread, so its HaltUnwind does not pass through the try block
    // of the test loop.
    PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                         [](PVOID) { KeBugCheckEx(0xDEADu, 1, 2, 3, 4); }, nullptr);
    // Closing the handle does not end or wait for the thread; the halt below does the joining.
    ZwClose(handle);
    nt::Kernel::current()->halt();  // joins the thread, which has already stopped the kernel
}

TEST(BugCheck, EachRuleEndsInItsCode) {
    struct Case {
        const char* name;
        std::function<void()> scenario;
        ULONG code;  // 0: no bug check
        // Zero means the first parameter is not compared, not that it must be zero.
        ULONG_PTR p1;
    };
    const auto rule = [](nt::Rule r) { return static_cast<ULONG_PTR>(r); };
    const Case cases[] = {
        {"wait with a timeout at DISPATCH_LEVEL", wait_with_timeout_at_dispatch,
         IRQL_NOT_LESS_OR_EQUAL, 0},
        {"zero-timeout wait at DISPATCH_LEVEL is allowed", poll_at_dispatch, 0, 0},
        {"spin lock taken twice", retake_spin_lock, SPIN_LOCK_ALREADY_OWNED, 0},
        {"spin lock released unheld", release_unheld_spin_lock, SPIN_LOCK_NOT_OWNED, 0},
        {"PAGED_CODE at DISPATCH_LEVEL", paged_code_at_dispatch, DRIVER_IRQL_NOT_LESS_OR_EQUAL, 0},
        {"IRP completed twice", complete_twice, MULTIPLE_IRP_COMPLETE_REQUESTS, 0},
        {"freed IRP completed", complete_freed_irp, MULTIPLE_IRP_COMPLETE_REQUESTS, 0},
        {"IRP sent with no location left", no_stack_location_left, NO_MORE_IRP_STACK_LOCATIONS, 0},
        {"next location of a one-location IRP", forward_without_room,
         NO_MORE_IRP_STACK_LOCATIONS, 0},
        {"IRP freed by its own completion routine is allowed", irp_freed_by_its_routine, 0, 0},
        {"IRP freed in flight", free_irp_in_flight, DRIVER_VERIFIER_IOMANAGER_VIOLATION,
         rule(nt::Rule::free_irp_in_flight)},
        {"pool freed twice", double_pool_free, BAD_POOL_CALLER, BAD_POOL_FREE_OF_FREED},
        {"pool freed with another tag", free_with_another_tag, BAD_POOL_CALLER,
         BAD_POOL_WRONG_TAG},
        {"remove lock released once too often", extra_remove_lock_release,
         DRIVER_VERIFIER_IOMANAGER_VIOLATION, rule(nt::Rule::remove_lock_over_release)},
        {"remove lock never initialised", uninitialised_remove_lock,
         DRIVER_VERIFIER_IOMANAGER_VIOLATION, rule(nt::Rule::remove_lock_uninitialised)},
        {"IRP sent to a deleted device", call_deleted_device, REFERENCE_BY_POINTER, 0},
        {"IRP sent to no device", call_null_device, REFERENCE_BY_POINTER, 0},
        {"mutex released by a thread that does not own it", release_mutex_not_owned,
         THREAD_NOT_MUTEX_OWNER, 0},
        {"KeBugCheckEx on a system thread", bug_check_on_system_thread, 0xDEAD, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nt::Kernel kernel;
        // Checked only for the allowed cases, since a stop on a system thread does not unwind this
        // one.
        bool unwound = false;
        try {
            c.scenario();
        } catch (const nt::HaltUnwind&) {
            unwound = true;
        }
        const std::optional<nt::BugCheckReport> report = kernel.bug_check_report();
        if (c.code == 0) {
            // The streamed text is evaluated only when the expectation fails, that is when a
            // report exists, so an empty optional is not dereferenced.
            EXPECT_FALSE(report) << report->text;
            EXPECT_FALSE(unwound);
            continue;
        }
        // A missing report ends the whole test here, before the lines below dereference it; the
        // remaining cases are then not run.
        ASSERT_TRUE(report);
        EXPECT_EQ(report->code, c.code) << report->text;
        if (c.p1) {
            EXPECT_EQ(report->parameters[0], c.p1) << report->text;
        }
        EXPECT_TRUE(kernel.halted());
        EXPECT_EQ(nt::Kernel::current(), nullptr) << "a bug check leaves the kernel live";
        EXPECT_NE(report->text.find("*** STOP"), std::string::npos);
    }
}

}  // namespace
