#pragma once
// File systems and mounts. A file system registers its control device; at
// the first open of a device with a VPB (that is not a direct device open:
// no name below the device, no delete on close and no access beyond
// FILE_READ_ATTRIBUTES, SYNCHRONIZE and the security descriptor's rights
// READ_CONTROL, WRITE_DAC, WRITE_OWNER, ACCESS_SYSTEM_SECURITY) the layer offers the volume to the registered file systems in
// registration order with IRP_MN_MOUNT_VOLUME; the one that takes it sets
// Vpb->DeviceObject to its volume device, and the layer marks the VPB
// mounted. When none does, the built-in RAW file system mounts it (the volume
// opens, names below it fail with STATUS_UNRECOGNIZED_VOLUME). A file system
// dismounts by clearing VPB_MOUNTED and Vpb->DeviceObject under the VPB lock;
// the next open mounts again.

#include "nt/file_object.h"
#include "nt/io_control.h"
#include "nt/irql.h"
#include "win32/disk_io.h"

static_assert(FSCTL_LOCK_VOLUME ==
              CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 6, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(FSCTL_UNLOCK_VOLUME ==
              CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 7, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(FSCTL_DISMOUNT_VOLUME ==
              CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 8, METHOD_BUFFERED, FILE_ANY_ACCESS));

void IoRegisterFileSystem(PDEVICE_OBJECT DeviceObject);
void IoUnregisterFileSystem(PDEVICE_OBJECT DeviceObject);

// Guards every VPB's Flags and DeviceObject.
void IoAcquireVpbSpinLock(PKIRQL Irql);
void IoReleaseVpbSpinLock(KIRQL Irql);
