// The UNC reparse device of a VXFS volume: attached over `\Device\Mup`, it
// sends every open of a path under the volume's prefix to the volume's
// device by reparsing it, and passes everything else down.

#include "vxfs_volume.h"

#include "utils.h"

namespace {

constexpr char16_t mup_name[] = u"\\Device\\Mup";

vxdrv_unc_extension* unc_of(PDEVICE_OBJECT device) {
    return static_cast<vxdrv_unc_extension*>(device->DeviceExtension);
}

ULONG text_length(const WCHAR* text, ULONG room) {
    ULONG length = 0;
    while (length < room && text[length]) ++length;
    return length;
}

// The prefix, then the end of the name or a backslash: a longer first
// component that merely starts with the prefix names another share.
bool under_prefix(const vxdrv_unc_extension* unc, PCUNICODE_STRING name, ULONG& prefix_length) {
    prefix_length = text_length(unc->prefix, VXDRV_UNC_PREFIX_CHARS);
    const ULONG length = name->Length / sizeof(WCHAR);
    if (!name->Buffer || prefix_length == 0 || length < prefix_length) return false;
    for (ULONG i = 0; i < prefix_length; ++i)
        if (RtlUpcaseUnicodeChar(name->Buffer[i]) != RtlUpcaseUnicodeChar(unc->prefix[i]))
            return false;
    return length == prefix_length || name->Buffer[prefix_length] == u'\\';
}

// The target device's name and the rest of the path become the file
// object's name. False (nothing changed) without memory.
bool rewrite_name(const vxdrv_unc_extension* unc, PFILE_OBJECT file, ULONG prefix_length) {
    const ULONG target_length = text_length(unc->target, VXDRV_UNC_TARGET_CHARS);
    const ULONG rest = file->FileName.Length / sizeof(WCHAR) - prefix_length;
    const ULONG bytes = (target_length + rest) * sizeof(WCHAR);
    const ULONG room = ULONG(file->FileName.Length) + 128;
    if (bytes > UNICODE_STRING_MAX_BYTES) return false;
    auto* text = static_cast<PWSTR>(vxdrv_alloc(room));
    if (!text) return false;
    RtlCopyMemory(text, unc->target, target_length * sizeof(WCHAR));
    RtlCopyMemory(text + target_length, file->FileName.Buffer + prefix_length, rest * sizeof(WCHAR));
    ExFreePool(file->FileName.Buffer);
    file->FileName.Buffer = text;
    file->FileName.Length = static_cast<USHORT>(bytes);
    file->FileName.MaximumLength =
        static_cast<USHORT>(room < UNICODE_STRING_MAX_BYTES ? room : UNICODE_STRING_MAX_BYTES);
    return true;
}

}  // namespace

NTSTATUS vxdrv_create_unc_filter(vxdrv_volume_extension* volume) {
    PDEVICE_OBJECT device = nullptr;
    const NTSTATUS status =
        IoCreateDevice(vxdrv_globals.driver, sizeof(vxdrv_unc_extension), nullptr,
                       FILE_DEVICE_MULTI_UNC_PROVIDER, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    vxdrv_unc_extension* unc = unc_of(device);
    RtlZeroMemory(unc, sizeof *unc);
    unc->kind = VXDRV_KIND_UNC;
    for (ULONG i = 0; i < VXDRV_UNC_PREFIX_CHARS - 1 && volume->mount_name[i]; ++i)
        unc->prefix[i] = static_cast<UCHAR>(volume->mount_name[i]);
    for (ULONG i = 0; i < VXDRV_UNC_TARGET_CHARS - 1 && volume->device_name[i]; ++i)
        unc->target[i] = volume->device_name[i];
    device->Flags &= ~DO_DEVICE_INITIALIZING;

    // Without the provider the device stays unattached: the UNC name then
    // leads nowhere, while the device name still works.
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, mup_name);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT top = nullptr;
    if (NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &top))) {
        device->AlignmentRequirement = top->AlignmentRequirement;
        unc->lower_device = IoAttachDeviceToDeviceStack(device, top);
        ObDereferenceObject(file);
    }
    volume->unc_device = device;
    return STATUS_SUCCESS;
}

void vxdrv_delete_unc_filter(PDEVICE_OBJECT unc_device) {
    vxdrv_unc_extension* unc = unc_of(unc_device);
    if (unc->lower_device) IoDetachDevice(unc->lower_device);
    IoDeleteDevice(unc_device);
}

NTSTATUS vxdrv_unc_create(PDEVICE_OBJECT device, PIRP irp) {
    vxdrv_unc_extension* unc = unc_of(device);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    ULONG prefix_length = 0;
    if (file && under_prefix(unc, &file->FileName, prefix_length) &&
        rewrite_name(unc, file, prefix_length)) {
        irp->IoStatus.Status = STATUS_REPARSE;
        irp->IoStatus.Information = IO_REPARSE;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_REPARSE;
    }
    return vxdrv_forward_irp(device, irp);
}
