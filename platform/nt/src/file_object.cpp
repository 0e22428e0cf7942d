// Opens: the path to a device and a name, the create request (through a
// mounted file system where there is one), reparse, the file object and its
// handle; cleanup and close; the related device.

#include "nt/file_object.h"

#include <cstring>

#include "file_state.h"
#include "kernel_state.h"
#include "nt/caller.h"
#include "nt/device_security.h"
#include "nt/file_information.h"
#include "nt/object.h"
#include "nt/pool.h"

namespace {
OBJECT_TYPE file_type{"File"};
POBJECT_TYPE file_type_pointer = &file_type;
}  // namespace

POBJECT_TYPE* IoFileObjectType = &file_type_pointer;

namespace nt {
namespace {

constexpr int max_reparses = 32;
constexpr ULONG name_tag = pool_tag("IoNm");
// What an open of a device itself may ask and still be no file system's:
// its attributes, synchronisation and security descriptor.
constexpr ACCESS_MASK direct_open_access = SYNCHRONIZE | FILE_READ_ATTRIBUTES | READ_CONTROL |
                                           WRITE_DAC | WRITE_OWNER | ACCESS_SYSTEM_SECURITY;

FileState& files() { return *this_kernel().files; }

PDEVICE_OBJECT top_of(PDEVICE_OBJECT device) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    ObDereferenceObject(top);  // the device itself keeps its stack alive
    return top;
}

// Sends a request about a file object to `device`'s stack and waits for it.
NTSTATUS send_file_request(PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR major,
                           KPROCESSOR_MODE mode, IO_STATUS_BLOCK& result,
                           PIO_SECURITY_CONTEXT security = nullptr, ULONG options = 0,
                           USHORT attributes = 0, USHORT share = 0) {
    PDEVICE_OBJECT target = top_of(device);
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    result = IO_STATUS_BLOCK{};
    irp->UserEvent = &done;
    irp->UserIosb = &result;
    irp->RequestorMode = mode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    if (major == IRP_MJ_CREATE) {
        next->Parameters.Create.SecurityContext = security;
        next->Parameters.Create.Options = options;
        next->Parameters.Create.FileAttributes = attributes;
        next->Parameters.Create.ShareAccess = share;
    }
    if (IoCallDriver(target, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    IoFreeIrp(irp);
    return result.Status;
}

FileRecord* record_of(PFILE_OBJECT file) { return reinterpret_cast<FileRecord*>(file); }

void free_name(PFILE_OBJECT file) {
    if (file->FileName.Buffer) ExFreePool(file->FileName.Buffer);
    file->FileName = UNICODE_STRING{0, 0, nullptr};
}

NTSTATUS set_name(PFILE_OBJECT file, std::u16string_view name) {
    free_name(file);
    if (name.empty()) return STATUS_SUCCESS;
    const std::size_t bytes = name.size() * sizeof(WCHAR);
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes, name_tag));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, name.data(), bytes);
    file->FileName = UNICODE_STRING{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes), buffer};
    return STATUS_SUCCESS;
}

FileRecord* new_record() {
    auto record = std::make_unique<FileRecord>();
    FileRecord* made = record.get();
    made->object.Type = 5;
    made->object.Size = sizeof(FILE_OBJECT);
    KeInitializeEvent(&made->object.Lock, SynchronizationEvent, TRUE);
    KeInitializeEvent(&made->object.Event, NotificationEvent, FALSE);
    FileState& state = files();
    std::lock_guard lock(state.mutex);
    state.files.emplace(&made->object, std::move(record));
    return made;
}

void drop_record(Kernel::State& kernel, FileRecord* record) {
    free_name(&record->object);
    if (record->sent_to && !kernel.halted.load()) ObDereferenceObject(record->sent_to);
    FileState& state = *kernel.files;
    std::unique_ptr<FileRecord> gone;
    std::lock_guard lock(state.mutex);
    auto it = state.files.find(&record->object);
    if (it == state.files.end()) return;
    gone = std::move(it->second);
    state.files.erase(it);
}

// The last reference: IRP_MJ_CLOSE for an open that succeeded (unless the
// power is off), then the memory.
void close_file(Kernel::State* kernel, FileRecord* record) {
    if (record->opened && !kernel->halted.load()) {
        IO_STATUS_BLOCK ignored;
        send_file_request(record->sent_to, &record->object, IRP_MJ_CLOSE, KernelMode, ignored);
    }
    drop_record(*kernel, record);
}

struct Target {
    PDEVICE_OBJECT device = nullptr;  // what the name led to
    PDEVICE_OBJECT sent_to = nullptr;  // where the create goes
    bool through_file_system = false;
    ACCESS_MASK granted = 0;  // what the caller may do with the handle
};

// What an open asks of the file it reaches: the access it names, DELETE
// when it deletes on close, and, when a file system acts on its disposition,
// DELETE to supersede and FILE_WRITE_DATA to overwrite. FAT keeps no rights
// of its own, so what the device's DACL grants is all that stands between a
// caller and a file's deletion or truncation; an open that names no access
// still asks for what it will do.
ACCESS_MASK access_asked(const OpenRequest& request, bool through_file_system) {
    ACCESS_MASK asked = request.access;
    if (request.options & FILE_DELETE_ON_CLOSE) asked |= DELETE;
    if (!through_file_system) return asked;
    if (request.disposition == FILE_SUPERSEDE) asked |= DELETE;
    if (request.disposition == FILE_OVERWRITE || request.disposition == FILE_OVERWRITE_IF)
        asked |= FILE_WRITE_DATA;
    return asked;
}

// The caller's right to open the device is checked before anything is
// mounted on its behalf. A direct open of a device (no name below it, no
// more than its attributes asked) reaches the device itself, which takes no
// disposition.
NTSTATUS find_target(const std::u16string& path, const OpenRequest& request, Target& target,
                     std::u16string& name) {
    NameTarget found;
    NTSTATUS status = resolve_name(path, LastLink::follow, found);
    if (!NT_SUCCESS(status)) return status;
    if (found.kind != NameTarget::Kind::device) return STATUS_OBJECT_TYPE_MISMATCH;
    target.device = static_cast<PDEVICE_OBJECT>(found.object);
    name = std::move(found.remainder);
    const bool direct =
        name.empty() && (access_asked(request, false) & ~direct_open_access) == 0;
    target.through_file_system = target.device->Vpb && !direct;
    status = check_device_open(target.device, name.empty(),
                               access_asked(request, target.through_file_system), request.mode,
                               target.granted);
    if (!NT_SUCCESS(status)) return status;
    if (target.through_file_system) {
        target.sent_to = mounted_volume(target.device, status);
        if (!target.sent_to) return status;
    } else {
        target.sent_to = target.device;
    }
    return STATUS_SUCCESS;
}

NTSTATUS open_once(const OpenRequest& request, std::u16string& path, FileRecord*& opened,
                   IO_STATUS_BLOCK& result) {
    Target target;
    std::u16string name;
    NTSTATUS status = find_target(path, request, target, name);
    if (!NT_SUCCESS(status)) return status;
    if (!object_try_reference(target.sent_to)) return STATUS_OBJECT_NAME_NOT_FOUND;
    Kernel::State* kernel = &this_kernel();
    FileRecord* record = new_record();
    PFILE_OBJECT file = &record->object;
    record->sent_to = target.sent_to;
    record->granted = target.granted;
    // An object from the start, so the driver may use it during the create.
    object_insert(file, *IoFileObjectType, [kernel, record] { close_file(kernel, record); });
    file->DeviceObject = target.device;
    if (target.through_file_system) file->Vpb = target.device->Vpb;
    if (!target.through_file_system && name.empty()) file->Flags |= FO_DIRECT_DEVICE_OPEN;
    if (request.options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) {
        file->Flags |= FO_SYNCHRONOUS_IO;
    }
    status = set_name(file, name);
    if (NT_SUCCESS(status)) {
        // The file system sees what was granted (MAXIMUM_ALLOWED resolved,
        // generic rights mapped), which is what it counts in share access.
        IO_SECURITY_CONTEXT security{nullptr, nullptr, target.granted, request.options};
        status = send_file_request(target.sent_to, file, IRP_MJ_CREATE, request.mode, result,
                                   &security, (request.disposition << 24) | (request.options & 0xFFFFFF),
                                   static_cast<USHORT>(request.attributes),
                                   static_cast<USHORT>(request.share));
    }
    if (status == STATUS_REPARSE && result.Information == IO_REPARSE) {
        path.assign(file->FileName.Buffer ? file->FileName.Buffer : u"", file->FileName.Length / 2);
        ObDereferenceObject(file);
        return STATUS_REPARSE;
    }
    if (!NT_SUCCESS(status) || status == STATUS_REPARSE) {
        ObDereferenceObject(file);
        return NT_SUCCESS(status) ? STATUS_OBJECT_PATH_NOT_FOUND : status;
    }
    record->opened = true;
    opened = record;
    return status;
}

}  // namespace

NTSTATUS open_file(const OpenRequest& request, HANDLE& handle, IO_STATUS_BLOCK& result) {
    result = IO_STATUS_BLOCK{};
    std::u16string path = request.path;
    NTSTATUS status = check_path(path);
    if (!NT_SUCCESS(status)) return status;
    for (int reparses = 0;; ++reparses) {
        if (reparses > max_reparses) return result.Status = STATUS_OBJECT_PATH_NOT_FOUND;
        FileRecord* opened = nullptr;
        status = open_once(request, path, opened, result);
        if (status == STATUS_REPARSE) continue;
        if (!NT_SUCCESS(status)) return result.Status = status;
        opened->object.Flags |= FO_HANDLE_CREATED;
        handle = handle_insert(&opened->object, opened->granted);
        ObDereferenceObject(&opened->object);  // the handle holds it now
        return status;
    }
}

void file_cleanup(PFILE_OBJECT file) {
    FileRecord* record = record_of(file);
    if (!record->sent_to || this_kernel().halted.load()) return;
    IO_STATUS_BLOCK ignored;
    send_file_request(record->sent_to, file, IRP_MJ_CLEANUP, KernelMode, ignored);
    file->Flags |= FO_CLEANUP_COMPLETE;
}

}  // namespace nt

namespace {

NTSTATUS create_file(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                     POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                     ULONG FileAttributes, ULONG ShareAccess, ULONG Disposition,
                     ULONG CreateOptions, KPROCESSOR_MODE mode) {
    if (!FileHandle || !IoStatusBlock) return STATUS_INVALID_PARAMETER;
    if (Disposition > FILE_OVERWRITE_IF) return STATUS_INVALID_PARAMETER;
    nt::OpenRequest request;
    NTSTATUS status = nt::attributes_path(ObjectAttributes, request.path);
    if (!NT_SUCCESS(status)) return status;
    request.access = DesiredAccess;
    request.share = ShareAccess;
    request.disposition = Disposition;
    request.options = CreateOptions;
    request.attributes = FileAttributes;
    request.mode = mode;
    HANDLE handle = nullptr;
    status = nt::open_file(request, handle, *IoStatusBlock);
    if (NT_SUCCESS(status)) *FileHandle = handle;
    return status;
}

}  // namespace

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID, ULONG) {
    return create_file(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, FileAttributes,
                       ShareAccess, CreateDisposition, CreateOptions, KernelMode);
}

NTSTATUS IoCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER, ULONG FileAttributes, ULONG ShareAccess, ULONG Disposition,
                      ULONG CreateOptions, PVOID, ULONG, CREATE_FILE_TYPE, PVOID, ULONG Options) {
    const KPROCESSOR_MODE mode =
        (Options & IO_NO_PARAMETER_CHECKING) ? KPROCESSOR_MODE{KernelMode} : ExGetPreviousMode();
    return create_file(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, FileAttributes,
                       ShareAccess, Disposition, CreateOptions, mode);
}

PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject) {
    if (!nt::object_live(FileObject, *IoFileObjectType)) {
        nt::bug_check(REFERENCE_BY_POINTER, reinterpret_cast<ULONG_PTR>(FileObject), 0, 0, 0,
                      "IoGetRelatedDeviceObject of something that is not a file object");
    }
    nt::FileRecord* record = nt::record_of(FileObject);
    // The file system that opened it keeps its requests, dismounted or not.
    PDEVICE_OBJECT device = FileObject->Vpb && record->sent_to ? record->sent_to
                                                               : FileObject->DeviceObject;
    return nt::top_of(device);
}

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                  PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject) {
    if (!FileObject || !DeviceObject) return STATUS_INVALID_PARAMETER;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, ObjectName, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    IO_STATUS_BLOCK status_block;
    NTSTATUS status = ZwCreateFile(&handle, DesiredAccess, &attributes, &status_block, nullptr, 0,
                                   0, FILE_OPEN, FILE_NON_DIRECTORY_FILE, nullptr, 0);
    if (!NT_SUCCESS(status)) return status;
    PVOID file = nullptr;
    status = ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &file, nullptr);
    if (NT_SUCCESS(status)) {
        *FileObject = static_cast<PFILE_OBJECT>(file);
        *DeviceObject = IoGetRelatedDeviceObject(*FileObject);
    }
    ZwClose(handle);
    return status;
}
