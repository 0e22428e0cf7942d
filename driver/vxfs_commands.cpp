// Commands over a disk's VXFS volume: its names, mounting the image the
// library describes by map entries, dismounting it and one image sector at
// a time. The volume code does the work; these check the request first.

#include "command_fields.h"
#include "commands.h"
#include "vaultrix/driver_layouts.h"
#include "vxfs_volume.h"

namespace layout = VXDRV_layout;
using namespace vxdrv_fields;

ULONG vxdrv_cmd_get_vxfs_volume(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::get_vxfs_volume;
    static_assert(at::device_name_size == VXDRV_VOLUME_DEVICE_NAME_SIZE &&
                  at::root_name_size == VXDRV_VOLUME_ROOT_NAME_SIZE);
    vxdrv_disk_ref disk(u32(buffer, at::disk));
    if (!disk.get()) return VXDRV_STATUS_UNKNOWN_DISK;
    // One look at the volume: a mounted volume's device name is never empty.
    char device_name[VXDRV_VOLUME_DEVICE_NAME_SIZE] = {};
    char root_name[VXDRV_VOLUME_ROOT_NAME_SIZE] = {};
    const ULONG form = vxdrv_volume_names(disk.get(), device_name, root_name);
    const bool mounted = device_name[0] != 0;
    put_u32(buffer, at::mounted, mounted ? 1 : 0);
    if (mounted) {
        RtlCopyMemory(buffer + at::device_name, device_name, sizeof device_name);
        RtlCopyMemory(buffer + at::root_name, root_name, sizeof root_name);
        buffer[at::form] = static_cast<UCHAR>(form);
    }
    return VXDRV_STATUS_SUCCESS;
}

ULONG vxdrv_cmd_mount_vxfs(UCHAR* buffer, ULONG input_length, ULONG) {
    namespace at = layout::mount_vxfs;
    const ULONG count = u32(buffer, at::count);
    if (!entries_fit(input_length, at::entries, at::entry_size, count))
        return VXDRV_STATUS_MORE_ENTRIES;
    vxdrv_disk_ref disk(u32(buffer, at::disk));
    if (!disk.get()) return VXDRV_STATUS_UNKNOWN_DISK;

    char name[VXDRV_MOUNT_NAME_SIZE] = {};
    RtlCopyMemory(name, buffer + at::host_path, VXDRV_MOUNT_NAME_SIZE - 1);
    return vxdrv_mount_volume(disk.get(), name, u32(buffer, at::first_fat_sector), count,
                              buffer + at::entries, buffer[at::form]);
}

ULONG vxdrv_cmd_dismount_vxfs(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::dismount_vxfs;
    vxdrv_disk_ref disk(u32(buffer, at::disk));
    if (!disk.get()) return VXDRV_STATUS_UNKNOWN_DISK;
    return vxdrv_dismount_volume(disk.get(), u32(buffer, at::flag) != 0 ? TRUE : FALSE);
}

ULONG vxdrv_cmd_vxfs_sector_io(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::vxfs_sector_io;
    const ULONG read = u32(buffer, at::direction) != 0 ? 1 : 0;
    vxdrv_disk_ref disk(u32(buffer, at::disk));
    if (!disk.get()) return VXDRV_STATUS_UNKNOWN_DISK;
    return vxdrv_volume_sector_io(disk.get(), read, u32(buffer, at::sector), buffer + at::data);
}
