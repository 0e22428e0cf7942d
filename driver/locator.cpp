// The sector locator: the client writes marker sectors into a file and
// reads them back; every decrypted read of a watched disk is scanned for
// them, so the client learns where the file's sectors lie on the disk.

#include "readwrite.h"

#include <cstdint>
#include <cstring>

#include "utils.h"
#include "vaultrix/le_bytes.h"

namespace {

inline constexpr ULONG compared_bytes = 508;  // the last four hold the marker index

ULONG marker_index(const UCHAR* sector) {
    return vxproto::le_load<std::uint32_t>(sector + compared_bytes);
}

}  // namespace

void vxdrv_locator_scan(ULONG disk_number, ULONG64 first, ULONG count, const void* buffer) {
    auto& g = vxdrv_globals;
    const auto* sectors = static_cast<const UCHAR*>(buffer);
    vxdrv_lock_global();
    if (g.locator_armed && (g.locator_disk == 0xFFFFFFFF || g.locator_disk == disk_number)) {
        for (ULONG i = 0; i < count; ++i) {
            const UCHAR* sector = sectors + static_cast<SIZE_T>(i) * VXDRV_SECTOR_SIZE;
            if (std::memcmp(sector, g.locator_pattern, compared_bytes) != 0) continue;
            const ULONG index = marker_index(sector);
            if (index >= VXDRV_LOCATED_SECTORS) continue;
            g.located[index].disk = disk_number;
            g.located[index].sector = first + i;
        }
    }
    vxdrv_unlock_global();
}
