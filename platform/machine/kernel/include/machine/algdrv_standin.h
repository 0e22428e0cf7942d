#pragma once
// Stand-ins for the kernel algorithm drivers that are installed beside the
// disk encryption driver: devices `\Device\VXALGnn` or `\Device\VXALG` that
// answer IOCTL_VXALG_GET_INTERFACE on the ordinary and the internal
// device-control major with the table of an AlgBackend. Creates and closes
// succeed; every other request is STATUS_INVALID_DEVICE_REQUEST.

#include <string_view>

#include "machine/alg_backend.h"
#include "nt/kernel.h"

namespace machine {

// Makes `\Device\VXALG<suffix>` (suffix "00".."FF", or empty) in the live
// kernel, answering with `backend`, which must outlive the boot's running.
// Loads the stand-in driver ("\Driver\VxAlgStandIn") on first use.
// STATUS_OBJECT_NAME_COLLISION when the name is taken.
NTSTATUS install_alg_driver(nt::Kernel& kernel, std::u16string_view suffix, AlgBackend& backend);

}  // namespace machine
