// The probe driver: one named device answering the probe's control codes.

#include "probe_driver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Status and information must be set before IoCompleteRequest, which hands the request back;
// callers must not touch the irp after this. Returning the same status keeps a dispatch routine's
// result equal to the one stored in the request.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Atomic because requests on different threads may open, close and read the count at once.
std::atomic<LONG> open_files{0};

// Serves create, cleanup and close alike. The major code is read before completion, since the
// stack location goes with the request. Cleanup changes no count, so a file counts until its close
// arrives, not merely until its last handle is closed.
NTSTATUS answer_open(PDEVICE_OBJECT, PIRP irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_CREATE) ++open_files;
    if (major == IRP_MJ_CLOSE) --open_files;
    return complete(irp, STATUS_SUCCESS, 0);
}

// Describes the current process, so it must run on the requesting thread. Fields start at zero, so
// local_system stays false when there is no token or its logon id can't be read. The privilege
// check takes the request's mode, as a KernelMode one passes without looking at the token.
VXPROBE_CALLER caller_of(PIRP irp) {
    VXPROBE_CALLER out{};
    PACCESS_TOKEN token = PsReferencePrimaryToken(PsGetCurrentProcess());
    LUID logon{};
    if (token && NT_SUCCESS(SeQueryAuthenticationIdToken(token, &logon)))
        out.local_system = logon.LowPart == SYSTEM_LUID_LOW && logon.HighPart == 0;
    if (token) PsDereferencePrimaryToken(token);
    out.privileged =
        SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE), irp->RequestorMode);
    out.requestor_mode = static_cast<std::uint32_t>(irp->RequestorMode);
    out.irql = KeGetCurrentIrql();
    return out;
}

// Writes one 512-byte sector and waits for it, so data must hold at least 512 bytes. Sector 3 goes
// to byte offset 1536.
NTSTATUS write_sector(PDEVICE_OBJECT disk, std::uint64_t sector, std::vector<UCHAR>& data) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(sector * 512);
    // The I/O manager frees this request on completion, so there is no free here. It signals done
    // and fills iosb, both on this stack, so the function can't return while the write is pending.
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, disk, data.data(), 512, &offset, &done,
                                            &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(disk, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

NTSTATUS write_sectors(const VXPROBE_WRITE& request, ULONG_PTR& written) {
    const std::string number = std::to_string(request.disk);
    const std::u16string name =
        u"\\Device\\Harddisk" + std::u16string(number.begin(), number.end()) + u"\\Partition0";
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, name.c_str());
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT disk = nullptr;
    PDEVICE_OBJECT top = nullptr;
    NTSTATUS status = IoGetDeviceObjectPointer(&path, FILE_READ_DATA, &file, &top);
    if (!NT_SUCCESS(status)) return status;
    // The disk itself, below any filter: the probe counts the disk's own
    // writes, whatever a filter above would make of them.
    disk = file->DeviceObject;
    std::vector<UCHAR> data(512, static_cast<UCHAR>(request.fill));
    // The counter is also the result: with first 100 and a failure on the third write, written is
    // 2 and sectors 100 and 101 were written. A count of zero returns the open's success status.
    for (written = 0; written < request.count; ++written) {
        status = write_sector(disk, request.first + written, data);
        if (!NT_SUCCESS(status)) break;
    }
    // The file reference keeps the disk's device in place during the writes, so it is released
    // only after the loop.
    ObDereferenceObject(file);
    return status;
}

NTSTATUS answer_control(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void* system = irp->AssociatedIrp.SystemBuffer;
    switch (code) {
    case IOCTL_VXPROBE_CALLER: {
        if (out < sizeof(VXPROBE_CALLER)) return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        const VXPROBE_CALLER caller = caller_of(irp);
        std::memcpy(system, &caller, sizeof(caller));
        return complete(irp, STATUS_SUCCESS, sizeof(caller));
    }
    // Nothing is copied, as input and output share the system buffer. With 10 bytes in and room
    // for 4, information is 4.
    case IOCTL_VXPROBE_ECHO:
        // Data that does not fit comes back cut, with the overflow warning.
        return complete(irp, in > out ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, std::min(in, out));
    case IOCTL_VXPROBE_ECHO_NEITHER: {
        const ULONG n = std::min(in, out);
        if (n) std::memcpy(irp->UserBuffer, stack->Parameters.DeviceIoControl.Type3InputBuffer, n);
        return complete(irp, STATUS_SUCCESS, n);
    }
    case IOCTL_VXPROBE_WRITE_SECTORS: {
        if (in < sizeof(VXPROBE_WRITE)) return complete(irp, STATUS_INVALID_PARAMETER, 0);
        VXPROBE_WRITE request;
        std::memcpy(&request, system, sizeof(request));
        ULONG_PTR written = 0;
        const NTSTATUS status = write_sectors(request, written);
        return complete(irp, status, written);
    }
    case IOCTL_VXPROBE_OPEN_COUNT: {
        if (out < sizeof(ULONG)) return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        const ULONG count = static_cast<ULONG>(open_files.load());
        std::memcpy(system, &count, sizeof(count));
        return complete(irp, STATUS_SUCCESS, sizeof(count));
    }
    // Sleeps on the dispatching thread, so the request stays outstanding meanwhile; 60000 ms is
    // cut to 10000.
    case IOCTL_VXPROBE_HOLD: {
        if (in < sizeof(ULONG)) return complete(irp, STATUS_INVALID_PARAMETER, 0);
        ULONG ms = 0;
        std::memcpy(&ms, system, sizeof(ms));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<ULONG>(ms, 10000)));
        return complete(irp, STATUS_SUCCESS, 0);
    }
    // KeBugCheckEx doesn't return, so this case neither completes the request nor falls through.
    case IOCTL_VXPROBE_BUG_CHECK:
        KeBugCheckEx(0xE2, 0x5650, 0, 0, 0);  // a manually initiated crash
    default:
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

}  // namespace

NTSTATUS vxprobe_driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    open_files = 0;  // every boot starts afresh
    driver->MajorFunction[IRP_MJ_CREATE] = answer_open;
    driver->MajorFunction[IRP_MJ_CLEANUP] = answer_open;
    driver->MajorFunction[IRP_MJ_CLOSE] = answer_open;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = answer_control;
    driver->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] = answer_control;
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, u"\\Device\\VxProbe");
    RtlInitUnicodeString(&link, u"\\??\\VXPROBE");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    device->Flags |= DO_BUFFERED_IO;
    status = IoCreateSymbolicLink(&link, &name);
    // Without its link the device is deleted again, so a failed start leaves no device behind.
    if (!NT_SUCCESS(status)) IoDeleteDevice(device);
    return status;
}
