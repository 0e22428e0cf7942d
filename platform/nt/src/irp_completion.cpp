// Completing a request: the completion routines bottom-up, then the I/O
// manager's end of a request (status block, event, buffered output).

#include <algorithm>
#include <cstring>

#include "irp_state.h"
#include "nt/bug_check.h"

namespace nt {
namespace {

bool is_error(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 3; }

bool wants_call(const IO_STACK_LOCATION& location, const IRP& irp) {
    if (!location.CompletionRoutine) return false;
    const NTSTATUS status = irp.IoStatus.Status;
    return (NT_SUCCESS(status) && (location.Control & SL_INVOKE_ON_SUCCESS)) ||
           (!NT_SUCCESS(status) && (location.Control & SL_INVOKE_ON_ERROR)) ||
           (irp.Cancel && (location.Control & SL_INVOKE_ON_CANCEL));
}

void clear_location(IO_STACK_LOCATION& location) {
    location.Control = 0;
    location.CompletionRoutine = nullptr;
    location.Context = nullptr;
}

// Runs the routines from the current location upward. False when a routine
// returned STATUS_MORE_PROCESSING_REQUIRED and so took the IRP back.
bool run_routines(Kernel::State& kernel, PIRP irp) {
    IO_STACK_LOCATION* base = stack_locations(irp);
    while (irp->CurrentLocation <= irp->StackCount) {
        IO_STACK_LOCATION& location = base[irp->CurrentLocation - 1];
        ++irp->CurrentLocation;
        ++irp->Tail.Overlay.CurrentStackLocation;
        irp->PendingReturned = (location.Control & SL_PENDING_RETURNED) != 0;
        const bool above = irp->CurrentLocation <= irp->StackCount;
        if (wants_call(location, *irp)) {
            PIO_COMPLETION_ROUTINE routine = location.CompletionRoutine;
            PVOID context = location.Context;
            clear_location(location);
            // The routine runs for the device that set it: the one above.
            DEVICE_OBJECT* device = above ? base[irp->CurrentLocation - 1].DeviceObject : nullptr;
            const NTSTATUS result = routine(device, irp, context);
            if (result == STATUS_MORE_PROCESSING_REQUIRED) return false;
            IrpStage stage;
            if (!irp_stage(kernel, irp, &stage) || stage == IrpStage::completed) {
                bug_check(MULTIPLE_IRP_COMPLETE_REQUESTS, reinterpret_cast<ULONG_PTR>(irp), 0, 0,
                          0, "completion routine freed or finished the IRP, then let it go on");
            }
        } else {
            if (irp->PendingReturned && above) {
                base[irp->CurrentLocation - 1].Control |= SL_PENDING_RETURNED;
            }
            clear_location(location);
        }
    }
    return true;
}

}  // namespace

void finish_irp(Kernel::State& kernel, PIRP irp) {
    std::unique_ptr<BuiltRequest> built;
    IrpRecord gone;
    {
        std::lock_guard lock(kernel.io_mutex);
        auto it = kernel.irps.find(irp);
        if (it == kernel.irps.end()) return;
        it->second.stage = IrpStage::completed;
        if (it->second.built) {
            gone = std::move(it->second);
            kernel.irps.erase(it);
            if (gone.built->mdl) kernel.mdls.erase(gone.built->mdl.get());
        }
    }
    const IO_STATUS_BLOCK status = irp->IoStatus;
    if (gone.built && gone.built->output && !is_error(status.Status)) {
        const std::size_t bytes = std::min<std::size_t>(
            {status.Information, gone.built->output_length, gone.built->system_buffer.size()});
        if (bytes != 0) std::memcpy(gone.built->output, gone.built->system_buffer.data(), bytes);
    }
    PKEVENT event = irp->UserEvent;
    if (irp->UserIosb) *irp->UserIosb = status;
    gone.storage.reset();  // a built request is the I/O manager's to free
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

}  // namespace nt

void IoCompleteRequest(PIRP Irp, CCHAR) {
    nt::Kernel::State* kernel = nt::this_kernel_or_null();
    if (!kernel || kernel->halted.load()) return;  // the power is off: dropped
    const KIRQL irql = nt::thread_context().irql;
    if (irql > DISPATCH_LEVEL) {
        nt::bug_check(IRQL_NOT_LESS_OR_EQUAL, reinterpret_cast<ULONG_PTR>(Irp), irql, 0, 0,
                      "IoCompleteRequest above DISPATCH_LEVEL");
    }
    nt::IrpStage stage;
    const bool known = Irp && nt::irp_stage(*kernel, Irp, &stage);
    if (!known && Irp && nt::held_by_halted_kernel(Irp)) return;  // dropped by a power cut
    if (!known || stage == nt::IrpStage::completed) {
        nt::bug_check(MULTIPLE_IRP_COMPLETE_REQUESTS, reinterpret_cast<ULONG_PTR>(Irp), 0, 0, 0,
                      "IRP completed twice, or after it was freed");
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        nt::bug_check(DRIVER_VERIFIER_IOMANAGER_VIOLATION, nt::Rule::complete_with_pending, Irp,
                      "IRP completed with STATUS_PENDING");
    }
    if (Irp->CurrentLocation > Irp->StackCount + 1) {
        nt::bug_check(NO_MORE_IRP_STACK_LOCATIONS, reinterpret_cast<ULONG_PTR>(Irp), 0, 0, 0,
                      "IRP completed above its top location");
    }
    nt::set_irp_stage(*kernel, Irp, nt::IrpStage::completing);
    if (!nt::run_routines(*kernel, Irp)) {
        // Unless the routine already sent, completed or freed it, the IRP is
        // back with that routine's owner. One step: the owner may be another
        // thread that is completing it again right now.
        nt::change_irp_stage(*kernel, Irp, nt::IrpStage::completing, nt::IrpStage::returned);
        return;
    }
    nt::finish_irp(*kernel, Irp);
}

void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) { IoCompleteRequest(Irp, PriorityBoost); }
