// Fast I/O pass-through: one template finds the lower device's routine for a
// slot of FAST_IO_DISPATCH, reading the lower table only as far as its own
// size field says it reaches; each routine hands its arguments on.

#include "fastiotypes.h"

#include <cstring>
#include <type_traits>
#include <utility>

#include "vaultrix.h"

namespace {

// Static storage, because the driver object keeps a pointer to it after the installation has
// returned.
FAST_IO_DISPATCH driver_table;

// Where a slot lies in the table, from a member pointer.
template <auto Slot>
std::size_t slot_offset() {
    // Never called through; it only gives the member pointer an object to apply to, as offsetof
    // takes a member's name and not a pointer to it.
    static const FAST_IO_DISPATCH probe{};
    return static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*Slot)) -
                                    reinterpret_cast<const char*>(&probe));
}

// The lower device's routine for the slot and the lower device, or none.
template <auto Slot>
auto lower_routine(DEVICE_OBJECT* device, DEVICE_OBJECT** lower) {
    using routine_pointer = std::remove_cvref_t<decltype(std::declval<FAST_IO_DISPATCH&>().*Slot)>;
    // Null means that there is no routine to call, and each early return below hands it back
    // unchanged.
    routine_pointer routine = nullptr;
    if (!device || !device->DeviceExtension) return routine;
    // Relies on the extension beginning with this header; a device whose extension starts
    // differently must not be passed in.
    auto* header = static_cast<vxdrv_extension_header*>(device->DeviceExtension);
    *lower = header->lower_device;
    // The lower device may already be set in the caller's variable here, but it is of use only
    // together with a routine.
    if (!*lower || !(*lower)->DriverObject) return routine;
    const FAST_IO_DISPATCH* table = (*lower)->DriverObject->FastIoDispatch;
    if (!table) return routine;
    // The lower table may be shorter than ours: its size field says how far
    // it may be read, so nothing is read through the full structure.
    ULONG size = 0;
    // The size is the table's first member, so these few bytes are all that is read before the
    // length is known.
    std::memcpy(&size, table, sizeof size);
    const std::size_t offset = slot_offset<Slot>();
    // The slot must lie wholly inside the lower table. With 8-byte pointers the first routine is
    // at offset 8: a size of 16 includes it, a size of 12 does not.
    if (size < offset + sizeof(routine_pointer)) return routine;
    // A slot that is within the table but unset copies as null, so it ends up like one that the
    // table is too short for.
    std::memcpy(&routine, reinterpret_cast<const char*>(table) + offset, sizeof routine);
    return routine;
}

// The device comes first here although it is last in the Fast I/O signatures, because a parameter
// pack takes everything that follows it. The lower device goes back to the last place in the call.
template <auto Slot, typename... Args>
BOOLEAN forward(DEVICE_OBJECT* device, Args... args) {
    DEVICE_OBJECT* lower = nullptr;
    auto routine = lower_routine<Slot>(device, &lower);
    // FALSE tells the I/O manager that the fast path was not taken, and it then falls back to an
    // ordinary request. The caller's status block is left untouched in that case.
    return routine ? routine(args..., lower) : FALSE;
}

}  // namespace

// The arguments keep the order of the slot's signature, as forward passes them on by position; two
// swapped values of the same type would still compile.
BOOLEAN vxdrv_fastio_check_if_possible(FILE_OBJECT* file, LARGE_INTEGER* offset, ULONG length,
                                       BOOLEAN wait, ULONG lock_key, BOOLEAN check_for_read,
                                       IO_STATUS_BLOCK* status, DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::FastIoCheckIfPossible>(device, file, offset, length, wait,
                                                             lock_key, check_for_read, status);
}

// The buffer is handed down as it came and the lower routine's answer is returned as it is;
// nothing is done to the data here.
BOOLEAN vxdrv_fastio_read(FILE_OBJECT* file, LARGE_INTEGER* offset, ULONG length, BOOLEAN wait,
                          ULONG lock_key, PVOID buffer, IO_STATUS_BLOCK* status,
                          DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::FastIoRead>(device, file, offset, length, wait, lock_key,
                                                  buffer, status);
}

BOOLEAN vxdrv_fastio_write(FILE_OBJECT* file, LARGE_INTEGER* offset, ULONG length, BOOLEAN wait,
                           ULONG lock_key, PVOID buffer, IO_STATUS_BLOCK* status,
                           DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::FastIoWrite>(device, file, offset, length, wait, lock_key,
                                                   buffer, status);
}

// The answer, including the status block, is filled in by the lower routine alone, so info holds
// nothing new when the result is FALSE.
BOOLEAN vxdrv_fastio_query_basic_info(FILE_OBJECT* file, BOOLEAN wait,
                                      FILE_BASIC_INFORMATION* info, IO_STATUS_BLOCK* status,
                                      DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::FastIoQueryBasicInfo>(device, file, wait, info, status);
}

BOOLEAN vxdrv_fastio_query_standard_info(FILE_OBJECT* file, BOOLEAN wait,
                                         FILE_STANDARD_INFORMATION* info,
                                         IO_STATUS_BLOCK* status, DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::FastIoQueryStandardInfo>(device, file, wait, info, status);
}

// No lock state is kept at this level. Locking and the three unlock routines go to the same lower
// device, which has to match them up.
BOOLEAN vxdrv_fastio_lock(FILE_OBJECT* file, LARGE_INTEGER* offset, LARGE_INTEGER* length,
                          PEPROCESS process, ULONG key, BOOLEAN fail_immediately,
                          BOOLEAN exclusive, IO_STATUS_BLOCK* status, DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::FastIoLock>(device, file, offset, length, process, key,
                                                  fail_immediately, exclusive, status);
}

BOOLEAN vxdrv_fastio_unlock_single(FILE_OBJECT* file, LARGE_INTEGER* offset,
                                   LARGE_INTEGER* length, PEPROCESS process, ULONG key,
                                   IO_STATUS_BLOCK* status, DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::FastIoUnlockSingle>(device, file, offset, length, process,
                                                          key, status);
}

BOOLEAN vxdrv_fastio_unlock_all(FILE_OBJECT* file, PEPROCESS process, IO_STATUS_BLOCK* status,
                                DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::FastIoUnlockAll>(device, file, process, status);
}

// The process is a plain PVOID here and a PEPROCESS in the other lock routines, following the type
// of the slot.
BOOLEAN vxdrv_fastio_unlock_all_by_key(FILE_OBJECT* file, PVOID process, ULONG key,
                                       IO_STATUS_BLOCK* status, DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::FastIoUnlockAllByKey>(device, file, process, key, status);
}

// The control code is not examined, so any code arriving on this path goes to the lower device
// with its buffers unchanged.
BOOLEAN vxdrv_fastio_device_control(FILE_OBJECT* file, BOOLEAN wait, PVOID input,
                                    ULONG input_length, PVOID output, ULONG output_length,
                                    ULONG code, IO_STATUS_BLOCK* status, DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::FastIoDeviceControl>(
        device, file, wait, input, input_length, output, output_length, code, status);
}

// Does not use forward, which returns BOOLEAN and adds the lower device as a last argument; this
// slot returns nothing and takes two devices. No call goes down.
void vxdrv_fastio_detach_device(DEVICE_OBJECT*, DEVICE_OBJECT*) {}

BOOLEAN vxdrv_fastio_query_network_open_info(FILE_OBJECT* file, BOOLEAN wait,
                                             FILE_NETWORK_OPEN_INFORMATION* info,
                                             IO_STATUS_BLOCK* status, DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::FastIoQueryNetworkOpenInfo>(device, file, wait, info,
                                                                  status);
}

// On success the chain comes from the lower device and is given back through the matching
// completion routine, which goes down the same way.
BOOLEAN vxdrv_fastio_mdl_read(FILE_OBJECT* file, LARGE_INTEGER* offset, ULONG length,
                              ULONG lock_key, MDL** chain, IO_STATUS_BLOCK* status,
                              DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::MdlRead>(device, file, offset, length, lock_key, chain,
                                               status);
}

// There is no status block in this slot, so the return value is the only result the caller gets.
BOOLEAN vxdrv_fastio_mdl_read_complete(FILE_OBJECT* file, MDL* chain, DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::MdlReadComplete>(device, file, chain);
}

BOOLEAN vxdrv_fastio_prepare_mdl_write(FILE_OBJECT* file, LARGE_INTEGER* offset, ULONG length,
                                       ULONG lock_key, MDL** chain, IO_STATUS_BLOCK* status,
                                       DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::PrepareMdlWrite>(device, file, offset, length, lock_key,
                                                       chain, status);
}

// Takes the offset as well as the chain, unlike the completion of a read.
BOOLEAN vxdrv_fastio_mdl_write_complete(FILE_OBJECT* file, LARGE_INTEGER* offset, MDL* chain,
                                        DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::MdlWriteComplete>(device, file, offset, chain);
}

// Carries both a buffer and a chain pointer, and the lower routine decides which it fills; the
// compression details travel in info with their own length.
BOOLEAN vxdrv_fastio_read_compressed(FILE_OBJECT* file, LARGE_INTEGER* offset, ULONG length,
                                     ULONG lock_key, PVOID buffer, MDL** chain,
                                     IO_STATUS_BLOCK* status, COMPRESSED_DATA_INFO* info,
                                     ULONG info_length, DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::FastIoReadCompressed>(device, file, offset, length,
                                                            lock_key, buffer, chain, status,
                                                            info, info_length);
}

BOOLEAN vxdrv_fastio_write_compressed(FILE_OBJECT* file, LARGE_INTEGER* offset, ULONG length,
                                      ULONG lock_key, PVOID buffer, MDL** chain,
                                      IO_STATUS_BLOCK* status, COMPRESSED_DATA_INFO* info,
                                      ULONG info_length, DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::FastIoWriteCompressed>(device, file, offset, length,
                                                             lock_key, buffer, chain, status,
                                                             info, info_length);
}

// Completes a chain from the compressed read above; it has a slot of its own, so the lower device
// can tell it from a plain read completion.
BOOLEAN vxdrv_fastio_mdl_read_complete_compressed(FILE_OBJECT* file, MDL* chain,
                                                  DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::MdlReadCompleteCompressed>(device, file, chain);
}

BOOLEAN vxdrv_fastio_mdl_write_complete_compressed(FILE_OBJECT* file, LARGE_INTEGER* offset,
                                                   MDL* chain, DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::MdlWriteCompleteCompressed>(device, file, offset, chain);
}

// The one routine here that begins with a request instead of a file object, so irp is the first
// argument handed on.
BOOLEAN vxdrv_fastio_query_open(IRP* irp, FILE_NETWORK_OPEN_INFORMATION* info,
                                DEVICE_OBJECT* device) {
    return forward<&FAST_IO_DISPATCH::FastIoQueryOpen>(device, irp, info);
}

// Works on a table supplied by the caller and keeps no reference to it; the installation below
// passes the static one.
void vxdrv_fill_fast_io_table(FAST_IO_DISPATCH* table) {
    // Slots that get no routine below stay null, which marks them as not offered.
    RtlZeroMemory(table, sizeof *table);
    // The table promises its full length, so a driver above that checks the size as lower_routine
    // does can reach even the last slot.
    table->SizeOfFastIoDispatch = sizeof(FAST_IO_DISPATCH);
    table->FastIoCheckIfPossible = vxdrv_fastio_check_if_possible;
    table->FastIoRead = vxdrv_fastio_read;
    table->FastIoWrite = vxdrv_fastio_write;
    table->FastIoQueryBasicInfo = vxdrv_fastio_query_basic_info;
    table->FastIoQueryStandardInfo = vxdrv_fastio_query_standard_info;
    table->FastIoLock = vxdrv_fastio_lock;
    table->FastIoUnlockSingle = vxdrv_fastio_unlock_single;
    table->FastIoUnlockAll = vxdrv_fastio_unlock_all;
    table->FastIoUnlockAllByKey = vxdrv_fastio_unlock_all_by_key;
    table->FastIoDeviceControl = vxdrv_fastio_device_control;
    // Set for completeness of the table only: the routine has an empty body.
    table->FastIoDetachDevice = vxdrv_fastio_detach_device;
    table->FastIoQueryNetworkOpenInfo = vxdrv_fastio_query_network_open_info;
    table->MdlRead = vxdrv_fastio_mdl_read;
    table->MdlReadComplete = vxdrv_fastio_mdl_read_complete;
    table->PrepareMdlWrite = vxdrv_fastio_prepare_mdl_write;
    table->MdlWriteComplete = vxdrv_fastio_mdl_write_complete;
    table->FastIoReadCompressed = vxdrv_fastio_read_compressed;
    table->FastIoWriteCompressed = vxdrv_fastio_write_compressed;
    table->MdlReadCompleteCompressed = vxdrv_fastio_mdl_read_complete_compressed;
    table->MdlWriteCompleteCompressed = vxdrv_fastio_mdl_write_complete_compressed;
    table->FastIoQueryOpen = vxdrv_fastio_query_open;
}

// Belongs before the driver's devices take requests, since filling the table zeroes it first and a
// running caller could meet empty slots.
void vxdrv_install_fast_io(PDRIVER_OBJECT driver) {
    vxdrv_fill_fast_io_table(&driver_table);
    // Published only once the table is complete; from here on the I/O manager can call the
    // routines.
    driver->FastIoDispatch = &driver_table;
}
