#pragma once
// Helpers the IRP source files share: the stack-location array and the
// bookkeeping of a request's stage.

#include "kernel_state.h"
#include "nt/irp.h"

namespace nt {

inline IO_STACK_LOCATION* stack_locations(PIRP irp) {
    return reinterpret_cast<IO_STACK_LOCATION*>(irp + 1);
}

// Makes a zeroed IRP with `stack_size` locations and records it; none when
// the injected fault says so.
PIRP make_irp(Kernel::State& kernel, CCHAR stack_size);

// Sets `*stage` to the request's stage under the kernel's I/O lock; false when
// the address is not a live request.
bool irp_stage(Kernel::State& kernel, PIRP irp, IrpStage* stage);
void set_irp_stage(Kernel::State& kernel, PIRP irp, IrpStage stage);
// Sets the stage to `to` only while it is `from`, in one step under the lock.
void change_irp_stage(Kernel::State& kernel, PIRP irp, IrpStage from, IrpStage to);

// The end of a completion that ran to the top: buffered output copied back,
// status block and event set, a request the I/O manager built freed.
void finish_irp(Kernel::State& kernel, PIRP irp);

}  // namespace nt
