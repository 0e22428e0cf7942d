#pragma once
// Stands in for the platform's structured exceptions: a kernel call that
// would raise (MmProbeAndLockPages) throws SehException, and driver code
// catches it where it would write __try/__except. HaltUnwind is unrelated,
// so such a handler never stops a halt.

#include "nt/types.h"

namespace nt {

struct SehException {
    NTSTATUS code;
};

}  // namespace nt
