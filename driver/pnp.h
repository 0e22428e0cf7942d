#pragma once
// Plug and Play and power requests of the driver's devices: a disk filter's
// start (measured, numbered, given its disk state, then put in the disk
// table), its removal, the paging-file notifications that keep its power
// flags right, and power requests passed down the disk stack.
// Everything here runs at PASSIVE_LEVEL on the PnP manager's thread.

#include "nt/ntddk.h"
#include "vaultrix.h"

// The IRP_MJ_PNP routine. UNC reparse devices hand requests to their lower
// device (success without one); the control and volume devices refuse them
// with STATUS_NOT_IMPLEMENTED; disk filters hold their remove lock while the
// request is handled (the removal releases it itself).
NTSTATUS vxdrv_dispatch_pnp(PDEVICE_OBJECT device, PIRP irp);

// The IRP_MJ_POWER routine: a disk filter with a lower device passes the
// request down unchanged, every other device refuses it with
// STATUS_NOT_IMPLEMENTED. No remove lock is taken.
NTSTATUS vxdrv_dispatch_power(PDEVICE_OBJECT device, PIRP irp);

// Starts the stack below, copies its media characteristics and, for a disk
// of 512-byte sectors numbered below 128, loads its state and puts it in the
// disk table. Completes the request with the lower driver's status: a disk
// that cannot be measured or numbered stays out of the table but starts.
NTSTATUS vxdrv_pnp_start(PDEVICE_OBJECT device, PIRP irp);

// What a numbered disk needs before it joins the table: its information
// record, then whatever an interrupted conversion left to finish. Results
// are not checked: a disk without state is still filtered.
void vxdrv_start_disk_state(vxdrv_device_extension* disk);

// Passes the removal down, gives back the caller's hold on the remove lock
// and waits for every other holder, marks the disk removed and drops its own
// reference (the last one ends the filter). The lower driver's status.
NTSTATUS vxdrv_pnp_remove(PDEVICE_OBJECT device, PIRP irp);

// A paging-file usage notification: serialised per disk, counted, and
// DO_POWER_PAGABLE kept clear while the disk holds a paging file.
// Completes the request with the lower driver's status.
NTSTATUS vxdrv_pnp_paging(PDEVICE_OBJECT device, PIRP irp);

// Hands the request on unchanged (this stack location skipped).
NTSTATUS vxdrv_pnp_forward(PDEVICE_OBJECT device, PIRP irp);

// Sends the request to the lower device and waits until it is completed
// there; the request is back in the caller's hands, not yet completed.
NTSTATUS vxdrv_forward_synchronous(PDEVICE_OBJECT device, PIRP irp);
// Sets the event in `context` and keeps the request for the waiting caller.
NTSTATUS vxdrv_synch_irp_completion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
