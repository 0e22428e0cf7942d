// The conversion commands: a conversion step over a disk (0x0D), which
// answers the failed-sector bitmap in place, and the recovery of an
// interrupted step on a live disk (0x17).

#include "command_fields.h"
#include "commands.h"
#include "conversion.h"
#include "power_fail.h"
#include "vaultrix/driver_layouts.h"

namespace layout = VXDRV_layout;
using namespace vxdrv_fields;

ULONG vxdrv_cmd_crypt_sectors(UCHAR* buffer, ULONG, ULONG) {
    namespace at = layout::crypt_sectors;
    // Before any refusal, so a refused step never answers the caller's own bytes.
    RtlZeroMemory(buffer + at::bitmap, VXDRV_CRYPT_BITMAP_SIZE);
    vxdrv_disk_ref disk(u32(buffer, at::disk));
    if (!disk.get()) return VXDRV_STATUS_UNKNOWN_DISK;
    return vxdrv_crypt_sectors(disk.get(), u32(buffer, at::encrypt) != 0 ? 1 : 0,
                               u64(buffer, at::first), u32(buffer, at::count),
                               buffer + at::bitmap);
}

ULONG vxdrv_cmd_clear_power_fail(UCHAR* buffer, ULONG, ULONG) {
    vxdrv_disk_ref disk(u32(buffer, layout::clear_power_fail::disk));
    if (!disk.get()) return VXDRV_STATUS_UNKNOWN_DISK;
    return vxdrv_clear_power_fail(disk.get());
}
