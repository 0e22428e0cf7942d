// Completion through a three-device stack: the order of the routines, their
// flags, PendingReturned at each level, the final status and information,
// and the originator's event, for completions at once, from another thread
// at DISPATCH_LEVEL, and after a routine took the IRP back.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/kernel_fixture.h"
#include "nt/ntddk.h"

namespace {

// Sends one read request at a time through a stack of three devices that share one dispatch
// routine and checks what each completion routine saw. The fixture loads the driver and attaches
// the levels, then each case sets the switches in StackDriver before the request goes down. The
// two upper levels register a completion routine, while the bottom completes at once or leaves the
// request to a worker thread. Plain driver functions reach the fixture's state through one global
// pointer, and events hand the held request from one thread to the other.
enum class Bottom { complete_now, pend_then_complete_at_dispatch };
enum class Middle { pass_down, take_back };

// Lives in the device extension and doubles as the completion context, so a routine knows which
// level registered it. A null lower marks the bottom, which registers no routine, so its two flags
// have no effect.
struct Level {
    const char* name;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    bool on_success;
    bool on_error;
};

// One run of a completion routine, recorded as it happened. The order of these entries is the
// order in which the routines ran.
struct Seen {
    std::string level;
    bool pending_returned;
    KIRQL irql;
    PDEVICE_OBJECT device;
};

// The test driver's state, set up afresh by each test.
struct StackDriver {
    Bottom bottom;
    NTSTATUS bottom_status;
    Middle middle;
    KEVENT pended;  // the bottom holds an IRP
    KEVENT taken;   // the middle took an IRP back
    // Written before the matching event is set, so the thread that wakes finds the IRP here. The
    // bottom fills it first, and a middle that takes the IRP back writes it again.
    PIRP held;
    // Guards the push into seen, since a routine can run on the worker or on the test's own
    // thread.
    std::mutex mutex;
    std::vector<Seen> seen;
};
// Dispatch and completion routines are plain function pointers with no fixture argument, so SetUp
// points this at the fixture's member.
StackDriver* driver_state;

Level* level_of(PDEVICE_OBJECT device) { return static_cast<Level*>(device->DeviceExtension); }

NTSTATUS on_complete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* level = static_cast<Level*>(context);
    {
        std::lock_guard lock(driver_state->mutex);
        driver_state->seen.push_back({level->name, irp->PendingReturned != 0, KeGetCurrentIrql(),
                                      device});
    }
    // The IRP is stored and the event set before the return value stops completion at this level.
    // From then on the test thread owns the IRP and has to complete it again for the top to see
    // it.
    if (std::string(level->name) == "middle" && driver_state->middle == Middle::take_back) {
        driver_state->held = irp;
        KeSetEvent(&driver_state->taken, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Copies the pending mark into this level's own stack location. Without it the next routine up
    // would see PendingReturned as false although the bottom had pended.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

NTSTATUS bottom_dispatch(PIRP irp) {
    if (driver_state->bottom == Bottom::complete_now) {
        irp->IoStatus.Status = driver_state->bottom_status;
        irp->IoStatus.Information = 512;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // Returns the stored status, not the one in the IRP, because the request may already be
        // freed once IoCompleteRequest has run.
        return driver_state->bottom_status;
    }
    // The mark and the stored pointer both come before the event, since the worker may complete
    // the IRP as soon as it wakes. After that this function no longer touches it.
    IoMarkIrpPending(irp);
    driver_state->held = irp;
    KeSetEvent(&driver_state->pended, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp) {
    Level* level = level_of(device);
    if (!level->lower) return bottom_dispatch(irp);
    // The copy clears the control flags of the next location, so the routine is registered after
    // it. In the reverse order the routine would be lost.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, on_complete, level, level->on_success, level->on_error, TRUE);
    if (std::string(level->name) == "middle" && driver_state->middle == Middle::take_back) {
        // This level returns STATUS_PENDING whatever the lower driver answers, so it has to mark
        // its own location. It does so before the call because the IRP may have been completed by
        // the time the call returns.
        IoMarkIrpPending(irp);
        IoCallDriver(level->lower, irp);
        return STATUS_PENDING;
    }
    return IoCallDriver(level->lower, irp);
}

// Sets the read slot alone and creates no device. The fixture builds the stack once loading has
// succeeded.
NTSTATUS stack_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_READ] = dispatch;
    return STATUS_SUCCESS;
}

// Completes the IRP the bottom holds, at DISPATCH_LEVEL, on a system thread.
void bottom_worker(PVOID) {
    // The wait can block, so it is done before the IRQL is raised to DISPATCH_LEVEL.
    KeWaitForSingleObject(&driver_state->pended, Executive, KernelMode, FALSE, nullptr);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    PIRP irp = driver_state->held;
    irp->IoStatus.Status = driver_state->bottom_status;
    irp->IoStatus.Information = 512;
    // The routines run inside this call on this thread, which is why the cases expect them to see
    // DISPATCH_LEVEL.
    IoCompleteRequest(irp, IO_DISK_INCREMENT);
    KeLowerIrql(old);
}

class IrpCompletion : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        driver_state = &state_;
        ASSERT_EQ(load_driver(u"stack", stack_entry), STATUS_SUCCESS);
        PDRIVER_OBJECT driver = kernel().driver(u"stack");
        // Built from the bottom up, because each new device attaches to the one made before it.
        // The flags let the middle run on success and the top on success or error.
        bottom_ = make_level(driver, "bottom", nullptr, false, false);
        middle_ = make_level(driver, "middle", bottom_, true, false);
        top_ = make_level(driver, "top", middle_, true, true);
    }

    PDEVICE_OBJECT make_level(PDRIVER_OBJECT driver, const char* name, PDEVICE_OBJECT below,
                              bool on_success, bool on_error) {
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver, sizeof(Level), nullptr, FILE_DEVICE_DISK, 0, FALSE,
                                 &device),
                  STATUS_SUCCESS);
        PDEVICE_OBJECT lower = below ? IoAttachDeviceToDeviceStack(device, below) : nullptr;
        *level_of(device) = Level{name, device, lower, on_success, on_error};
        // These devices are made after the driver's entry routine has returned, so the creator has
        // to clear this flag itself.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return device;
    }

    void start_worker() {
        HANDLE handle;
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                       bottom_worker, nullptr),
                  STATUS_SUCCESS);
        // Waiting needs the thread object, not a handle. The reference taken here keeps the object
        // alive after the handle is closed, until join_worker drops it.
        ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                            &worker_, nullptr),
                  STATUS_SUCCESS);
        ZwClose(handle);
    }

    void join_worker() {
        // A null worker makes this a no-op, so the test can call it twice in the take-back case
        // and also where no worker was started.
        if (!worker_) return;
        KeWaitForSingleObject(worker_, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(worker_);
        worker_ = nullptr;
    }

    StackDriver state_{};
    PDEVICE_OBJECT bottom_ = nullptr;
    PDEVICE_OBJECT middle_ = nullptr;
    PDEVICE_OBJECT top_ = nullptr;
    PVOID worker_ = nullptr;
};

struct Expected {
    const char* level;
    bool pending_returned;
    KIRQL irql;
};

// Each row fixes how the bottom and middle behave, what the first call returns and what the
// routines record. In the take-back row the middle runs at DISPATCH_LEVEL on the worker, then the
// top runs at PASSIVE_LEVEL on the test thread, and the information ends as 4096 in place of 512.
TEST_F(IrpCompletion, RoutinesRunBottomUpByTheirFlags) {
    struct Case {
        const char* name;
        Bottom bottom;
        NTSTATUS status;
        Middle middle;
        NTSTATUS call_returns;
        std::vector<Expected> before_take_back;  // middle == take_back only
        std::vector<Expected> seen;
        ULONG_PTR information;
    };
    const Case cases[] = {
        {"bottom completes at once", Bottom::complete_now, STATUS_SUCCESS, Middle::pass_down,
         STATUS_SUCCESS, {},
         {{"middle", false, PASSIVE_LEVEL}, {"top", false, PASSIVE_LEVEL}}, 512},
        {"bottom pends, another thread completes at DISPATCH_LEVEL",
         Bottom::pend_then_complete_at_dispatch, STATUS_SUCCESS, Middle::pass_down,
         STATUS_PENDING, {},
         {{"middle", true, DISPATCH_LEVEL}, {"top", true, DISPATCH_LEVEL}}, 512},
        {"an error skips the routine set for success only", Bottom::complete_now,
         STATUS_DEVICE_DATA_ERROR, Middle::pass_down, STATUS_DEVICE_DATA_ERROR, {},
         {{"top", false, PASSIVE_LEVEL}}, 512},
        {"middle takes the IRP back and completes it later",
         Bottom::pend_then_complete_at_dispatch, STATUS_SUCCESS, Middle::take_back,
         STATUS_PENDING, {{"middle", true, DISPATCH_LEVEL}},
         {{"middle", true, DISPATCH_LEVEL}, {"top", true, PASSIVE_LEVEL}}, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state_.bottom = c.bottom;
        state_.bottom_status = c.status;
        state_.middle = c.middle;
        state_.seen.clear();
        KeInitializeEvent(&state_.pended, SynchronizationEvent, FALSE);
        KeInitializeEvent(&state_.taken, NotificationEvent, FALSE);
        // The worker may start before or after the request arrives, because the event stays
        // signalled until its wait consumes it.
        if (c.bottom == Bottom::pend_then_complete_at_dispatch) start_worker();

        std::vector<std::byte> buffer(512);
        LARGE_INTEGER offset{};
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK status{};
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, top_, buffer.data(), 512, &offset,
                                                &done, &status);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(IoCallDriver(top_, irp), c.call_returns);

        if (c.middle == Middle::take_back) {
            KeWaitForSingleObject(&state_.taken, Executive, KernelMode, FALSE, nullptr);
            // The middle sets its event while the worker is still inside IoCompleteRequest.
            // Joining lets that call return before this thread completes the same IRP a second
            // time.
            join_worker();
            ASSERT_EQ(state_.seen.size(), c.before_take_back.size());
            EXPECT_EQ(KeReadStateEvent(&done), 0) << "completion went on past the middle";
            // Differs from the bottom's 512, so the final status block shows that the second
            // completion supplied the value.
            state_.held->IoStatus.Information = 4096;
            IoCompleteRequest(state_.held, IO_NO_INCREMENT);
        }
        // The request writes to the local buffer, event and status block, so the results are read
        // after this wait.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        join_worker();

        ASSERT_EQ(state_.seen.size(), c.seen.size());
        for (std::size_t i = 0; i < c.seen.size(); ++i) {
            SCOPED_TRACE(c.seen[i].level);
            EXPECT_EQ(state_.seen[i].level, c.seen[i].level);
            EXPECT_EQ(state_.seen[i].pending_returned, c.seen[i].pending_returned);
            EXPECT_EQ(state_.seen[i].irql, c.seen[i].irql);
            // Only the middle and the top register routines, so an entry that is not the top's
            // belongs to the middle.
            const PDEVICE_OBJECT setter = state_.seen[i].level == "top" ? top_ : middle_;
            EXPECT_EQ(state_.seen[i].device, setter) << "routine got another level's device";
        }
        EXPECT_EQ(status.Status, c.status);
        EXPECT_EQ(status.Information, c.information);
    }
}

// A device needs one stack location for itself plus those of the device below, which gives 1, 2
// and 3. The lookup from the bottom returns the top with an added reference, which the test has to
// drop.
TEST_F(IrpCompletion, StackSizeGrowsWithEachAttachedLevel) {
    EXPECT_EQ(bottom_->StackSize, 1);
    EXPECT_EQ(middle_->StackSize, 2);
    EXPECT_EQ(top_->StackSize, 3);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(bottom_);
    EXPECT_EQ(top, top_);
    ObDereferenceObject(top);
}

}  // namespace
