// Builds, sends and waits for one synchronous transfer IRP.

#include "irp_transfer.h"

#include "nt/irp.h"

namespace bench {

// Sends one IRP down a device stack and returns only when it has finished, because the event,
// status block and offset live in this stack frame.
NTSTATUS transfer(PDEVICE_OBJECT device, UCHAR major, void* buffer, ULONG length,
                  std::uint64_t offset) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    PIRP irp = IoBuildSynchronousFsdRequest(major, device, buffer, length, &at, &event, &io);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(device, irp);
    // Otherwise the returned status is already final and no wait is needed.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = io.Status;
    }
    return status;
}

}  // namespace bench
