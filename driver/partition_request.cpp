// IOCTL_VXDRV_PARTITION_REGIONS: whether any crypt run touches a partition,
// and dropping a partition's range from the runs. The partition is found by
// number among the disk's current layout entries.

#include "command_fields.h"
#include "commands.h"
#include "utils.h"
#include "vaultrix/driver_records.h"

using namespace vxdrv_fields;
namespace at = VXDRV_partition_request_at;

namespace {

constexpr ULONG partition_room = 26;

struct partition_range {
    ULONG64 first;
    ULONG64 count;
};

// The disk's partition of that number: 0, 0xe0020009 when the disk has no
// such partition, or the failure of reading its partitions.
ULONG find_partition(vxdrv_device_extension* disk, ULONG number, partition_range* range) {
    constexpr SIZE_T size = SIZE_T{partition_room} * VXDRV_partition_entry::size;
    auto* entries = static_cast<UCHAR*>(vxdrv_alloc(size));
    if (!entries) return VXDRV_STATUS_NO_MEMORY;
    RtlZeroMemory(entries, size);
    ULONG count = 0;
    ULONG status = vxdrv_get_partitions(disk, partition_room, entries, &count);
    if (status == VXDRV_STATUS_SUCCESS) {
        status = VXDRV_STATUS_NO_PARTITION;
        for (ULONG i = 0; i < count && i < partition_room; ++i) {
            const UCHAR* entry = entries + i * VXDRV_partition_entry::size;
            if (u32(entry, VXDRV_partition_entry_at::number) != number) continue;
            range->first = u64(entry, VXDRV_partition_entry_at::first);
            range->count = u64(entry, VXDRV_partition_entry_at::count);
            status = VXDRV_STATUS_SUCCESS;
            break;
        }
    }
    vxdrv_free(entries);
    return status;
}

// Half-open ranges share a sector; a range running past the end of the
// sector numbers is taken as ending there.
bool overlaps(ULONG64 first_a, ULONG64 count_a, ULONG64 first_b, ULONG64 count_b) {
    const ULONG64 end_a = count_a > ~ULONG64{0} - first_a ? ~ULONG64{0} : first_a + count_a;
    const ULONG64 end_b = count_b > ~ULONG64{0} - first_b ? ~ULONG64{0} : first_b + count_b;
    return count_a && count_b && first_a < end_b && first_b < end_a;
}

ULONG query_regions(UCHAR* buffer) {
    buffer[at::result] = 0;
    vxdrv_disk_ref disk(u32(buffer, at::disk));
    if (!disk.get()) return VXDRV_STATUS_UNKNOWN_DISK;
    partition_range range{};
    const ULONG found = find_partition(disk.get(), u32(buffer, at::partition), &range);
    if (found != VXDRV_STATUS_SUCCESS) return found;

    vxdrv_lock_disk(disk.get());
    const VXDRV_disk_state state = disk->info.state;
    vxdrv_unlock_disk(disk.get());
    const ULONG runs = vxproto::run_count(state);
    for (ULONG i = 0; i < runs; ++i) {
        if (overlaps(state.runs[i].first, state.runs[i].count, range.first, range.count)) {
            buffer[at::result] = 1;
            break;
        }
    }
    return VXDRV_STATUS_SUCCESS;
}

ULONG clear_regions(UCHAR* buffer) {
    const ULONG caller = vxdrv_check_caller();
    if (caller != VXDRV_STATUS_SUCCESS) return caller;
    vxdrv_disk_ref disk(u32(buffer, at::disk));
    if (!disk.get()) return VXDRV_STATUS_UNKNOWN_DISK;
    partition_range range{};
    const ULONG found = find_partition(disk.get(), u32(buffer, at::partition), &range);
    if (found != VXDRV_STATUS_SUCCESS && found != VXDRV_STATUS_NO_PARTITION) return found;
    // A full run list is answered before a partition number the disk lacks.
    vxdrv_lock_disk(disk.get());
    const ULONG runs = vxproto::run_count(disk->info.state);
    vxdrv_unlock_disk(disk.get());
    if (runs >= VXDRV_MAX_RUNS) return VXDRV_STATUS_REGIONS_FULL;
    if (found != VXDRV_STATUS_SUCCESS) return found;
    return vxdrv_clear_partition_runs(disk.get(), range.first, static_cast<ULONG>(range.count));
}

}  // namespace

ULONG vxdrv_partition_request(PVOID request, ULONG input_length, ULONG output_length) {
    auto* buffer = static_cast<UCHAR*>(request);
    ULONG status = VXDRV_STATUS_UNKNOWN_COMMAND;
    switch (u32(buffer, at::subcommand)) {
    case VXDRV_PARTITION_QUERY_REGIONS:
        status = input_length == VXDRV_partition_request::size &&
                         output_length == VXDRV_partition_request::size
                     ? query_regions(buffer)
                     : VXDRV_STATUS_BAD_LENGTH;
        break;
    case VXDRV_PARTITION_CLEAR_REGIONS:
        status = input_length == VXDRV_partition_request::clear_size &&
                         output_length == VXDRV_partition_request::clear_size
                     ? clear_regions(buffer)
                     : VXDRV_STATUS_BAD_LENGTH;
        break;
    default: break;
    }
    if (status != VXDRV_STATUS_SUCCESS) DbgPrint("Error [%08x]: %s\n", status, "partition request");
    return status;
}
