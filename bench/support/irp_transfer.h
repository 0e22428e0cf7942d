// One synchronous read or write IRP sent to a device of the simulated
// kernel, as the benchmarks issue their I/O.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

namespace bench {

// `major` is IRP_MJ_READ or IRP_MJ_WRITE; `offset` is in bytes. Returns the
// request's final status, waiting for it when the stack pends it.
NTSTATUS transfer(PDEVICE_OBJECT device, UCHAR major, void* buffer, ULONG length,
                  std::uint64_t offset);

}  // namespace bench
