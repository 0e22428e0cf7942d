// The dump port stand-in: a loaded image whose entry fills the dump
// context, and routines that write to the current dump disk's sectors.

#include "machine/dump_port.h"

#include <mutex>

#include "machine/simdisk.h"

namespace machine {
namespace {

// Writes sectors to one simulated disk through plain routine pointers, without IRPs.
// load_dump_port selects the disk and calls the image's entry, which fills the caller's context;
// the open routine then sets the partition offset that later writes add. Disk and offset are
// globals under one mutex, so a later load redirects the routines handed out before.
std::mutex dump_mutex;
SimDisk* dump_disk = nullptr;
LONGLONG partition_offset = 0;

BOOLEAN dump_open(LARGE_INTEGER offset) {
    std::lock_guard lock(dump_mutex);
    partition_offset = offset.QuadPart;
    return dump_disk != nullptr;
}

NTSTATUS dump_write(PLARGE_INTEGER offset, PMDL mdl) {
    std::lock_guard lock(dump_mutex);
    if (!dump_disk || !offset || !mdl) return STATUS_INVALID_PARAMETER;
    const std::uint64_t size = dump_disk->spec().sector_size;
    // Offsets count from the partition: 512 in a partition at byte 32768 gives 33280, which is
    // sector 65 with 512-byte sectors.
    const LONGLONG at = offset->QuadPart + partition_offset;
    const ULONG length = MmGetMdlByteCount(mdl);
    if (at < 0 || std::uint64_t(at) % size || length % size) return STATUS_INVALID_PARAMETER;
    const std::uint64_t first = std::uint64_t(at) / size;
    // Compares with the sectors left after `first` instead of adding, so a large length cannot
    // wrap round.
    if (first > dump_disk->sectors() || length / size > dump_disk->sectors() - first)
        return STATUS_INVALID_PARAMETER;
    auto* data = static_cast<std::byte*>(MmGetSystemAddressForMdlSafe(mdl, HighPagePriority));
    if (!data) return STATUS_INSUFFICIENT_RESOURCES;
    return dump_disk->faults().write(dump_disk->store(), first, size, {data, length});
}

VOID dump_finish() {
    std::lock_guard lock(dump_mutex);
    if (dump_disk) dump_disk->faults().flush(dump_disk->store());
}

// The port writes synchronously, so only the start of a write does work.
NTSTATUS dump_write_pending(LONG action, PLARGE_INTEGER offset, PMDL mdl, PVOID) {
    return action == IO_DUMP_WRITE_START ? dump_write(offset, mdl) : STATUS_SUCCESS;
}

NTSTATUS dump_entry(PVOID, PVOID argument) {
    auto* context = static_cast<DUMP_INITIALIZATION_CONTEXT*>(argument);
    if (!context) return STATUS_INVALID_PARAMETER;
    context->OpenRoutine = dump_open;
    context->WriteRoutine = dump_write;
    context->FinishRoutine = dump_finish;
    context->WritePendingRoutine = dump_write_pending;
    context->MaximumTransferSize = 0x10000;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS load_dump_port(nt::Kernel& kernel, SimDisk& disk, DUMP_INITIALIZATION_CONTEXT& context) {
    {
        std::lock_guard lock(dump_mutex);
        // Only the address is kept, so the disk must outlive every use of the routines.
        dump_disk = &disk;
        partition_offset = 0;
    }
    nt::LoadedImage& image =
        kernel.load_image(u"\\SystemRoot\\System32\\Drivers\\simdisk.sys", nullptr, dump_entry);
    return image.call_entry(nullptr, &context);
}

}  // namespace machine
