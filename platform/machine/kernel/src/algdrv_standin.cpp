// The algorithm-driver stand-in: one small driver whose devices each hand
// out their backend's table.

#include "machine/algdrv_standin.h"

#include <cstring>
#include <string>

#include "nt/device.h"
#include "nt/irp.h"

namespace machine {
namespace {

struct AlgExtension {
    AlgBackend* backend;
};

NTSTATUS finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The request must carry the whole 422-byte record both ways.
NTSTATUS get_interface(AlgBackend& backend, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto& p = stack->Parameters.DeviceIoControl;
    if (p.IoControlCode != IOCTL_VXALG_GET_INTERFACE) return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    if (p.InputBufferLength < sizeof(VXALG_interface_request) ||
        p.OutputBufferLength < sizeof(VXALG_interface_request) || !irp->AssociatedIrp.SystemBuffer)
        return finish(irp, STATUS_INVALID_PARAMETER, 0);
    auto* request = static_cast<VXALG_interface_request*>(irp->AssociatedIrp.SystemBuffer);
    request->status = 0;
    std::memcpy(request->table, &backend.table(), sizeof(VXALG_interface));
    std::memset(request->unused, 0, sizeof request->unused);
    return finish(irp, STATUS_SUCCESS, sizeof(VXALG_interface_request));
}

NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* extension = static_cast<AlgExtension*>(device->DeviceExtension);
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP: return finish(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: return get_interface(*extension->backend, irp);
    default: return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& slot : driver->MajorFunction) slot = dispatch;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS install_alg_driver(nt::Kernel& kernel, std::u16string_view suffix, AlgBackend& backend) {
    PDRIVER_OBJECT driver = kernel.driver(u"VxAlgStandIn");
    if (!driver) {
        NTSTATUS status = kernel.load_driver(
            u"VxAlgStandIn", entry, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxAlgStandIn");
        if (!NT_SUCCESS(status)) return status;
        driver = kernel.driver(u"VxAlgStandIn");
    }
    std::u16string text = u"\\Device\\VXALG" + std::u16string(suffix);
    UNICODE_STRING name{USHORT(text.size() * 2), USHORT(text.size() * 2), text.data()};
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(AlgExtension), &name, FILE_DEVICE_UNKNOWN, 0,
                                     FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    static_cast<AlgExtension*>(device->DeviceExtension)->backend = &backend;
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

}  // namespace machine
