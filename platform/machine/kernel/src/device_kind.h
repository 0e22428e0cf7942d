#pragma once
// The extension every device of the disk driver carries: which object of
// ours the device stands for.

#include "nt/irp.h"

namespace machine {

class SimDisk;
class Volume;

struct SimExtension {
    SimDisk* disk;
    Volume* volume;  // none for the disk device itself
};

// Completes with no boost and returns the status.
NTSTATUS complete_irp(PIRP irp, NTSTATUS status, ULONG_PTR information);

}  // namespace machine
