// Crash-dump and hibernation writes: learning the dump driver, replacing its
// entry, wrapping the routines its entry hands the dump stack, and the
// callbacks handed to outside kernel callers.

#include "hiber.h"

#include "bootkey.h"
#include "machine/disk_records.h"
#include "nt/callback_table.h"
#include "readwrite.h"
#include "utils.h"
#include "vaultrix/le_bytes.h"
#include "vxlx/secure.h"

vxdrv_dump_state vxdrv_dump;

namespace {

constexpr char16_t default_dump_driver[] = u"diskdump";

// ---- the dump driver's name ---------------------------------------------------

void set_dump_driver_name(const WCHAR* text, USHORT chars) {
    const USHORT kept = chars < VXDRV_DUMP_NAME_CHARS ? chars : VXDRV_DUMP_NAME_CHARS;
    RtlCopyMemory(vxdrv_dump.driver_name, text, kept * sizeof(WCHAR));
    vxdrv_dump.driver_name_chars = kept;
}

// The characters after the last backslash (all of them without one).
void last_component(const UNICODE_STRING& name, const WCHAR** text, USHORT* chars) {
    const USHORT count = name.Buffer ? name.Length / sizeof(WCHAR) : 0;
    USHORT start = 0;
    for (USHORT i = 0; i < count; ++i) {
        if (name.Buffer[i] == u'\\') start = i + 1;
    }
    *text = name.Buffer + start;
    *chars = count - start;
}

bool same_name_ignoring_case(const WCHAR* text, USHORT chars) {
    if (chars != vxdrv_dump.driver_name_chars) return false;
    for (USHORT i = 0; i < chars; ++i) {
        if (RtlUpcaseUnicodeChar(text[i]) != RtlUpcaseUnicodeChar(vxdrv_dump.driver_name[i]))
            return false;
    }
    return true;
}

// ---- buffers ---------------------------------------------------------------------

void allocate_missing(UCHAR** buffer) {
    if (!*buffer) *buffer = static_cast<UCHAR*>(vxdrv_alloc(VXDRV_DUMP_BUFFER_SIZE));
}

bool allocate_buffers() {
    allocate_missing(&vxdrv_dump.work);
    allocate_missing(&vxdrv_dump.saved);
    allocate_missing(&vxdrv_dump.pending_copy);
    return vxdrv_dump.work && vxdrv_dump.saved && vxdrv_dump.pending_copy;
}

void free_buffer(UCHAR** buffer) {
    if (*buffer) {
        // Dumped memory may hold anything, keys among it.
        vxlx::secure_zero(*buffer, VXDRV_DUMP_BUFFER_SIZE);
        vxdrv_free(*buffer);
    }
    *buffer = nullptr;
}

// Puts back the caller's data a write-pending START encrypted in place.
void restore_pending() {
    if (!vxdrv_dump.pending_data) return;
    RtlCopyMemory(vxdrv_dump.pending_data, vxdrv_dump.pending_copy, vxdrv_dump.pending_length);
    vxdrv_dump.pending_data = nullptr;
    vxdrv_dump.pending_length = 0;
}

// ---- crypt ---------------------------------------------------------------------

bool have_boot_key() {
    return vxdrv_has_key(vxdrv_boot_key_snapshot());
}

NTSTATUS crypt_status(ULONG status) {
    if (status == 0) return STATUS_SUCCESS;
    // Without the key nothing may land clear in a run; a failed crypt must
    // not send clear data either.
    return status == VXDRV_STATUS_NO_KEY ? STATUS_DEVICE_NOT_READY : STATUS_DEVICE_DATA_ERROR;
}

// The disk filter behind a device, or none for any other kind and for a
// disk removed since it was noted.
vxdrv_device_extension* disk_of(PDEVICE_OBJECT device) {
    if (!device || !device->DeviceExtension) return nullptr;
    auto* disk = static_cast<vxdrv_device_extension*>(device->DeviceExtension);
    return disk->kind == VXDRV_KIND_DISK && !disk->removed ? disk : nullptr;
}

// The dump disk is held by a reference wherever it is noted: a disk removed
// before the dump stack writes leaves a deleted device that can still be
// asked, never freed memory.
void hold_disk(PDEVICE_OBJECT* noted, PDEVICE_OBJECT device) {
    if (*noted == device) return;
    if (device) ObReferenceObject(device);
    if (*noted) ObDereferenceObject(*noted);
    *noted = device;
}

// Encrypts `buffer` by the runs of `disk`. The dump stack runs where no lock
// may be waited for, so the runs are read as they stand (`locked` false);
// callers outside the dump stack take the disk lock for the snapshot.
NTSTATUS encrypt(vxdrv_device_extension* disk, bool locked, LONG64 first, ULONG length,
                 PVOID buffer) {
    const vxdrv_key_snapshot key = vxdrv_boot_key_snapshot();
    VXDRV_disk_state runs;
    if (locked) vxdrv_lock_disk(disk);
    runs = disk->info.state;
    if (locked) vxdrv_unlock_disk(disk);
    return crypt_status(vxdrv_crypt_transfer(disk, &runs, &key, 1, first,
                                             length / VXDRV_SECTOR_SIZE, buffer));
}

// The first sector of a dump transfer, or false for a missing offset, a
// partial sector or a sum that leaves the 64-bit range.
bool first_sector(PLARGE_INTEGER offset, LONG64 partition_offset, ULONG length, LONG64* first) {
    if (!offset || length % VXDRV_SECTOR_SIZE != 0) return false;
    LONG64 byte = 0;
    if (__builtin_add_overflow(offset->QuadPart, partition_offset, &byte)) return false;
    if (byte % static_cast<LONG64>(VXDRV_SECTOR_SIZE) != 0) return false;
    *first = byte / static_cast<LONG64>(VXDRV_SECTOR_SIZE);
    return true;
}

PVOID map_mdl(PMDL mdl) { return mdl ? MmGetSystemAddressForMdlSafe(mdl, HighPagePriority) : nullptr; }

// Checks shared by the write and the write-pending START: the caller's data
// and its first sector, or a status.
NTSTATUS prepare_transfer(const vxdrv_dump_slot* slot, PLARGE_INTEGER offset, PMDL mdl,
                          UCHAR** data, LONG64* first) {
    *data = static_cast<UCHAR*>(map_mdl(mdl));
    if (!*data || MmGetMdlByteCount(mdl) > VXDRV_DUMP_BUFFER_SIZE || !vxdrv_dump.work ||
        !vxdrv_dump.saved || !vxdrv_dump.pending_copy)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (!disk_of(slot->disk)) return STATUS_NO_SUCH_DEVICE;
    if (!first_sector(offset, slot->partition_offset, MmGetMdlByteCount(mdl), first))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

void clear_slots() {
    RtlZeroMemory(vxdrv_dump.slots, sizeof vxdrv_dump.slots);
    vxdrv_dump.slots[0].replacement = vxdrv_dump_entry_hook_a;
    vxdrv_dump.slots[1].replacement = vxdrv_dump_entry_hook_b;
}

}  // namespace

// ---- start and learning the dump driver ------------------------------------------

void vxdrv_hiber_init(HANDLE service_key) {
    // The pool of an earlier boot of this process is gone with its kernel.
    RtlZeroMemory(&vxdrv_dump, sizeof vxdrv_dump);
    clear_slots();
    ULONG major = 0;
    PsGetVersion(&major, nullptr, nullptr, nullptr);
    if (major >= 6) return;  // DumpSupport 0: nothing is installed
    vxdrv_dump.dump_support = VXDRV_DUMP_INTERCEPT;
    ULONG value = 0;
    if (service_key && NT_SUCCESS(vxdrv_reg_read_dword(service_key, u"DumpSupport", &value)))
        vxdrv_dump.dump_support = value;
    if (vxdrv_dump.dump_support != 0) PsSetLoadImageNotifyRoutine(vxdrv_image_load_notify);
}

bool vxdrv_intercept_dump_pointers(PDEVICE_OBJECT device, PIRP irp, NTSTATUS* status) {
    vxdrv_device_extension* disk = disk_of(device);
    if (!disk || !disk->lower_device) return false;
    if (!(vxdrv_dump.dump_support & VXDRV_DUMP_INTERCEPT)) return false;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_SCSI_GET_DUMP_POINTERS)
        return false;

    *status = IoAcquireRemoveLock(&disk->remove_lock, irp);
    if (!NT_SUCCESS(*status)) {
        vxdrv_complete_irp(irp, *status, 0);
        return true;
    }
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, vxdrv_hiber_completion, nullptr, TRUE, FALSE, FALSE);
    *status = IoCallDriver(disk->lower_device, irp);
    IoReleaseRemoveLock(&disk->remove_lock, irp);
    return true;
}

NTSTATUS vxdrv_hiber_completion(PDEVICE_OBJECT device, PIRP irp, PVOID) {
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    // Only what the lower driver returned is read of the answer.
    const auto* answer = static_cast<const DUMP_POINTERS*>(irp->AssociatedIrp.SystemBuffer);
    const bool whole = answer && irp->IoStatus.Information >= sizeof(DUMP_POINTERS);
    const auto* named = whole ? static_cast<const DEVICE_OBJECT*>(answer->DeviceObject) : nullptr;
    if (named && named->DriverObject) {
        const WCHAR* text = nullptr;
        USHORT chars = 0;
        last_component(named->DriverObject->DriverName, &text, &chars);
        set_dump_driver_name(text, chars);
    } else {
        set_dump_driver_name(default_dump_driver, sizeof default_dump_driver / 2 - 1);
    }
    hold_disk(&vxdrv_dump.dump_disk, device);
    return STATUS_SUCCESS;
}

// ---- hooking the dump driver's copy ---------------------------------------------

void vxdrv_image_load_notify(PUNICODE_STRING full_name, HANDLE process_id, PIMAGE_INFO info) {
    if (process_id != nullptr || vxdrv_dump.driver_name_chars == 0 || !full_name || !info) return;
    const WCHAR* base = nullptr;
    USHORT chars = 0;
    last_component(*full_name, &base, &chars);
    for (USHORT i = 0; i < chars; ++i) {
        if (base[i] == u'.') {
            chars = i;
            break;
        }
    }
    if (!same_name_ignoring_case(base, chars)) return;

    vxdrv_dump_slot* slot = &vxdrv_dump.slots[vxdrv_dump.slot_counter == 0 ? 0 : 1];
    vxdrv_dump.slot_counter = 1;
    if (slot->hooked) vxdrv_patch_image(slot);
    if (!(vxdrv_dump.dump_support & VXDRV_DUMP_WITHOUT_KEY) && !have_boot_key()) return;

    nt::IMAGE_ENTRY_ROUTINE** entry = nt::image_entry_slot(info->ImageBase);
    if (!entry) return;  // not reachable: the dump driver goes unhooked
    slot->entry_address = entry;
    slot->saved_entry = *entry;
    *entry = slot->replacement;
    slot->hooked = 1;
    hold_disk(&slot->disk, vxdrv_dump.dump_disk);
    slot->partition_offset = 0;
    vxdrv_dump.driver_name_chars = 0;
    // At crash time pool may be unusable: the buffers are had now.
    allocate_buffers();
}

void vxdrv_patch_image(vxdrv_dump_slot* slot) {
    if (!slot->hooked) return;
    *slot->entry_address = slot->saved_entry;
    slot->hooked = 0;
}

NTSTATUS vxdrv_dump_entry_hook_a(PVOID argument1, PVOID argument2) {
    return vxdrv_dump_entry_common(&vxdrv_dump.slots[0], argument1, argument2);
}

NTSTATUS vxdrv_dump_entry_hook_b(PVOID argument1, PVOID argument2) {
    return vxdrv_dump_entry_common(&vxdrv_dump.slots[1], argument1, argument2);
}

NTSTATUS vxdrv_dump_entry_common(vxdrv_dump_slot* slot, PVOID argument1, PVOID argument2) {
    vxdrv_patch_image(slot);
    if (!slot->entry_address || !*slot->entry_address) return STATUS_INVALID_IMAGE_FORMAT;
    const NTSTATUS status = (*slot->entry_address)(argument1, argument2);
    auto* context = static_cast<DUMP_INITIALIZATION_CONTEXT*>(argument2);
    if (!NT_SUCCESS(status) || !context) return status;

    slot->write = context->WriteRoutine;
    if (context->WriteRoutine) context->WriteRoutine = vxdrv_dump_write_hook;
    slot->open = context->OpenRoutine;
    if (context->OpenRoutine) context->OpenRoutine = vxdrv_dump_open_hook;
    slot->finish = context->FinishRoutine;
    if (context->FinishRoutine) context->FinishRoutine = vxdrv_dump_finish_hook;
    if ((vxdrv_dump.dump_support & VXDRV_DUMP_DROP_WRITE_PENDING) ||
        !context->WritePendingRoutine) {
        slot->write_pending = nullptr;
        context->WritePendingRoutine = nullptr;
    } else {
        slot->write_pending = context->WritePendingRoutine;
        context->WritePendingRoutine = vxdrv_dump_write_pending_hook;
    }
    vxdrv_dump.current = slot;
    return status;
}

// ---- the wrapped routines ---------------------------------------------------------

BOOLEAN vxdrv_dump_open_hook(LARGE_INTEGER partition_offset) {
    vxdrv_dump_slot* slot = vxdrv_dump.current;
    if (!slot || !slot->open || !allocate_buffers()) return FALSE;
    slot->partition_offset = partition_offset.QuadPart;
    return slot->open(partition_offset);
}

NTSTATUS vxdrv_dump_write_hook(PLARGE_INTEGER disk_byte_offset, PMDL mdl) {
    vxdrv_dump_slot* slot = vxdrv_dump.current;
    if (!slot || !slot->write) return STATUS_INVALID_DEVICE_REQUEST;
    UCHAR* data = nullptr;
    LONG64 first = 0;
    NTSTATUS status = prepare_transfer(slot, disk_byte_offset, mdl, &data, &first);
    if (!NT_SUCCESS(status)) return status;

    const ULONG length = MmGetMdlByteCount(mdl);
    RtlCopyMemory(vxdrv_dump.saved, data, length);
    RtlCopyMemory(vxdrv_dump.work, data, length);
    status = encrypt(disk_of(slot->disk), false, first, length, vxdrv_dump.work);
    if (!NT_SUCCESS(status)) return status;
    RtlCopyMemory(data, vxdrv_dump.work, length);
    status = slot->write(disk_byte_offset, mdl);
    // The memory being dumped is left as it was.
    RtlCopyMemory(data, vxdrv_dump.saved, length);
    return status;
}

NTSTATUS vxdrv_dump_write_pending_hook(LONG action, PLARGE_INTEGER disk_byte_offset, PMDL mdl,
                                       PVOID local_data) {
    vxdrv_dump_slot* slot = vxdrv_dump.current;
    if (!slot || !slot->write_pending) return STATUS_INVALID_DEVICE_REQUEST;
    if (action != IO_DUMP_WRITE_START) {
        const NTSTATUS status = slot->write_pending(action, disk_byte_offset, mdl, local_data);
        if (action == IO_DUMP_WRITE_FINISH) restore_pending();
        return status;
    }
    // A START while a buffer is still pending (a retry) starts from its
    // clear data, so nothing is encrypted twice.
    restore_pending();
    UCHAR* data = nullptr;
    LONG64 first = 0;
    NTSTATUS status = prepare_transfer(slot, disk_byte_offset, mdl, &data, &first);
    if (!NT_SUCCESS(status)) return status;

    const ULONG length = MmGetMdlByteCount(mdl);
    RtlCopyMemory(vxdrv_dump.pending_copy, data, length);
    vxdrv_dump.pending_data = data;
    vxdrv_dump.pending_length = length;
    status = encrypt(disk_of(slot->disk), false, first, length, data);
    if (NT_SUCCESS(status)) status = slot->write_pending(action, disk_byte_offset, mdl, local_data);
    // A START that did not go out leaves nothing pending.
    if (!NT_SUCCESS(status)) restore_pending();
    return status;
}

VOID vxdrv_dump_finish_hook() {
    restore_pending();
    free_buffer(&vxdrv_dump.work);
    free_buffer(&vxdrv_dump.saved);
    free_buffer(&vxdrv_dump.pending_copy);
    vxdrv_dump_slot* slot = vxdrv_dump.current;
    if (slot && slot->finish) slot->finish();
}

// ---- callbacks for outside kernel callers -----------------------------------------

ULONG vxdrv_dump_crypt_callbacks(UCHAR* block) {
    namespace at = VXDRV_dump_callbacks_at;
    if (vxproto::le_load<std::uint16_t>(block + at::block_size) < VXDRV_dump_callbacks::size)
        return VXDRV_STATUS_NOT_SUPPORTED;
    const ULONG disk_number = vxproto::le_load<std::uint32_t>(block + at::disk);
    vxdrv_device_extension* disk = vxdrv_ref_disk(disk_number);
    if (!disk) return VXDRV_STATUS_NOT_SUPPORTED;
    vxdrv_unref_disk(disk);

    const ULONG noop = nt::register_callback(reinterpret_cast<PVOID>(vxdrv_dump_noop_callback));
    const ULONG write = nt::register_callback(reinterpret_cast<PVOID>(vxdrv_dump_write_callback));
    if (noop == 0 || write == 0) return VXDRV_STATUS_NOT_SUPPORTED;
    vxproto::le_store<std::uint32_t>(block + at::start, noop);
    vxproto::le_store<std::uint32_t>(block + at::write, write);
    vxproto::le_store<std::uint32_t>(block + at::finish, noop);
    // The disk's number, not its extension: a removed disk is then refused
    // instead of reached through a stale pointer.
    vxproto::le_store<std::uint32_t>(block + at::context, disk_number);
    return 0;
}

NTSTATUS vxdrv_dump_noop_callback(PVOID) { return STATUS_SUCCESS; }

NTSTATUS vxdrv_dump_write_callback(PVOID context, PLARGE_INTEGER disk_byte_offset, PMDL mdl) {
    const auto disk_number = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(context));
    vxdrv_device_extension* disk = vxdrv_ref_disk(disk_number);
    if (!disk) return STATUS_NO_SUCH_DEVICE;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    LONG64 first = 0;
    if (PVOID data = map_mdl(mdl)) {
        const ULONG length = MmGetMdlByteCount(mdl);
        status = first_sector(disk_byte_offset, 0, length, &first)
                     ? encrypt(disk, true, first, length, data)
                     : STATUS_INVALID_PARAMETER;
    }
    vxdrv_unref_disk(disk);
    return status;
}
