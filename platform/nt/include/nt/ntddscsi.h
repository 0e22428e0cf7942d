#pragma once
// The port driver's requests the kernel's dump stack sends a disk: the
// disk's device object and port routines for writing a dump, and their
// release. They carry kernel addresses, so only kernel callers send them
// (nt/control_access.h refuses them to user mode).

#include "nt/io_control.h"

inline constexpr ULONG IOCTL_SCSI_BASE = 0x04;  // FILE_DEVICE_CONTROLLER
inline constexpr ULONG IOCTL_SCSI_GET_DUMP_POINTERS = 0x00041020;
inline constexpr ULONG IOCTL_SCSI_FREE_DUMP_POINTERS = 0x00041024;
static_assert(IOCTL_SCSI_GET_DUMP_POINTERS ==
              CTL_CODE(IOCTL_SCSI_BASE, 0x408, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(IOCTL_SCSI_FREE_DUMP_POINTERS ==
              CTL_CODE(IOCTL_SCSI_BASE, 0x409, METHOD_BUFFERED, FILE_ANY_ACCESS));
