// Commands about one disk that work on the filter's own fields: its crypt
// runs, partitions, raw sectors, reserved regions and power-fail state.
// Each looks its disk up first (0xe0020006 when there is none) and copies
// the disk's fields under the disk lock, never across I/O.

#include "command_fields.h"
#include "commands.h"
#include "record_lock.h"
#include "regions.h"
#include "utils.h"
#include "vaultrix/driver_layouts.h"
#include "vaultrix/driver_records.h"

namespace layout = VXDRV_layout;
using namespace vxdrv_fields;

ULONG vxdrv_cmd_get_disk_state(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::disk_state;
    vxdrv_disk_ref disk(u32(buffer, at::disk));
    if (!disk.get()) return VXDRV_STATUS_UNKNOWN_DISK;
    vxdrv_lock_disk(disk.get());
    const VXDRV_disk_state state = disk->info.state;
    vxdrv_unlock_disk(disk.get());
    vxproto::encode(state, bytes_at<VXDRV_disk_state::size>(buffer, at::state));
    return VXDRV_STATUS_SUCCESS;
}

// The record on disk is not rewritten: the runs are the caller's to persist.
// Taken between whole conversion steps, partition clears and record writes
// (the record mutex), so none of them works from runs this replaced.
ULONG vxdrv_cmd_set_disk_state(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::disk_state;
    vxdrv_disk_ref disk(u32(buffer, at::disk));
    if (!disk.get()) return VXDRV_STATUS_UNKNOWN_DISK;
    VXDRV_disk_state state;
    vxproto::decode(bytes_at<VXDRV_disk_state::size>(buffer, at::state), state);
    // Held to the rules a record loaded at start must meet.
    if (!vxdrv_region_list_valid(&state)) return VXDRV_STATUS_BAD_LENGTH;
    vxdrv_record_guard record(disk.get());
    vxdrv_lock_disk(disk.get());
    disk->info.state = state;
    vxdrv_unlock_disk(disk.get());
    return VXDRV_STATUS_SUCCESS;
}

ULONG vxdrv_cmd_get_partitions(UCHAR* buffer, ULONG, ULONG output_length) {
    namespace at = layout::get_partitions;
    vxdrv_disk_ref disk(u32(buffer, at::disk));
    if (!disk.get()) return VXDRV_STATUS_UNKNOWN_DISK;
    const ULONG room = (output_length - at::entries) / at::entry_size;
    ULONG count = 0;
    const ULONG status = vxdrv_get_partitions(disk.get(), room, buffer + at::entries, &count);
    put_u32(buffer, at::count, count);
    return status;
}

ULONG vxdrv_cmd_sector_io(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::sector_io;
    const ULONG read = u32(buffer, at::direction) != 0 ? 1 : 0;
    vxdrv_disk_ref disk(u32(buffer, at::disk));
    if (!disk.get()) return VXDRV_STATUS_UNKNOWN_DISK;
    return vxdrv_sector_io(disk.get(), read, u64(buffer, at::sector), 1, buffer + at::data);
}

ULONG vxdrv_cmd_set_reserved_regions(UCHAR* buffer, ULONG input_length, ULONG) {
    namespace at = layout::set_reserved_regions;
    const ULONG count = u32(buffer, at::count);
    if (!entries_fit(input_length, at::runs, at::run_size, count))
        return VXDRV_STATUS_MORE_ENTRIES;
    vxdrv_disk_ref disk(u32(buffer, at::disk));
    if (!disk.get()) return VXDRV_STATUS_UNKNOWN_DISK;

    VXDRV_sector_run* regions = nullptr;
    if (count > 0) {
        regions = static_cast<VXDRV_sector_run*>(vxdrv_alloc(SIZE_T{count} * sizeof *regions));
        if (!regions) return VXDRV_STATUS_NO_MEMORY;
        for (ULONG i = 0; i < count; ++i)
            vxproto::decode(bytes_at<VXDRV_sector_run::size>(buffer, at::runs + i * at::run_size),
                            regions[i]);
    }
    vxdrv_lock_disk(disk.get());
    VXDRV_sector_run* old = disk->reserved_regions;
    disk->reserved_regions = regions;
    disk->reserved_region_count = count;
    vxdrv_unlock_disk(disk.get());
    vxdrv_free(old);
    return VXDRV_STATUS_SUCCESS;
}

ULONG vxdrv_cmd_get_power_fail(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::get_power_fail;
    vxdrv_disk_ref disk(u32(buffer, at::disk));
    if (!disk.get()) return VXDRV_STATUS_UNKNOWN_DISK;
    vxdrv_lock_disk(disk.get());
    const UCHAR state = disk->info.power_fail_state;
    const ULONG64 first = disk->info.power_fail_first;
    const ULONG count = disk->info.power_fail_count;
    vxdrv_unlock_disk(disk.get());
    buffer[at::state] = state;
    put_u64(buffer, at::first, first);
    put_u32(buffer, at::count, count);
    return VXDRV_STATUS_SUCCESS;
}
