// Sends a synchronous transfer IRP and keeps what waiting for it needs.

#include "pending_transfer.h"

#include <gtest/gtest.h>

#include "nt/irp.h"

void PendingTransfer::send(PDEVICE_OBJECT device, UCHAR major, LONG64 offset, UCHAR* buffer,
                           ULONG length) {
    // The IRP built below keeps the addresses of done and io, so this object must stay alive and
    // unmoved until the request has completed.
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    LARGE_INTEGER at;
    at.QuadPart = offset;
    PIRP irp = IoBuildSynchronousFsdRequest(major, device, buffer, length, &at, &done, &io);
    ASSERT_NE(irp, nullptr);
    sent = IoCallDriver(device, irp);
}

NTSTATUS PendingTransfer::wait() {
    // A driver that finished at once already gave the final status; io.Status is read only after
    // done is signalled.
    if (sent != STATUS_PENDING) return sent;
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return io.Status;
}
