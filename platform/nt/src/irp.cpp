// IRPs: allocation, stack locations and sending a request to a driver.

#include "nt/irp.h"

#include <cstring>

#include "irp_state.h"
#include "nt/bug_check.h"
#include "nt/device.h"
#include "nt/object.h"
#include "nt/thread.h"

namespace nt {
namespace {

// Creates IRPs, tracks their stage and moves them through their stack locations on the way to a
// driver. Each IRP has a record in the kernel's irps map, guarded by io_mutex, which owns its
// memory and holds its stage; the calls use it to recognise freed, completed or in-flight
// requests. CurrentLocation counts from 1 and starts one above the top. Sending a request lowers
// it, and skipping a location raises it, always together with the CurrentStackLocation pointer.
// Misuse ends in a bug check rather than an error status.
[[noreturn]] void no_location(PIRP irp, const char* what) {
    bug_check(NO_MORE_IRP_STACK_LOCATIONS, reinterpret_cast<ULONG_PTR>(irp), 0, 0, 0, what);
}

void check_irp(PIRP irp) {
    if (!irp) bug_check(DRIVER_VERIFIER_IOMANAGER_VIOLATION, Rule::unknown_irp, irp, "null IRP");
}

}  // namespace

// The IRP and its stack locations share one zeroed block, so fields not set here start as zero or
// null. Returns null for a stack size below 1 or when the allocation fault is triggered.
PIRP make_irp(Kernel::State& kernel, CCHAR stack_size) {
    if (stack_size < 1 || kernel.faults.allocate_irp.hit()) return nullptr;
    const std::size_t bytes = sizeof(IRP) + std::size_t(stack_size) * sizeof(IO_STACK_LOCATION);
    // Rounds up to whole alignment units: with 16-byte units, 100 bytes take (100 + 15) / 16 = 7
    // units.
    const std::size_t units = (bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    IrpRecord record;
    record.storage = std::make_unique<std::max_align_t[]>(units);
    std::memset(record.storage.get(), 0, units * sizeof(std::max_align_t));
    auto* irp = reinterpret_cast<PIRP>(record.storage.get());
    irp->Type = 6;
    irp->Size = static_cast<USHORT>(bytes);
    irp->StackCount = stack_size;
    // With a stack size of 2 this is 3 and the pointer stands just past the last location. No
    // location is current yet, and the first IoCallDriver steps down to location 2.
    irp->CurrentLocation = static_cast<CHAR>(stack_size + 1);
    irp->Tail.Overlay.CurrentStackLocation = stack_locations(irp) + stack_size;
    irp->RequestorMode = KernelMode;
    InitializeListHead(&irp->ThreadListEntry);
    std::lock_guard lock(kernel.io_mutex);
    // Moving the record moves ownership of the block but not the block itself, so irp stays valid
    // as both key and pointer.
    kernel.irps.emplace(irp, std::move(record));
    return irp;
}

// Returns false for an IRP with no record and then leaves *stage unwritten, so callers must test
// the result first.
bool irp_stage(Kernel::State& kernel, PIRP irp, IrpStage* stage) {
    std::lock_guard lock(kernel.io_mutex);
    auto it = kernel.irps.find(irp);
    if (it == kernel.irps.end()) return false;
    *stage = it->second.stage;
    return true;
}

void set_irp_stage(Kernel::State& kernel, PIRP irp, IrpStage stage) {
    std::lock_guard lock(kernel.io_mutex);
    auto it = kernel.irps.find(irp);
    if (it != kernel.irps.end()) it->second.stage = stage;
}

// Comparison and change happen under one lock. IoCompleteRequest relies on this to mark an IRP
// returned only while it is still completing; if the completion routine has already sent it on,
// in_flight stays.
void change_irp_stage(Kernel::State& kernel, PIRP irp, IrpStage from, IrpStage to) {
    std::lock_guard lock(kernel.io_mutex);
    auto it = kernel.irps.find(irp);
    if (it != kernel.irps.end() && it->second.stage == from) it->second.stage = to;
}

}  // namespace nt

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN) {
    return nt::make_irp(nt::this_kernel(), StackSize);
}

void IoFreeIrp(PIRP Irp) {
    nt::check_irp(Irp);
    nt::Kernel::State& kernel = nt::this_kernel();
    // Declared outside the locked block so that the memory is released after io_mutex. The bug
    // checks below also wait until the lock is gone.
    nt::IrpRecord gone;
    bool known = false;
    bool in_flight = false;
    {
        std::lock_guard lock(kernel.io_mutex);
        auto it = kernel.irps.find(Irp);
        known = it != kernel.irps.end();
        in_flight = known && it->second.stage == nt::IrpStage::in_flight;
        if (known && !in_flight) {
            gone = std::move(it->second);
            kernel.irps.erase(it);
            // The built request owns this MDL, so its address must leave the kernel's set before
            // the record is destroyed.
            if (gone.built && gone.built->mdl) kernel.mdls.erase(gone.built->mdl.get());
        }
    }
    if (!known) {
        nt::bug_check(DRIVER_VERIFIER_IOMANAGER_VIOLATION, nt::Rule::unknown_irp, Irp,
                      "IoFreeIrp of an IRP that does not exist (freed twice?)");
    }
    if (in_flight) {
        nt::bug_check(DRIVER_VERIFIER_IOMANAGER_VIOLATION, nt::Rule::free_irp_in_flight, Irp,
                      "IoFreeIrp of an IRP still in flight");
    }
}

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
    nt::check_irp(Irp);
    // A fresh IRP stands at StackCount + 1 and so has no current location until it has been sent.
    if (Irp->CurrentLocation < 1 || Irp->CurrentLocation > Irp->StackCount) {
        nt::no_location(Irp, "no current stack location");
    }
    return nt::stack_locations(Irp) + (Irp->CurrentLocation - 1);
}

PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
    nt::check_irp(Irp);
    // The range is one higher than for the current location. With two locations, a fresh IRP at 3
    // yields index 1, the top one; at 1 nothing is left below.
    if (Irp->CurrentLocation < 2 || Irp->CurrentLocation > Irp->StackCount + 1) {
        nt::no_location(Irp, "no stack location left below this one");
    }
    return nt::stack_locations(Irp) + (Irp->CurrentLocation - 2);
}

void IoSkipCurrentIrpStackLocation(PIRP Irp) {
    nt::check_irp(Irp);
    if (Irp->CurrentLocation > Irp->StackCount) nt::no_location(Irp, "skip above the top");
    // Cancels the decrement in the next IoCallDriver: from 2 to 3 and back to 2. The lower driver
    // thus gets this same location, including any completion routine stored in it.
    ++Irp->CurrentLocation;
    ++Irp->Tail.Overlay.CurrentStackLocation;
}

void IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    *next = *current;
    // The copied flags and routine belong to the driver above. Left in place, its completion
    // routine would run once for each of the two locations.
    next->Control = 0;
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
}

void IoMarkIrpPending(PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }

void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                            BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                            BOOLEAN InvokeOnCancel) {
    // The routine goes into the next location, not the caller's own, so it must be set before
    // IoCallDriver. It must also come after IoCopyCurrentIrpStackLocationToNext, which would clear
    // it.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    next->Control = 0;
    if (InvokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    nt::Kernel::State& kernel = nt::this_kernel();
    nt::throw_if_halted(kernel);
    nt::check_irp(Irp);
    const KIRQL irql = nt::thread_context().irql;
    if (irql > DISPATCH_LEVEL) {
        nt::bug_check(IRQL_NOT_LESS_OR_EQUAL, reinterpret_cast<ULONG_PTR>(Irp), irql, 0, 0,
                      "IoCallDriver above DISPATCH_LEVEL");
    }
    if (!nt::object_live(DeviceObject, *IoDeviceObjectType)) {
        nt::bug_check(REFERENCE_BY_POINTER, reinterpret_cast<ULONG_PTR>(DeviceObject), 0, 0, 0,
                      "IoCallDriver to something that is not a device");
    }
    nt::IrpStage stage;
    // An IRP that is new, or that a completion routine took back, passes here; a completed one
    // must not be sent again.
    if (!nt::irp_stage(kernel, Irp, &stage) || stage == nt::IrpStage::completed) {
        nt::bug_check(DRIVER_VERIFIER_IOMANAGER_VIOLATION, nt::Rule::unknown_irp, Irp,
                      "IoCallDriver with an IRP that was freed or completed");
    }
    nt::set_irp_stage(kernel, Irp, nt::IrpStage::in_flight);
    // An IRP with one location goes from 2 to 1 on the first call; passing it on without a skip
    // reaches 0 and stops here.
    if (--Irp->CurrentLocation <= 0) nt::no_location(Irp, "IoCallDriver with no location left");
    --Irp->Tail.Overlay.CurrentStackLocation;
    PIO_STACK_LOCATION location = Irp->Tail.Overlay.CurrentStackLocation;
    // Completion reads this field to tell a completion routine which device it runs for.
    location->DeviceObject = DeviceObject;
    if (location->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
        nt::bug_check(DRIVER_VERIFIER_IOMANAGER_VIOLATION, nt::Rule::bad_argument, Irp,
                      "IRP with an unknown major function");
    }
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[location->MajorFunction];
    if (!dispatch) {
        nt::bug_check(DRIVER_VERIFIER_IOMANAGER_VIOLATION, nt::Rule::bad_argument, DeviceObject,
                      "driver cleared a major function slot");
    }
    // The IRP is not touched after dispatch, because the driver may have completed it by then and
    // its memory may be gone.
    return dispatch(DeviceObject, Irp);
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return IoCallDriver(DeviceObject, Irp);
}

void PoStartNextPowerIrp(PIRP Irp) { nt::check_irp(Irp); }

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return IoCallDriver(DeviceObject, Irp);
}
