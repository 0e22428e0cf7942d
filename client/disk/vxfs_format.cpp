// Formatting the VXFS image through the driver's image sectors: the
// partition sector, then a FAT16 volume of our own up to 32 MB or a FAT32
// volume from the FAT formatter, both starting at image sector 64.

#include "disk/vxfs.h"

#include <openssl/rand.h>

#include <cstring>

#include "disk/fat_formatter.h"
#include "disk/vxfs_map.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"

namespace {

constexpr DWORD kFat16Limit = 0x2000000;  // bytes of FAT volume formatted as FAT16
constexpr DWORD kRootSectors = 32;        // 512 entries
constexpr std::uint8_t kVolumeLabelAttribute = 0x08;

}  // namespace

void VXLX_vxfs::write_image_sector(DWORD sector, std::span<const std::uint8_t, 512> data) {
    if (const DWORD status = disk_.write_sector(sector, data)) VXLX_throw(status);
}

DWORD VXLX_vxfs::fat16_sectors_per_fat(DWORD sectors, DWORD sectors_per_cluster,
                                       DWORD bytes_per_sector) {
    return fat16_fat_sectors(sectors, sectors_per_cluster, bytes_per_sector);
}

void VXLX_vxfs::write_vxfs_partition_sector(DWORD image_sectors, BYTE type) {
    write_image_sector(0, vxfs_partition_sector(image_sectors, type));
}

void VXLX_vxfs::format_vxfs(DWORD image_sectors) {
    VXLX_trace_scope scope("VXLX_vxfs::format_vxfs");
    if (image_sectors <= VXLX_VXFS_FIRST_FAT_SECTOR) VXLX_throw(VXLX_VXFS_BAD_SIZE);
    const std::uint64_t volume_bytes =
        std::uint64_t(image_sectors - VXLX_VXFS_FIRST_FAT_SECTOR) * 512;
    if (volume_bytes > kFat16Limit) {
        write_vxfs_partition_sector(image_sectors, 6);
        VXLX_fat_formatter formatter;
        // Just above 32 MB a volume has too few clusters for FAT32.
        if (!formatter.format_fat_volume(volume_bytes, VXLX_VXFS_FIRST_FAT_SECTOR, disk_))
            VXLX_throw(VXLX_VXFS_BAD_SIZE);
        return;
    }
    write_vxfs_partition_sector(image_sectors, 4);
    write_fat16(image_sectors);
}

void VXLX_vxfs::write_fat16(DWORD image_sectors) {
    const DWORD volume = image_sectors - VXLX_VXFS_FIRST_FAT_SECTOR;
    const DWORD fat = fat16_sectors_per_fat(volume, 4, 512);
    DWORD volume_id = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&volume_id), sizeof volume_id);
    DWORD at = VXLX_VXFS_FIRST_FAT_SECTOR;
    write_image_sector(at++, vxfs_fat16_boot_sector(volume, fat, volume_id));
    std::array<std::uint8_t, 512> sector{};
    for (DWORD copy = 0; copy < 2; ++copy) {
        for (DWORD i = 0; i < fat; ++i) {
            sector.fill(0);
            if (i == 0) sector[0] = 0xF8, sector[1] = sector[2] = sector[3] = 0xFF;
            write_image_sector(at++, sector);
        }
    }
    for (DWORD i = 0; i < kRootSectors; ++i) {
        sector.fill(0);
        if (i == 0) {
            std::memcpy(sector.data(), "VAULTIX FS ", 11);
            sector[11] = kVolumeLabelAttribute;
        }
        write_image_sector(at++, sector);
    }
}
