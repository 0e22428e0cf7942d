// Commands over a disk's information record: creating it over the sectors
// the library chose, reading and replacing its VXDRV_disk_info, its sector
// lists, erasing it, and dropping a partition from the crypt runs. Those
// that write the record hold the disk's record mutex for the whole operation.

#include "command_fields.h"
#include "commands.h"
#include "disk_chains.h"
#include "disk_info.h"
#include "record_lock.h"
#include "regions.h"
#include "vaultrix/driver_layouts.h"
#include "vaultrix/driver_records.h"

namespace layout = VXDRV_layout;
using namespace vxdrv_fields;

namespace {

// The caller must have checked `count` against the size of `sectors`; entries past `count` are
// left unset.
void read_sectors(const UCHAR* buffer, std::size_t at, ULONG count, ULONG64* sectors) {
    for (ULONG i = 0; i < count; ++i) sectors[i] = u64(buffer, at + 8 * i);
}

// Every slot is written whatever the real count, so the caller has to zero the unused entries or
// stack contents would reach the requester.
void write_sectors(UCHAR* buffer, std::size_t at, const ULONG64* sectors) {
    for (ULONG i = 0; i < VXDRV_MAX_INFO_SECTORS; ++i) put_u64(buffer, at + 8 * i, sectors[i]);
}

VXDRV_disk_info disk_info_at(UCHAR* buffer, std::size_t at) {
    VXDRV_disk_info info;
    vxproto::decode(bytes_at<VXDRV_disk_info::size>(buffer, at), info);
    return info;
}

}  // namespace

ULONG vxdrv_cmd_create_disk_info(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::create_disk_info;
    const ULONG info_count = u32(buffer, at::info_count);
    const ULONG power_fail_count = u32(buffer, at::power_fail_count);
    // The counts come from the request and the arrays below hold VXDRV_MAX_INFO_SECTORS entries
    // each, so both are checked before anything is read into them. A count equal to the maximum is
    // accepted.
    if (info_count > VXDRV_MAX_INFO_SECTORS || power_fail_count > VXDRV_MAX_INFO_SECTORS)
        return VXDRV_STATUS_BAD_LENGTH;
    vxdrv_disk_ref disk(u32(buffer, at::disk));
    if (!disk.get()) return VXDRV_STATUS_UNKNOWN_DISK;

    ULONG64 info_sectors[VXDRV_MAX_INFO_SECTORS];
    ULONG64 power_fail_sectors[VXDRV_MAX_INFO_SECTORS];
    read_sectors(buffer, at::info_sectors, info_count, info_sectors);
    read_sectors(buffer, at::power_fail_sectors, power_fail_count, power_fail_sectors);
    const VXDRV_disk_info info = disk_info_at(buffer, at::disk_info);
    // The request is fully read before the mutex is taken. The guard is declared after the disk
    // reference and so is destroyed first, which releases the mutex while the disk is still
    // referenced.
    vxdrv_record_guard record(disk.get());
    return vxdrv_create_disk_info(disk.get(), info_count, info_sectors, power_fail_count,
                                  power_fail_sectors, u32(buffer, at::clear_flag), info);
}

ULONG vxdrv_cmd_get_disk_info(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::get_disk_info;
    vxdrv_disk_ref disk(u32(buffer, at::disk));
    if (!disk.get()) return VXDRV_STATUS_UNKNOWN_DISK;
    VXDRV_disk_info info;
    ULONG limit = 0;
    const ULONG status = vxdrv_get_disk_info(disk.get(), &info, &limit);
    // The reply goes into the buffer that held the request, and on failure nothing has been
    // written to it yet.
    if (status != VXDRV_STATUS_SUCCESS) return status;
    put_u32(buffer, at::limit, limit);
    vxproto::encode(info, bytes_at<VXDRV_disk_info::size>(buffer, at::disk_info));
    return VXDRV_STATUS_SUCCESS;
}

ULONG vxdrv_cmd_set_disk_info(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::set_disk_info;
    vxdrv_disk_ref disk(u32(buffer, at::disk));
    if (!disk.get()) return VXDRV_STATUS_UNKNOWN_DISK;
    const VXDRV_disk_info info = disk_info_at(buffer, at::disk_info);
    // The mutex keeps another record writer from running between the steps of this replacement.
    vxdrv_record_guard record(disk.get());
    return vxdrv_set_disk_info(disk.get(), info);
}

ULONG vxdrv_cmd_clear_disk_info(UCHAR* buffer, ULONG, ULONG) {
    vxdrv_disk_ref disk(u32(buffer, layout::clear_disk_info::disk));
    if (!disk.get()) return VXDRV_STATUS_UNKNOWN_DISK;
    vxdrv_record_guard record(disk.get());
    return vxdrv_erase_disk_info(disk.get());
}

ULONG vxdrv_cmd_get_info_sectors(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::get_info_sectors;
    vxdrv_disk_ref disk(u32(buffer, at::disk));
    if (!disk.get()) return VXDRV_STATUS_UNKNOWN_DISK;
    ULONG info_count = 0, power_fail_count = 0;
    // Both lists start as zeros because write_sectors copies all their slots, including those past
    // the returned counts.
    ULONG64 info_sectors[VXDRV_MAX_INFO_SECTORS] = {};
    ULONG64 power_fail_sectors[VXDRV_MAX_INFO_SECTORS] = {};
    const ULONG status = vxdrv_get_info_sectors(disk.get(), &info_count, info_sectors,
                                                &power_fail_count, power_fail_sectors);
    if (status != VXDRV_STATUS_SUCCESS) return status;
    put_u32(buffer, at::info_count, info_count);
    write_sectors(buffer, at::info_sectors, info_sectors);
    put_u32(buffer, at::power_fail_count, power_fail_count);
    write_sectors(buffer, at::power_fail_sectors, power_fail_sectors);
    return VXDRV_STATUS_SUCCESS;
}

// A record that cannot be written leaves the runs as they were, so memory
// never claims sectors clear that the record on disk still counts as
// encrypted.
ULONG vxdrv_clear_partition_runs(vxdrv_device_extension* disk, ULONG64 first, ULONG count) {
    // The record mutex is taken before the disk lock and held to the end. The disk lock is dropped
    // during the write, so it is the mutex that keeps other record writers from changing the runs
    // before a failed write is undone.
    vxdrv_record_guard record(disk);
    vxdrv_lock_disk(disk);
    const VXDRV_disk_state before = disk->info.state;
    // The removal works on a copy, so a failure part way leaves the live runs as they were.
    VXDRV_disk_state after = before;
    // Cutting the middle out of a run needs one more entry: taking sectors 120 to 129 out of a run
    // of 50 at 100 leaves 100 to 119 and 130 to 149. A full table is therefore refused up front,
    // even where the removal would not split a run.
    ULONG status = before.count >= VXDRV_MAX_RUNS ? VXDRV_STATUS_REGIONS_FULL
                                                  : vxdrv_region_list_remove(&after, first, count);
    if (status == VXDRV_STATUS_SUCCESS) disk->info.state = after;
    vxdrv_unlock_disk(disk);
    if (status != VXDRV_STATUS_SUCCESS) return status;

    // The write is given just the disk, so the new runs have to be in disk->info before this call.
    status = vxdrv_write_disk_info(disk);
    if (status != VXDRV_STATUS_SUCCESS) {
        vxdrv_lock_disk(disk);
        // The whole earlier state goes back under the disk lock, so readers that take the lock see
        // either the old or the new runs and not a mix.
        disk->info.state = before;
        vxdrv_unlock_disk(disk);
    }
    return status;
}
