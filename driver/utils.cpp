// Pool memory, the spin-lock helpers, locked buffers, synchronous requests
// to other drivers, service-key values and the caller check.

#include "utils.h"

#include "machine/disk_records.h"
#include "win32/registry.h"

// ---- memory and locks -----------------------------------------------------------

PVOID vxdrv_alloc(SIZE_T size) {
    // An empty request gives null, which callers such as query_value treat as a failed allocation.
    if (size == 0) return nullptr;
    // Non-paged memory can also be touched at raised IRQL, for instance while a spin lock is held.
    // The tag has to match the one in vxdrv_free.
    return ExAllocatePoolWithTag(NonPagedPool, size, VXDRV_POOL_TAG);
}

void vxdrv_free(PVOID pointer) {
    if (pointer) ExFreePoolWithTag(pointer, VXDRV_POOL_TAG);
}

void vxdrv_lock_global() {
    // The old IRQL goes into a local first and into the shared field only once the lock is held.
    // Passing the shared field directly would let a waiting processor overwrite the value the
    // current owner needs for its release.
    KIRQL irql;
    KeAcquireSpinLock(&vxdrv_globals.lock, &irql);
    vxdrv_globals.lock_irql = irql;
}

// The saved IRQL is read while the lock is still held. Spin locks are not recursive, so a thread
// that holds this one must not take it again.
void vxdrv_unlock_global() { KeReleaseSpinLock(&vxdrv_globals.lock, vxdrv_globals.lock_irql); }

void vxdrv_lock_disk(vxdrv_device_extension* disk) {
    KIRQL irql;
    KeAcquireSpinLock(&disk->disk_lock, &irql);
    // Stored after the acquire for the same reason as in vxdrv_lock_global.
    disk->disk_lock_irql = irql;
}

void vxdrv_unlock_disk(vxdrv_device_extension* disk) {
    KeReleaseSpinLock(&disk->disk_lock, disk->disk_lock_irql);
}

PVOID vxdrv_alloc_locked_buffer(ULONG length, PMDL* mdl) {
    *mdl = nullptr;
    // Declared ahead of the first goto, because C++ does not allow a jump past an initialised
    // variable into its scope.
    PMDL made = nullptr;
    PVOID buffer = vxdrv_alloc(length);
    if (!buffer) return nullptr;
    made = IoAllocateMdl(buffer, length, FALSE, FALSE, nullptr);
    if (!made) goto free_buffer;
    // MmProbeAndLockPages reports failure by raising an exception instead of returning a status.
    try {
        MmProbeAndLockPages(made, KernelMode, IoModifyAccess);
    } catch (const nt::SehException&) {
        goto free_mdl;
    }
    *mdl = made;
    // Only here do both results exist. On every other way out the caller gets a null buffer and a
    // null MDL, with nothing left to free.
    return buffer;

// The labels undo the steps in reverse and fall through: a failed lock frees the MDL and the
// buffer, a failed MDL only the buffer.
free_mdl:
    IoFreeMdl(made);
free_buffer:
    vxdrv_free(buffer);
    return nullptr;
}

// Takes a pair from a successful vxdrv_alloc_locked_buffer. The pages are unlocked first, while
// the MDL still describes them and the memory is still ours.
void vxdrv_free_locked_buffer(PMDL mdl, PVOID buffer) {
    MmUnlockPages(mdl);
    vxdrv_free(buffer);
    IoFreeMdl(mdl);
}

// ---- requests to other drivers --------------------------------------------------

PDEVICE_OBJECT vxdrv_get_device(PCWSTR name) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&text, FILE_READ_ATTRIBUTES, &file, &device)))
        return nullptr;
    // The reference was taken on the file object, so callers have nothing to release for the
    // device pointer they get.
    ObDereferenceObject(file);
    return device;
}

NTSTATUS vxdrv_complete_irp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The IRP may be gone once it is completed, so the status comes from the argument and not from
    // the IRP.
    return status;
}

NTSTATUS vxdrv_device_io_control(PDEVICE_OBJECT device, ULONG code, PVOID input,
                                 ULONG input_length, PVOID output, ULONG output_length,
                                 ULONG_PTR* information) {
    // Cleared up front, so every failure leaves the caller with 0.
    if (information) *information = 0;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io_status{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, input, input_length, output,
                                             output_length, FALSE, &event, &io_status);
    // Nothing has been sent yet, so there is nothing to undo. Once sent, the IRP is freed by the
    // I/O manager on completion.
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = vxdrv_call_and_wait(device, irp, &event, &io_status);
    if (information && NT_SUCCESS(status)) *information = io_status.Information;
    return status;
}

NTSTATUS vxdrv_call_and_wait(PDEVICE_OBJECT device, PIRP irp, PKEVENT event,
                             PIO_STATUS_BLOCK io_status) {
    NTSTATUS status = IoCallDriver(device, irp);
    // A driver that finishes at once returns the final status itself. With STATUS_PENDING the
    // result is in the status block, which may be read only after the event is set.
    if (status == STATUS_PENDING) {
        // There is no timeout: vxdrv_device_io_control keeps the event and the status block on its
        // stack, so it may not return while the request is under way.
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        status = io_status->Status;
    }
    return status;
}

// A failed request or a short answer counts as no, just like another sector size.
bool vxdrv_has_512_byte_sectors(PDEVICE_OBJECT device) {
    UCHAR answer[1024];
    ULONG_PTR returned = 0;
    if (!NT_SUCCESS(vxdrv_device_io_control(device, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0,
                                            answer, sizeof answer, &returned)))
        return false;
    if (returned < sizeof(DISK_GEOMETRY)) return false;
    DISK_GEOMETRY geometry;
    RtlCopyMemory(&geometry, answer, sizeof geometry);
    return geometry.BytesPerSector == VXDRV_SECTOR_SIZE;
}

// ---- the service key ------------------------------------------------------------

HANDLE vxdrv_open_service_key(PUNICODE_STRING registry_path) {
    if (!registry_path) return nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, registry_path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    // The handle is opened for reading only, so it won't do for vxdrv_reg_write_binary. The caller
    // closes it.
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return nullptr;
    return key;
}

namespace {

// The offset of Data is 12, after three ULONGs; sizeof would also count the Data member and its
// padding.
inline constexpr ULONG value_header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);

// The value's partial information into a pool buffer with room for `data`
// bytes; the caller frees it. The status is the query's.
NTSTATUS query_value(HANDLE key, PCWSTR name, ULONG data,
                     KEY_VALUE_PARTIAL_INFORMATION** answer) {
    *answer = nullptr;
    // Keeps the sum below from wrapping: with a 12-byte header, 0xFFFFFFFF bytes of data would ask
    // for an 11-byte buffer.
    if (data > ULONG(0xFFFFFFFF) - value_header) return STATUS_INVALID_PARAMETER;
    auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(vxdrv_alloc(value_header + data));
    if (!info) return STATUS_INSUFFICIENT_RESOURCES;
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, name);
    ULONG needed = 0;
    NTSTATUS status = ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, info,
                                      value_header + data, &needed);
    // STATUS_BUFFER_OVERFLOW fails NT_SUCCESS, yet the header and the part of the data that fits
    // are filled in, so the buffer is kept. A non-null answer therefore means that Type and
    // DataLength can be read.
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) {
        vxdrv_free(info);
        return status;
    }
    *answer = info;
    return status;
}

}  // namespace

NTSTATUS vxdrv_reg_read_dword(HANDLE key, PCWSTR name, ULONG* value) {
    KEY_VALUE_PARTIAL_INFORMATION* info = nullptr;
    NTSTATUS status = query_value(key, name, sizeof(ULONG), &info);
    if (!info) return status;
    // The caller's value is written only when type and size both match. A longer value ends with
    // STATUS_BUFFER_OVERFLOW from the query and is reported as a type mismatch.
    if (status == STATUS_SUCCESS && info->Type == REG_DWORD && info->DataLength == sizeof(ULONG))
        RtlCopyMemory(value, info->Data, sizeof(ULONG));
    else
        status = STATUS_OBJECT_TYPE_MISMATCH;
    vxdrv_free(info);
    return status;
}

NTSTATUS vxdrv_reg_read_binary(HANDLE key, PCWSTR name, PVOID buffer, ULONG* length) {
    // The length is the room on entry and the bytes copied on return; it stays 0 when the query
    // fails or the type is wrong.
    const ULONG room = *length;
    *length = 0;
    KEY_VALUE_PARTIAL_INFORMATION* info = nullptr;
    NTSTATUS status = query_value(key, name, room, &info);
    if (!info) return status;
    if (info->Type != REG_BINARY) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    } else {
        // A 100-byte value read into room for 64 copies 64 bytes, sets the length to 64 and
        // returns STATUS_BUFFER_OVERFLOW, so the caller can tell it was cut.
        const ULONG copied = info->DataLength < room ? info->DataLength : room;
        RtlCopyMemory(buffer, info->Data, copied);
        *length = copied;
        status = info->DataLength > room ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    }
    vxdrv_free(info);
    return status;
}

NTSTATUS vxdrv_reg_write_binary(HANDLE key, PCWSTR name, const void* data, ULONG length) {
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, name);
    return ZwSetValueKey(key, &value_name, 0, REG_BINARY, const_cast<void*>(data), length);
}

// ---- the caller check -----------------------------------------------------------

bool vxdrv_caller_has_privilege() {
    // UserMode is passed on purpose: with KernelMode the check would succeed for everyone.
    return SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE), UserMode);
}

bool vxdrv_caller_is_system() {
    PAGED_CODE();
    SECURITY_SUBJECT_CONTEXT context;
    SeCaptureSubjectContext(&context);
    // A thread that impersonates is judged by its client token, others by the token of their
    // process.
    PACCESS_TOKEN token = context.ClientToken ? context.ClientToken : context.PrimaryToken;
    LUID id{};
    const bool system = NT_SUCCESS(SeQueryAuthenticationIdToken(token, &id)) &&
                        id.LowPart == SYSTEM_LUID_LOW && id.HighPart == 0;
    // The token belongs to the captured context, so the context is released only after the last
    // use of the token.
    SeReleaseSubjectContext(&context);
    return system;
}

// Either test is enough. Both look at the current thread, so this has to run on the thread that
// made the request.
ULONG vxdrv_check_caller() {
    if (vxdrv_caller_has_privilege() || vxdrv_caller_is_system()) return VXDRV_STATUS_SUCCESS;
    return VXDRV_STATUS_NOT_PRIVILEGED;
}
